// End to end with a real browser: a page served from http://localhost:PAGE_PORT connects to
// the agent over wss://localhost:AGENT_PORT, gets the greeting and asks "ping", "about",
// "session_certificate", "scanner_list" and "printers_complete_list" (the CUPS queues named by
// PRINTERS, DEFAULT_PRINTER first); a page of a blocked site (http://127.0.0.1:PAGE_PORT) is refused.
// The browser's HOME holds the NSS database that the agent's own installation filled, so an
// untrusted agent certificate fails the first part.
'use strict';
const { check, fail, runWithBrowser } = require('./page_browser');

const agentPort = Number(process.env.AGENT_PORT);
const pagePort = Number(process.env.PAGE_PORT);
const printers = (process.env.PRINTERS || '').split(' ').filter(Boolean);
const defaultPrinter = process.env.DEFAULT_PRINTER;

const page = `<!doctype html><title>Velmora test page</title><script>
function talk(port, requests) {
  return new Promise((resolve) => {
    const got = [];
    const open = new Set(requests.map((r) => r.id));
    const ws = new WebSocket('wss://localhost:' + port + '/');
    const timer = setTimeout(() => resolve({ got, timeout: true }), 20000);
    ws.onmessage = (e) => {
      const message = JSON.parse(e.data);
      got.push({ text: e.data, message });
      if (got.length === 1) for (const r of requests) ws.send(JSON.stringify(r));
      if (message.last === true) open.delete(message.id);
      if (got.length > 1 && open.size === 0) { clearTimeout(timer); ws.close(1000); resolve({ got }); }
    };
    ws.onclose = (e) => { clearTimeout(timer); resolve({ got, code: e.code }); };
  });
}
</script>`;

runWithBrowser(page, async (context) => {
  const allowed = await context.newPage();
  await allowed.goto(`http://localhost:${pagePort}/`);
  const requests = [{ id: 'p1', type: 'ping' }, { id: 'a1', type: 'about' }, { id: 's1', type: 'session_certificate' },
    { id: 'n1', type: 'scanner_list', data: '{}' }, { id: 'c1', type: 'printers_complete_list', data: '{}' }];
  const result = await allowed.evaluate(([port, r]) => talk(port, r), [agentPort, requests]);
  console.log('allowed site: ' + result.got.length + ' messages' + (result.code ? ', closed with ' + result.code : ''));
  if (check(result.got.length > 0, 'no greeting: the browser did not connect (untrusted certificate?), close code ' + result.code)) {
    const greeting = result.got[0];
    check(/^\{"version":"\d+\.\d+\.\d+\.\d+","connection":"CONNECTED"\}$/.test(greeting.text), 'greeting ' + greeting.text);
    const byId = (id) => result.got.slice(1).filter((g) => g.message.id === id).map((g) => g.message);
    const ping = byId('p1');
    check(JSON.stringify(ping) === '[{"id":"p1","type":"message","data":{"pong":null}},{"id":"p1","type":"message","last":true}]',
      'ping ' + JSON.stringify(ping));
    const about = byId('a1');
    check(about.length === 2 && about[0].data.result === greeting.message.version, 'about ' + JSON.stringify(about));
    const scanners = byId('n1');
    check(scanners.length === 2 && Array.isArray(scanners[0].data.result) && scanners[0].data.result.includes('test:0'),
      'scanner_list ' + JSON.stringify(scanners));
    const described = byId('c1');
    if (check(described.length === 2 && Array.isArray(described[0].data.result) && described[1].last === true,
      'printers_complete_list ' + JSON.stringify(described))) {
      const list = described[0].data.result;
      const names = list.map((p) => p.name);
      check(printers.length > 0 && printers.every((name) => names.includes(name)), 'printers ' + JSON.stringify(names) +
        ', expected ' + JSON.stringify(printers));
      check(list[0].name === defaultPrinter && list[0].default === true && list.filter((p) => p.default).length === 1,
        'default printer ' + JSON.stringify(list[0]));
    }
    const cert = byId('s1');
    if (check(cert.length === 2 && cert[0].type === 'message' && cert[1].last === true, 'session_certificate ' + JSON.stringify(cert))) {
      const { certificate, public_key: key } = cert[0].data.result;
      check(/^-----BEGIN CERTIFICATE-----\n/.test(certificate), 'certificate PEM ' + certificate);
      const lines = key.split('\n');
      check(lines[0] === '-----BEGIN RSA PUBLIC KEY-----' && lines[lines.length - 1] === '-----END RSA PUBLIC KEY-----',
        'public key frame ' + key);
      const body = lines.slice(1, -1);
      check(body.length > 1 && body.slice(0, -1).every((l) => l.length === 64) && body[body.length - 1].length <= 64,
        'public key lines ' + JSON.stringify(body));
    }
  }

  const blocked = await context.newPage();
  await blocked.goto(`http://127.0.0.1:${pagePort}/`);
  const refused = await blocked.evaluate(([port]) => talk(port, [{ id: 'p2', type: 'ping' }]), [agentPort]);
  console.log('blocked site: ' + refused.got.length + ' messages, closed with ' + refused.code);
  check(refused.got.length === 0 && refused.code === 403, 'blocked site: ' + JSON.stringify(refused));
});
