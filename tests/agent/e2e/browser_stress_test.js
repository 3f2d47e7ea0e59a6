// A hostile page in a real browser: a page of an allowed site (http://localhost:PAGE_PORT)
// sends, in one ws.send, a ping whose id is nested 60000 levels deep (it used to overflow the
// agent's stack). That connection ends; a connection the page opened before and a new one
// both get their pings answered within a second.
'use strict';
const { fail, withBrowser, run } = require('./page_harness');

const agentPort = Number(process.env.AGENT_PORT);
const pagePort = Number(process.env.PAGE_PORT);

const page = `<!doctype html><title>Velmora hostile page</title><script>
// Opens a connection and resolves with it once the greeting has come.
function open(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket('wss://localhost:' + port + '/');
    const timer = setTimeout(() => reject(new Error('no greeting')), 10000);
    ws.onmessage = () => { clearTimeout(timer); ws.onmessage = null; resolve(ws); };
    ws.onclose = (e) => { clearTimeout(timer); reject(new Error('closed with ' + e.code)); };
  });
}
// Milliseconds until the ping's reply, or -1 after 5 s.
function ping(ws, id) {
  return new Promise((resolve) => {
    const start = performance.now();
    const timer = setTimeout(() => resolve(-1), 5000);
    ws.onmessage = (e) => {
      if (JSON.parse(e.data).id !== id) return;
      clearTimeout(timer);
      ws.onmessage = null;
      resolve(performance.now() - start);
    };
    ws.send(JSON.stringify({ id, type: 'ping' }));
  });
}
async function attack(port) {
  const result = {};
  const before = await open(port);
  result.before = await ping(before, 'before');
  const hostile = await open(port);
  const ended = new Promise((resolve) => { hostile.onclose = (e) => resolve(e.code); });
  hostile.send('{"id":' + '['.repeat(60000) + ']'.repeat(60000) + ',"type":"ping"}');
  result.hostileClosed = await Promise.race([ended, new Promise((r) => setTimeout(() => r(null), 10000))]);
  result.after = await ping(before, 'after');
  const fresh = await open(port);
  result.fresh = await ping(fresh, 'fresh');
  before.close(1000);
  fresh.close(1000);
  return result;
}
</script>`;

run(() => withBrowser(page, pagePort, process.env.BROWSER_HOME, async (context) => {
  const hostile = await context.newPage();
  await hostile.goto(`http://localhost:${pagePort}/`);
  const result = await hostile.evaluate((port) => attack(port).catch((e) => ({ error: String(e) })), agentPort);
  console.log('deep id from the page: ' + JSON.stringify(result));
  if (result.error) fail(result.error);
  if (result.hostileClosed === null) fail('the connection that sent the deep id did not end');
  for (const which of ['before', 'after', 'fresh']) {
    const ms = result[which];
    if (!(ms >= 0 && ms < 1000)) fail(`the ${which} ping took ${ms} ms`);
  }
}));
