// Print jobs end to end: pages served from http://localhost:PAGE_PORT send binary print jobs to
// the agent over wss://localhost:AGENT_PORT, and the private cupsd's capture queue "vlmr_raw"
// takes them. A raw job, a ZIP job of two text files, a group of two jobs and a ZIP job holding a
// file group (PDF, text and image) are each followed through every status up to "completed", the
// done object and the closing message, and the capture holds their bytes (the file group's page
// by page). Then two pages print at once: a job to a network printer that takes
// its bytes slowly holds the printer while the other page's job arrives; the second waits its
// turn and both print whole, one after the other.
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const os = require('os');
const { execFileSync } = require('child_process');
const { check, withBrowser, run } = require('./page_harness');

const agentPort = Number(process.env.AGENT_PORT);
const pagePort = Number(process.env.PAGE_PORT);
const printerPort = pagePort + 1;  // the network printer of the last case
const browserHome = process.env.BROWSER_HOME;
const captureDir = process.env.VLMR_CUPS_CAPTURE_DIR;

// Sends one binary message (base64) and collects every reply of its id until the closing one;
// window.parsed lists the ids that got "Parsing OK" so far.
const page = `<!doctype html><title>Velmora print test page</title><script>
window.parsed = [];
function printJob(port, frame, id) {
  return new Promise((resolve) => {
    const got = [];
    const ws = new WebSocket('wss://localhost:' + port + '/');
    ws.binaryType = 'arraybuffer';
    const timer = setTimeout(() => resolve({ got, timeout: true }), 60000);
    let greeted = false;
    ws.onmessage = (e) => {
      const message = JSON.parse(e.data);
      if (!greeted) {
        greeted = true;
        const bytes = Uint8Array.from(atob(frame), (c) => c.charCodeAt(0));
        ws.send(bytes.buffer);
        return;
      }
      got.push({ at: Date.now(), message });
      if (message.data && message.data.result === 'Parsing OK. Starting printing') window.parsed.push(message.id);
      if (message.id === id && message.last === true) { clearTimeout(timer); ws.close(1000); resolve({ got }); }
    };
    ws.onclose = (e) => { clearTimeout(timer); resolve({ got, code: e.code }); };
  });
}
</script>`;

// ---- payloads

function longWord(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n >>> 0);
  return b;
}
function singlePayload(data, printer) {
  return Buffer.concat([longWord(data.length), data, Buffer.from(JSON.stringify(printer))]);
}
function groupPayload(jobs) {
  const index = [];
  let at = 0;
  for (const job of jobs) {
    index.push({ startIndex: at, endIndex: at + job.length - 1 });
    at += job.length;
  }
  return Buffer.concat([longWord(jobs.length), longWord(at), ...jobs, Buffer.from(JSON.stringify(index))]);
}
function frame(group, payload, id) {
  const magic = group ? Buffer.from([0x63, 0x70, 0x6a, 0x67, 0x02]) : Buffer.from([0x63, 0x70, 0x6a, 0x02]);
  return Buffer.concat([magic, payload, Buffer.alloc(2), Buffer.from(id, 'utf8')]).toString('base64');
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
// A ZIP archive of stored entries, as small page libraries write them.
function zip(entries) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const [name, content] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const data = Buffer.from(content);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(0, 8); local.writeUInt16LE(0, 10); local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26); local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(0x031e, 4); central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8); central.writeUInt16LE(0, 10); central.writeUInt16LE(0, 12);
    central.writeUInt16LE(0x21, 14); central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24); central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38); central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// ---- checks

const rawPrinter = { type: 1, name: 'vlmr_raw' };

function captured(jobId) {
  const file = path.join(captureDir, `vlmr_raw-${jobId}.data`);
  return fs.existsSync(file) ? fs.readFileSync(file) : null;
}
// Runs work(dir) in a scratch folder of its own, removed afterwards.
function inScratch(work) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vlmr-print-e2e-'));
  try {
    return work(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
// Converts captured PostScript to PDF and hands look the page count, a page's text (all pages'
// without a page) and the colour [r, g, b] of a point of a page, in points from its top left.
function readPages(postscript, look) {
  return inScratch((dir) => {
    const pdf = path.join(dir, 'job.pdf');
    fs.writeFileSync(path.join(dir, 'job.ps'), postscript);
    execFileSync('ps2pdf', [path.join(dir, 'job.ps'), pdf]);
    const count = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [pdf]).toString())[1]);
    const only = (page) => (page ? ['-f', String(page), '-l', String(page)] : []);
    const text = (page) => execFileSync('pdftotext', [...only(page), pdf, '-']).toString();
    const colour = (page, x, y) => {
      execFileSync('pdftoppm', ['-r', '72', ...only(page), '-x', String(x), '-y', String(y), '-W', '1', '-H', '1',
        '-singlefile', pdf, path.join(dir, 'pixel')]);
      return [...fs.readFileSync(path.join(dir, 'pixel.ppm')).subarray(-3)];
    };
    return look({ count, text, colour });
  });
}
function pdfText(postscript) {
  return readPages(postscript, ({ text }) => text());
}
function near(colour, want) {
  return colour.every((c, i) => Math.abs(c - want[i]) <= 40);
}
// A PDF made by ps2pdf from a PostScript program.
function psToPdf(program) {
  return inScratch((dir) => {
    fs.writeFileSync(path.join(dir, 'in.ps'), '%!PS\n' + program);
    execFileSync('ps2pdf', [path.join(dir, 'in.ps'), path.join(dir, 'out.pdf')]);
    return fs.readFileSync(path.join(dir, 'out.pdf'));
  });
}
// The first page of a PDF as a PNG at 50 dpi.
function pdfToPng(pdf) {
  return inScratch((dir) => {
    fs.writeFileSync(path.join(dir, 'in.pdf'), pdf);
    execFileSync('pdftoppm', ['-png', '-r', '50', '-singlefile', path.join(dir, 'in.pdf'), path.join(dir, 'out')]);
    return fs.readFileSync(path.join(dir, 'out.png'));
  });
}

// Checks the conversation of one id: "Parsing OK" first, then per CUPS job its statuses ending
// in "completed", the done object and the closing message last. Returns the job ids in the
// order they first appeared, with the job index of a group.
function followed(result, id, done, label) {
  const mine = result.got.map((g) => g.message).filter((m) => m.id === id);
  const text = label + ': ' + JSON.stringify(mine).slice(0, 2000);
  if (!check(!result.timeout && mine.length >= 4, text)) return [];
  check(mine[0].type === 'message' && mine[0].data.result === 'Parsing OK. Starting printing', label + ' first ' + text);
  check(JSON.stringify(mine[mine.length - 1]) === JSON.stringify({ id, type: 'message', last: true }), label + ' closing');
  check(mine[mine.length - 2].data && mine[mine.length - 2].data.result === done, label + ' done ' + text);
  const statuses = mine.slice(1, -2);
  check(statuses.every((m) => m.type === 'message' && typeof m.data.id === 'number' && m.data.id > 0), label + ' statuses');
  const jobs = [];
  for (const m of statuses) if (!jobs.some((j) => j.id === m.data.id)) jobs.push({ id: m.data.id, index: m.data.client_job_index });
  for (const job of jobs) {
    const states = statuses.filter((m) => m.data.id === job.id).map((m) => m.data.state);
    check(states[states.length - 1] === 9 && states.every((s, i) => i === 0 || s >= states[i - 1]),
      `${label} job ${job.id} states ${states}`);
    check(statuses.filter((m) => m.data.id === job.id).every((m) => m.data.client_job_index === job.index),
      `${label} job ${job.id} index`);
  }
  return jobs;
}

async function main() {
  await withBrowser(page, pagePort, browserHome, async (context) => {
    const one = await context.newPage();
    await one.goto(`http://localhost:${pagePort}/`);
    const send = (tab, group, payload, id) => tab.evaluate(([port, f, i]) => printJob(port, f, i), [agentPort, frame(group, payload, id), id]);

    // A raw job with two copies: the capture holds the data twice, prefix and all.
    const rawData = Buffer.concat([Buffer.from('PCC=2|'), Buffer.from(Array.from({ length: 70000 }, (_, i) => i % 251))]);
    const raw = await send(one, false, singlePayload(rawData, rawPrinter), 'rawjob01');
    const rawJobs = followed(raw, 'rawjob01', 'ClientPrintJob done', 'raw job');
    console.log('raw job: ' + raw.got.length + ' messages, CUPS jobs ' + rawJobs.map((j) => j.id));
    if (check(rawJobs.length === 1, 'raw job: one CUPS job')) {
      const bytes = captured(rawJobs[0].id);
      check(bytes && bytes.equals(Buffer.concat([rawData, rawData])), 'raw job capture ' + (bytes ? bytes.length : 'missing'));
    }

    // A ZIP job of two text files, drawn by the agent and captured as PostScript.
    const metadata = [{ file_name: 'first.txt', copies: 1, file_type: 6 }, { file_name: 'notes/second.txt', copies: 1, file_type: 6 }];
    const archive = zip([['metadata.json', JSON.stringify(metadata)], ['first.txt', 'Velmora one text page'],
      ['notes/second.txt', 'Velmora two text page']]);
    const zipped = await send(one, false, singlePayload(archive, rawPrinter), 'zipjob01');
    const zipJobs = followed(zipped, 'zipjob01', 'ClientPrintJob done', 'zip job');
    console.log('zip job: ' + zipped.got.length + ' messages, CUPS jobs ' + zipJobs.map((j) => j.id));
    if (check(zipJobs.length === 2, 'zip job: two CUPS jobs')) {
      const texts = zipJobs.map((j) => { const b = captured(j.id); return b ? pdfText(b) : ''; });
      check(texts[0].includes('Velmora one text page'), 'zip job first file text: ' + texts[0]);
      check(texts[1].includes('Velmora two text page'), 'zip job second file text: ' + texts[1]);
    }

    // A group of two raw jobs.
    const groupData = [Buffer.from('group job zero\n'), Buffer.from('group job one\n')];
    const group = await send(one, true, groupPayload(groupData.map((d) => singlePayload(d, rawPrinter))), 'group001');
    const groupJobs = followed(group, 'group001', 'ClientPrintJobGroup done', 'group');
    console.log('group: ' + group.got.length + ' messages, CUPS jobs ' + groupJobs.map((j) => j.id + '[' + j.index + ']'));
    if (check(groupJobs.length === 2 && groupJobs.map((j) => j.index).sort().join() === '0,1', 'group: two indexed jobs')) {
      for (const job of groupJobs) {
        const bytes = captured(job.id);
        check(bytes && bytes.equals(groupData[job.index]), `group job ${job.index} capture`);
      }
    }

    // A file group in a ZIP job: a PDF of two pages (a red, then a blue square of an inch at the
    // top left), a text and a green image (2 x 1 inches) print as one CUPS job of four pages.
    const square = (r, g, b) => `${r} ${g} ${b} setrgbcolor 0 720 72 72 rectfill showpage\n`;
    const groupPdf = psToPdf('<< /PageSize [612 792] >> setpagedevice\n' + square(1, 0, 0) + square(0, 0, 1));
    const groupPng = pdfToPng(psToPdf('<< /PageSize [144 72] >> setpagedevice\n0 1 0 setrgbcolor 0 0 144 72 rectfill showpage\n'));
    const album = zip([
      ['metadata.json', JSON.stringify([{ file_name: 'doc.pdf', file_type: 5 }, { file_name: 'notes/read me.txt', file_type: 6 },
        { file_name: 'photo.png', file_type: 0 }])],
      ['doc.pdf', groupPdf], ['notes/read me.txt', 'Velmora group text page'], ['photo.png', groupPng]]);
    const albumJob = zip([['metadata.json', JSON.stringify([{ file_name: 'album.zip', copies: 1, file_type: 7 }])],
      ['album.zip', album]]);
    const grouped = await send(one, false, singlePayload(albumJob, rawPrinter), 'album001');
    const albumJobs = followed(grouped, 'album001', 'ClientPrintJob done', 'file group');
    console.log('file group: ' + grouped.got.length + ' messages, CUPS jobs ' + albumJobs.map((j) => j.id));
    if (check(albumJobs.length === 1, 'file group: one CUPS job')) {
      const bytes = captured(albumJobs[0].id);
      if (check(bytes, 'file group capture')) {
        readPages(bytes, ({ count, text, colour }) => {
          check(count === 4, 'file group pages ' + count);
          check(near(colour(1, 36, 36), [255, 0, 0]), 'file group page 1 (PDF page 1) ' + colour(1, 36, 36));
          check(near(colour(2, 36, 36), [0, 0, 255]), 'file group page 2 (PDF page 2) ' + colour(2, 36, 36));
          check(text(3).includes('Velmora group text page'), 'file group page 3 (text): ' + text(3));
          check(near(colour(4, 300, 100), [0, 255, 0]) && near(colour(4, 300, 500), [255, 255, 255]),
            'file group page 4 (image) ' + colour(4, 300, 100) + ' / ' + colour(4, 300, 500));
          check(!text(1).includes('Velmora') && !text(4).includes('Velmora'), 'file group text only on its page');
        });
      }
    }

    // Two pages at once. The network printer reads nothing until the second page's job has been
    // parsed, so the first job holds the printer (in a nested event loop) when it arrives.
    const received = [];
    const held = [];
    let firstByteAt = 0;
    const printer = net.createServer((socket) => {
      socket.pause();
      held.push(socket);
      socket.on('data', (chunk) => { received.push(chunk); firstByteAt ||= Date.now(); });
      socket.on('error', () => {});
    });
    await new Promise((resolve) => printer.listen(printerPort, '127.0.0.1', resolve));
    const two = await context.newPage();
    await two.goto(`http://localhost:${pagePort}/`);
    const slowData = Buffer.alloc(8 << 20, 0x5a);
    const quickData = Buffer.from('second page, printed after the first\n');
    const slow = send(one, false, singlePayload(slowData, { type: 4, ip: '127.0.0.1', port: printerPort }), 'slowjob1');
    await one.waitForFunction(() => window.parsed.includes('slowjob1'), null, { timeout: 30000 });
    const quick = send(two, false, singlePayload(quickData, rawPrinter), 'quickjb1');
    await two.waitForFunction(() => window.parsed.includes('quickjb1'), null, { timeout: 30000 });
    for (let i = 0; i < 200 && held.length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 50));
    check(held.length === 1 && received.length === 0, 'the network printer was reached and has taken nothing yet');
    for (const socket of held) socket.resume();
    const [slowResult, quickResult] = await Promise.all([slow, quick]);
    printer.close();
    const slowMine = slowResult.got.filter((g) => g.message.id === 'slowjob1');
    console.log('two pages: network job ' + slowMine.length + ' messages, ' + Buffer.concat(received).length +
      ' bytes; raw job ' + quickResult.got.length + ' messages');
    check(Buffer.concat(received).equals(slowData), 'network printer got ' + Buffer.concat(received).length + ' bytes');
    check(slowMine.length === 4 && slowMine[1].message.data.id === -1 &&
      slowMine[2].message.data.result === 'ClientPrintJob done', 'network job ' + JSON.stringify(slowMine.map((g) => g.message)));
    const quickJobs = followed(quickResult, 'quickjb1', 'ClientPrintJob done', 'second page');
    if (check(quickJobs.length === 1, 'second page: one CUPS job')) {
      const bytes = captured(quickJobs[0].id);
      check(bytes && bytes.equals(quickData), 'second page capture');
      // Parsed while the first job held the printer, printed only after it was done.
      const quickParsed = quickResult.got[0].at;
      const quickFirstStatus = quickResult.got[1].at;
      const slowDone = slowMine[2].at;
      check(quickParsed < slowDone, 'the second job was parsed while the first printed');
      check(quickFirstStatus >= slowDone && firstByteAt > 0,
        `the second job printed after the first (its first status ${quickFirstStatus - slowDone} ms after the first's done)`);
    }
    const dialogs = fs.existsSync(process.env.DIALOG_LOG) ? fs.readFileSync(process.env.DIALOG_LOG, 'utf8') : '';
    check(dialogs === '', 'dialogs shown: ' + dialogs);
  });
}

run(main);
