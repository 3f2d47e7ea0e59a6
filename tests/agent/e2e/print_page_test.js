// The example page docs/examples/print.html, loaded as it is in headless Chromium: it connects
// to the agent on the port typed into its field (twice: the second connection replaces the
// first), lists the printers, and prints a PDF, a text file and a PNG to the private cupsd's
// capture queue "vlmr_raw" with the ZIP and the frame it builds itself. Each job's statuses must
// go up to "completed", then the done object and the closing message; the page must show them;
// and the capture must hold each file's pages.
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');
const { execFileSync } = require('child_process');
const { check, withBrowser, run } = require('./page_harness');

const agentPort = Number(process.env.AGENT_PORT);
const pagePort = Number(process.env.PAGE_PORT);
const browserHome = process.env.BROWSER_HOME;
const captureDir = process.env.VLMR_CUPS_CAPTURE_DIR;
const page = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'docs', 'examples', 'print.html'), 'utf8');

function inScratch(work) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vlmr-print-page-'));
  try {
    return work(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
function psToPdf(program) {
  return inScratch((dir) => {
    fs.writeFileSync(path.join(dir, 'in.ps'), '%!PS\n' + program);
    execFileSync('ps2pdf', [path.join(dir, 'in.ps'), path.join(dir, 'out.pdf')]);
    return fs.readFileSync(path.join(dir, 'out.pdf'));
  });
}
function pdfToPng(pdf) {
  return inScratch((dir) => {
    fs.writeFileSync(path.join(dir, 'in.pdf'), pdf);
    execFileSync('pdftoppm', ['-png', '-r', '50', '-singlefile', path.join(dir, 'in.pdf'), path.join(dir, 'out')]);
    return fs.readFileSync(path.join(dir, 'out.png'));
  });
}
// The page count, the text and the colours at points ([page, x, y] in points from a page's top
// left) of captured PostScript.
function readCapture(postscript, points) {
  return inScratch((dir) => {
    const pdf = path.join(dir, 'job.pdf');
    fs.writeFileSync(path.join(dir, 'job.ps'), postscript);
    execFileSync('ps2pdf', [path.join(dir, 'job.ps'), pdf]);
    const count = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [pdf]).toString())[1]);
    const text = execFileSync('pdftotext', [pdf, '-']).toString();
    const colours = points.map(([page, x, y]) => {
      execFileSync('pdftoppm', ['-r', '72', '-f', String(page), '-l', String(page), '-x', String(x), '-y', String(y),
        '-W', '1', '-H', '1', '-singlefile', pdf, path.join(dir, 'pixel')]);
      return [...fs.readFileSync(path.join(dir, 'pixel.ppm')).subarray(-3)];
    });
    return { count, text, colours };
  });
}
function near(colour, want) {
  return colour.every((c, i) => Math.abs(c - want[i]) <= 40);
}

// The files, each with what its capture must show.
const files = [
  {
    // The agent renders PDF pages as pictures: their squares' colours tell the pages apart.
    name: 'two pages.pdf', mimeType: 'application/pdf',
    buffer: psToPdf('<< /PageSize [612 792] >> setpagedevice\n1 0 0 setrgbcolor 0 720 72 72 rectfill showpage\n' +
      '0 0 1 setrgbcolor 0 720 72 72 rectfill showpage\n'),
    pages: 2, text: [], points: [[1, 36, 36, [255, 0, 0]], [2, 36, 36, [0, 0, 255]], [1, 300, 400, [255, 255, 255]]],
  },
  {
    name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('Velmora text from the example page\nsecond line\n'),
    pages: 1, text: ['Velmora text from the example page', 'second line'], points: [],
  },
  {
    // A green image of 2 x 1 inches fills the printable width: green above, white below.
    name: 'green.png', mimeType: 'image/png',
    buffer: pdfToPng(psToPdf('<< /PageSize [144 72] >> setpagedevice\n0 1 0 setrgbcolor 0 0 144 72 rectfill showpage\n')),
    pages: 1, text: [], points: [[1, 300, 100, [0, 255, 0]], [1, 300, 500, [255, 255, 255]]],
  },
];

async function main() {
  await withBrowser(page, pagePort, browserHome, async (context) => {
    const tab = await context.newPage();
    await tab.goto(`http://localhost:${pagePort}/`);
    check(await tab.inputValue('#port') === '24443', 'the port field starts at 24443');
    await tab.fill('#port', String(agentPort));
    await tab.click('#connect');
    await tab.waitForFunction(() => !document.getElementById('printer').disabled, null, { timeout: 20000 });
    // Connecting again leaves the first connection; the page goes on with the second.
    await tab.click('#connect');
    await tab.waitForFunction(() => !document.getElementById('printer').disabled, null, { timeout: 20000 });
    await tab.waitForTimeout(300);  // the first connection's close has arrived by now
    const greeting = await tab.textContent('#greeting');
    check(/^version \d+\.\d+\.\d+\.\d+, CONNECTED$/.test(greeting), 'greeting shown: ' + greeting);
    const options = await tab.$$eval('#printer option', (list) => list.map((o) => o.value));
    check(options.includes('vlmr_raw'), 'printers listed: ' + options);
    await tab.selectOption('#printer', 'vlmr_raw');

    for (const file of files) {
      const before = await tab.evaluate(() => window.velmoraLog.length);
      await tab.setInputFiles('#file', { name: file.name, mimeType: file.mimeType, buffer: file.buffer });
      await tab.click('#print');
      // The closing message of the job's id ends its conversation.
      await tab.waitForFunction((from) => window.velmoraLog.slice(from).some((m) => m.last === true), before,
        { timeout: 90000 }).catch(() => {});
      const mine = (await tab.evaluate((from) => window.velmoraLog.slice(from), before));
      const text = file.name + ': ' + JSON.stringify(mine).slice(0, 1500);
      if (!check(mine.length >= 4, text)) continue;
      const id = mine[0].id;
      check(typeof id === 'string' && Buffer.byteLength(id) === 8 && mine.every((m) => m.id === id), 'one id of 8 bytes ' + text);
      check(mine[0].type === 'message' && mine[0].data.result === 'Parsing OK. Starting printing', 'parsing OK first ' + text);
      check(JSON.stringify(mine[mine.length - 1]) === JSON.stringify({ id, type: 'message', last: true }), 'closing last ' + text);
      check(mine[mine.length - 2].data && mine[mine.length - 2].data.result === 'ClientPrintJob done', 'done ' + text);
      const statuses = mine.slice(1, -2);
      const jobs = [...new Set(statuses.map((m) => m.data.id))];
      check(jobs.length === 1 && jobs[0] > 0, 'one CUPS job ' + text);
      const states = statuses.map((m) => m.data.state);
      check(states[states.length - 1] === 9 && states.every((s, i) => i === 0 || s >= states[i - 1]), 'states ' + states);
      check(statuses.every((m) => m.data.printer === 'vlmr_raw' && m.data.name === file.name), 'status printer and name ' + text);
      const shown = await tab.textContent('#log');
      check(shown.includes(`${id} CUPS job ${jobs[0]} on vlmr_raw: completed`) && shown.includes(`${id} done: ClientPrintJob done`) &&
        shown.includes(`${id} closed`), 'the page shows the statuses, done and closing: ' + shown.slice(-600));
      console.log(`${file.name}: ${mine.length} messages, CUPS job ${jobs[0]}, states ${states}`);

      const capture = path.join(captureDir, `vlmr_raw-${jobs[0]}.data`);
      if (!check(fs.existsSync(capture), file.name + ': cupsd received no job ' + capture)) continue;
      const got = readCapture(fs.readFileSync(capture), file.points);
      check(got.count === file.pages, `${file.name}: ${got.count} pages printed`);
      for (const line of file.text) check(got.text.includes(line), `${file.name}: text "${line}" printed: ${got.text}`);
      file.points.forEach(([page, x, y, want], i) =>
        check(near(got.colours[i], want), `${file.name}: colour ${got.colours[i]} at page ${page} (${x}, ${y})`));
    }
    const dialogs = fs.existsSync(process.env.DIALOG_LOG) ? fs.readFileSync(process.env.DIALOG_LOG, 'utf8') : '';
    check(dialogs === '', 'dialogs shown: ' + dialogs);
  });
}

run(main);
