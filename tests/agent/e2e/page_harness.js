// What the browser end-to-end scripts share: their verdict helpers and a run of headless
// Chromium (the system's, driven by playwright-core) against a page served on localhost.
'use strict';
const http = require('http');
const { chromium } = require(process.env.PLAYWRIGHT_CORE);

function fail(text) {
  console.error('FAIL: ' + text);
  process.exitCode = 1;
}
function check(condition, text) {
  if (!condition) fail(text);
  return condition;
}

// Serves html on 127.0.0.1:pagePort, starts Chromium with HOME at browserHome (its NSS
// database), runs body(context) and closes both; PASS when nothing failed.
async function withBrowser(html, pagePort, browserHome, body) {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(html);
  });
  await new Promise((resolve) => server.listen(pagePort, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: browserHome },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    await body(await browser.newContext());
  } finally {
    await browser.close();
    server.close();
  }
  if (!process.exitCode) console.log('PASS');
}

function run(main) {
  main().catch((e) => fail(e.stack || String(e)));
}

module.exports = { fail, check, withBrowser, run };
