// What the browser tests share: one page served on 127.0.0.1:PAGE_PORT, a headless Chromium
// whose HOME (BROWSER_HOME) holds the NSS database that the agent's installation filled, and
// the FAIL lines and final PASS.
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

// Serves html, starts the browser, runs body with a fresh browser context, and prints PASS when
// nothing failed; an error anywhere is a failure.
async function runWithBrowser(html, body) {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(html);
  });
  try {
    await new Promise((resolve) => server.listen(Number(process.env.PAGE_PORT), '127.0.0.1', resolve));
    const browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      env: { ...process.env, HOME: process.env.BROWSER_HOME },
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    try {
      await body(await browser.newContext());
    } finally {
      await browser.close();
    }
  } catch (e) {
    fail(e.stack || String(e));
  } finally {
    server.close();
  }
  if (!process.exitCode) console.log('PASS');
}

module.exports = { fail, check, runWithBrowser };
