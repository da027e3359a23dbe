// The web page's browser tests: Debian's Chromium, headless, driven through
// puppeteer-core, loads the page from a static server on the loopback and
// is held to the native qdpack built beside it. One case a run:
//
//   node browser_test.mjs CASE --page DIR --native DIR --golden DIR --chromium PATH --out DIR
//
//   golden      every golden WAV in the standard mode: the golden report and
//               file, and the preview of qdpack --preview, byte for byte
//   optimal     the same in the optimal mode, against qdpack --optimal
//   decoded     a FLAC and an Ogg Vorbis file (made with sox) decode,
//               convert and play
//   failures    a file that is not a sound, and an empty one: a message, no
//               download, and the page still converts after them
//   replace     a file dropped while another converts replaces it
//   screenshot  the page after converting the bundled example, written to
//               OUT/../web-screenshot.png
//   speed       the 60-second benchmark input in the page against the native
//               one-core time (taskset -c 0) of the same mode, printed
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch {
  console.error('browser_test: puppeteer-core is not installed: run bash .ci/deps web (npm ci in tests/web)');
  process.exit(1);
}

function options(argv) {
  const named = {};
  for (let i = 1; i < argv.length; i += 2) named[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const key of ['page', 'native', 'golden', 'chromium', 'out'])
    if (!named[key]) throw new Error(`missing --${key}`);
  for (const key of ['page', 'native', 'golden', 'out']) named[key] = path.resolve(named[key]);
  return { test: argv[0], ...named };
}
const opt = options(process.argv.slice(2));
const work = path.join(opt.out, opt.test);
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

let failures = 0;
let checks = 0;
function check(ok, what) {
  ++checks;
  if (!ok) { ++failures; console.log(`FAIL: ${what}`); }
}
// The first line where two reports part, to show with a failure.
function firstDifference(got, expected) {
  const [a, b] = [got.split('\n'), expected.split('\n')];
  for (let i = 0; i < Math.max(a.length, b.length); ++i)
    if (a[i] !== b[i]) return `line ${i + 1}: ${JSON.stringify(a[i])}, expected ${JSON.stringify(b[i])}`;
  return 'none';
}
function sameBytes(a, b) { return Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0; }

// ---- The static server: the page's files, and nothing else ----

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.png': 'image/png' };
function serve(root) {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(root, name === '/' ? 'index.html' : name);
    if (req.method !== 'GET' || !file.startsWith(root + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404); res.end(); return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- The browser ----

async function openPage() {
  const server = await serve(path.resolve(opt.page));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qdp-web-profile-'));
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-quic', '--autoplay-policy=no-user-gesture-required', '--window-size=1100,1400',
    // Nothing may leave the machine: no name but the loopback resolves, and
    // any other address goes to a proxy that is not there.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', '--proxy-server=127.0.0.1:9'];
  // Chromium's sandbox refuses to start as root (as CI runs); elsewhere it stays on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // Waits as long as the slowest conversion may take on a small machine.
  const browser = await puppeteer.launch({ executablePath: opt.chromium, headless: true, args, userDataDir: profile,
    protocolTimeout: 900000,
    defaultViewport: { width: 1100, height: 1400 } });
  const page = await browser.newPage();
  // Every request the page makes is seen (not held: holding them stalls
  // the page now and then); any that is not for the page's server fails the
  // case, and could reach no other host anyway.
  const elsewhere = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!(url.startsWith(origin + '/') || url.startsWith('blob:') || url.startsWith('data:'))) elsewhere.push(url);
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  await page.goto(origin + '/', { waitUntil: 'load' });
  const cdp = await page.createCDPSession();
  const close = async () => {
    await browser.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { page, cdp, elsewhere, errors, close };
}

// Chooses `file` through #file with the controls set, and waits for the run.
async function convert(b, file, { optimal = false, text = '', readAs = 'auto', rate = '0' } = {}) {
  await b.page.evaluate((o) => {
    document.querySelector('#optimal').checked = o.optimal;
    document.querySelector('#text').value = o.text;
    document.querySelector('#read-as').value = o.readAs;
    document.querySelector('#rate').value = o.rate;
    document.querySelector('#file').value = '';
    document.body.dataset.state = 'choosing';
  }, { optimal, text, readAs, rate });
  const input = await b.page.$('#file');
  await input.uploadFile(file);
  await b.page.waitForFunction(() => ['done', 'failed'].includes(document.body.dataset.state), { timeout: 600000, polling: 50 });
  return b.page.evaluate(() => ({
    state: document.body.dataset.state,
    report: document.querySelector('#report').textContent,
    message: document.querySelector('#message').hidden ? '' : document.querySelector('#message').textContent,
    note: document.querySelector('#note').hidden ? '' : document.querySelector('#note').textContent,
    seconds: Number(document.body.dataset.seconds),
    links: ['#download-qdp', '#download-preview'].map((id) => {
      const a = document.querySelector(id);
      return { shown: !a.hidden, href: a.getAttribute('href'), name: a.getAttribute('download') };
    }),
  }));
}

// Clicks a download link and returns the file the browser saved, by name.
async function download(b, id) {
  const dir = fs.mkdtempSync(path.join(work, 'download-'));
  await b.cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
  await b.page.click(id);
  for (let waited = 0; waited < 20000; waited += 50) {
    const names = fs.readdirSync(dir).filter((n) => !n.endsWith('.crdownload'));
    if (names.length === 1) {
      const bytes = fs.readFileSync(path.join(dir, names[0]));
      fs.rmSync(dir, { recursive: true, force: true });
      return { name: names[0], bytes };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${id}: nothing was downloaded`);
}

// ---- The command line the page is held to ----

const qdpack = path.join(opt.native, 'qdpack');

function goldenCases() {
  return fs.readdirSync(opt.golden).filter((n) => n.endsWith('.wav')).map((n) => n.slice(0, -4)).sort();
}
function wordsOf(name) {
  const text = fs.readFileSync(path.join(opt.golden, `${name}.args`), 'utf8');
  return text.split('\n').filter((w, i, all) => !(w === '' && i === all.length - 1));
}

// qdpack on a golden input, from the golden folder so that the report names
// the file as the page does: its report, its file and its preview.
function native(name, extra) {
  const dir = fs.mkdtempSync(path.join(work, 'native-'));
  const [qdp, preview] = [path.join(dir, 'out.qdp'), path.join(dir, 'out.preview.wav')];
  const run = spawnSync(qdpack, [...extra, '--preview', preview, `${name}.wav`, qdp, ...wordsOf(name)],
    { cwd: opt.golden, encoding: 'buffer' });
  if (run.status !== 0) throw new Error(`qdpack ${name}: ${run.stderr}`);
  return { report: run.stdout.toString(), file: fs.readFileSync(qdp), preview: fs.readFileSync(preview) };
}

// Every golden input in one mode: the report, the QDP file and the preview,
// downloaded, byte for byte; the links named after the input.
async function goldenMode(optimal) {
  const b = await openPage();
  try {
    for (const name of goldenCases()) {
      const expected = native(name, optimal ? ['--optimal'] : []);
      if (!optimal) {
        check(sameBytes(expected.file, fs.readFileSync(path.join(opt.golden, `${name}.qdp`))), `${name}: native qdpack gives the golden file`);
        expected.report = fs.readFileSync(path.join(opt.golden, `${name}.stdout`), 'utf8');
      }
      // stereo8's header is not 16-bit mono: read as samples, as qdpack reads every file without --decode.
      const readAs = name === 'stereo8' ? 'samples' : 'auto';
      const got = await convert(b, path.join(opt.golden, `${name}.wav`), { optimal, text: wordsOf(name).join(' '), readAs });
      check(got.state === 'done', `${name}: converts (${got.message})`);
      if (got.state !== 'done') continue;
      check(got.report === expected.report, `${name}: the report is the command line's (${firstDifference(got.report, expected.report)})`);
      const qdp = await download(b, '#download-qdp');
      check(qdp.name === `${name}.qdp`, `${name}: the QDP file is named ${name}.qdp (${qdp.name})`);
      check(sameBytes(qdp.bytes, expected.file), `${name}: the downloaded QDP file is the command line's`);
      const preview = await download(b, '#download-preview');
      check(preview.name === `${name}.preview.wav`, `${name}: the preview is named ${name}.preview.wav (${preview.name})`);
      check(sameBytes(preview.bytes, expected.preview), `${name}: the preview is qdpack --preview's`);
      console.log(`${name}: ${got.report === expected.report && sameBytes(qdp.bytes, expected.file) ? 'same' : 'DIFFERENT'}`);
    }
    check(b.elsewhere.length === 0, `no request leaves the page's server (${b.elsewhere.join(', ')})`);
    check(b.errors.length === 0, `no error in the page (${b.errors.join('; ')})`);
  } finally {
    await b.close();
  }
}

function sox(...args) { execFileSync('sox', args, { stdio: 'inherit' }); }

async function decoded() {
  const tone = path.join(opt.golden, 'tone.wav');
  const flac = path.join(work, 'tone.flac');
  const ogg = path.join(work, 'tone.ogg');
  const stereo = path.join(work, 'stereo.flac');
  sox(tone, flac);
  sox(tone, '-C', '3', ogg);
  sox(tone, '-c', '2', '-r', '44100', stereo);
  const b = await openPage();
  try {
    // A lossless 16-bit mono sound at its own rate decodes to its own
    // samples: the same file as qdpack makes of the WAV.
    const got = await convert(b, flac);
    check(got.state === 'done', `tone.flac converts (${got.message})`);
    check(/can differ from those of qdpack --decode/.test(got.note), 'the page says the bytes can differ from --decode\'s');
    const golden = fs.readFileSync(path.join(opt.golden, 'tone.stdout'), 'utf8');
    const flacSize = fs.statSync(flac).size;
    check(got.report === golden.replace('converting tone.wav, original size 3044', `converting tone.flac, original size ${flacSize}`),
      'tone.flac: the report is the WAV file\'s, with its own name and size');
    check(sameBytes((await download(b, '#download-qdp')).bytes, fs.readFileSync(path.join(opt.golden, 'tone.qdp'))),
      'tone.flac: the QDP file is the WAV file\'s');
    const preview = (await download(b, '#download-preview')).bytes;
    check(preview.readUInt32LE(24) === 8000, 'tone.flac: the preview plays at the sound\'s own 8000 Hz');

    for (const [file, rate] of [[ogg, '0'], [stereo, '22050']]) {
      const name = path.basename(file);
      const run = await convert(b, file, { rate });
      check(run.state === 'done', `${name} converts (${run.message})`);
      if (run.state !== 'done') continue;
      const qdp = (await download(b, '#download-qdp')).bytes;
      check(qdp.subarray(0, 4).toString('latin1') === 'QDP\x1a', `${name}: a QDP file`);
      const wav = (await download(b, '#download-preview')).bytes;
      check(wav.readUInt32LE(24) === (rate === '0' ? 8000 : 22050), `${name}: the preview's rate`);
      if (rate !== '0') check(/resampled to 22050 Hz/.test(run.note) && /2 channels mixed/.test(run.note), `${name}: the note tells the resampling and the mixing`);
      // The preview plays: the button shows it playing, and nothing failed.
      await b.page.click('#play-preview');
      await b.page.waitForFunction(() => document.querySelector('#play-preview').dataset.playing === 'true', { timeout: 5000 });
      const played = await b.page.evaluate(() => ({ message: document.querySelector('#message').hidden ? '' : document.querySelector('#message').textContent }));
      check(played.message === '', `${name}: the preview plays without error (${played.message})`);
      await b.page.click('#stop');
    }
    check(b.elsewhere.length === 0, `no request leaves the page's server (${b.elsewhere.join(', ')})`);
    check(b.errors.length === 0, `no error in the page (${b.errors.join('; ')})`);
  } finally {
    await b.close();
  }
}

async function failureCases() {
  const notSound = path.join(work, 'notes.txt');
  fs.writeFileSync(notSound, 'These are notes, not a sound.\n'.repeat(40));
  const empty = path.join(work, 'empty.wav');
  fs.writeFileSync(empty, '');
  const b = await openPage();
  const downloads = fs.mkdtempSync(path.join(work, 'downloads-'));
  await b.cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  try {
    for (const [file, expected] of [[notSound, /"notes.txt" is not a sound this browser can decode/], [empty, /"empty.wav" is empty/]]) {
      for (const readAs of ['auto', 'decode']) {
        const got = await convert(b, file, { readAs });
        check(got.state === 'failed' && expected.test(got.message), `${path.basename(file)} (${readAs}): the message (${got.message})`);
        check(got.links.every((l) => !l.shown && l.href === null), `${path.basename(file)} (${readAs}): nothing to download`);
      }
    }
    // The page is still usable: the next file converts.
    const got = await convert(b, path.join(opt.golden, 'tone.wav'));
    check(got.state === 'done' && got.message === '', 'after the failures, a sound converts');
    check(fs.readdirSync(downloads).length === 0, 'nothing was downloaded');
    check(b.elsewhere.length === 0, `no request leaves the page's server (${b.elsewhere.join(', ')})`);
  } finally {
    await b.close();
  }
}

async function screenshot() {
  const example = path.join(work, 'example.wav');
  execFileSync(path.join(opt.native, 'make_example'), [example]);
  const b = await openPage();
  try {
    const got = await convert(b, example, { text: 'example' });
    check(got.state === 'done', `the example converts (${got.message})`);
    // Zoomed in on a few hundred samples, where the 4-bit steps show.
    await b.page.evaluate(() => { wave.show(20000, 400); });
    const shot = path.join(path.dirname(path.resolve(opt.out)), 'web-screenshot.png');
    await b.page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);
    check(fs.statSync(shot).size > 10000, 'the screenshot was written');
  } finally {
    await b.close();
  }
}

// qdpack on one core, from the input's folder (so that its report names
// the file as the page does): its wall time, and its report.
// A file dropped on the page while another converts replaces it: the
// dropped file's report and file, and the first run's worker ended.
async function replace() {
  const long = path.join(work, 'music60.wav');
  execFileSync(path.join(opt.native, 'bench', 'run_bench'), ['--write', long]);
  const b = await openPage();
  try {
    await b.page.evaluate(() => { document.querySelector('#optimal').checked = true; document.body.dataset.state = 'choosing'; });
    await (await b.page.$('#file')).uploadFile(long);
    await b.page.waitForFunction(() => /stage 1/.test(document.querySelector('#status').textContent), { timeout: 60000, polling: 20 });
    const tone = fs.readFileSync(path.join(opt.golden, 'tone.wav')).toString('base64');
    await b.page.evaluate((bytes) => {
      document.querySelector('#optimal').checked = false;
      const file = new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], 'tone.wav', { type: 'audio/wav' });
      const dropped = new DataTransfer();
      dropped.items.add(file);
      document.dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
    }, tone);
    await b.page.waitForFunction(() => ['done', 'failed'].includes(document.body.dataset.state), { timeout: 600000, polling: 20 });
    const report = await b.page.$eval('#report', (e) => e.textContent);
    check(report === fs.readFileSync(path.join(opt.golden, 'tone.stdout'), 'utf8'), `the dropped file's report, alone (${firstDifference(report, fs.readFileSync(path.join(opt.golden, 'tone.stdout'), 'utf8'))})`);
    const qdp = await download(b, '#download-qdp');
    check(qdp.name === 'tone.qdp' && sameBytes(qdp.bytes, fs.readFileSync(path.join(opt.golden, 'tone.qdp'))), 'the dropped file\'s QDP file');
    // The first run's worker was ended, not left to finish: none is left.
    let workers = b.page.workers().length;
    for (let waited = 0; workers > 0 && waited < 20000; waited += 100) {
      await new Promise((r) => setTimeout(r, 100));
      workers = b.page.workers().length;
    }
    check(workers === 0, `no worker is left running (${workers})`);
    check(await b.page.$eval('#report', (e) => e.textContent) === report, 'the report stays the dropped file\'s');
    check(b.errors.length === 0, `no error in the page (${b.errors.join('; ')})`);
  } finally {
    await b.close();
  }
}

function nativeRun(input, extra) {
  const start = process.hrtime.bigint();
  const run = spawnSync('taskset', ['-c', '0', qdpack, ...extra, path.basename(input), path.join(work, 'native.qdp')],
    { cwd: path.dirname(input), encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`qdpack: ${run.stderr}`);
  return { seconds: Number(process.hrtime.bigint() - start) / 1e9, report: run.stdout };
}

async function speed() {
  const input = path.join(work, 'music60.wav');
  execFileSync(path.join(opt.native, 'bench', 'run_bench'), ['--write', input]);
  const b = await openPage();
  try {
    for (const [mode, extra] of [['standard', []], ['optimal', ['--optimal']]]) {
      const runs = [nativeRun(input, extra), nativeRun(input, extra)];
      const nativeTime = Math.min(...runs.map((r) => r.seconds));
      const got = await convert(b, input, { optimal: extra.length > 0 });
      check(got.state === 'done', `${mode}: the benchmark input converts (${got.message})`);
      check(got.report === runs[0].report, `${mode}: the page's report is the command line's (${firstDifference(got.report, runs[0].report)})`);
      const qdp = (await download(b, '#download-qdp')).bytes;
      check(sameBytes(qdp, fs.readFileSync(path.join(work, 'native.qdp'))), `${mode}: the page's file is the command line's`);
      console.log(`web speed, ${mode} mode, 60-second benchmark input: page ${got.seconds.toFixed(2)} s, ` +
        `native one core ${nativeTime.toFixed(2)} s: ${(got.seconds / nativeTime).toFixed(2)} times (target at most 4)`);
    }
  } finally {
    await b.close();
  }
}

const CASES = { golden: () => goldenMode(false), optimal: () => goldenMode(true), decoded, failures: failureCases, replace, screenshot, speed };
if (!CASES[opt.test]) throw new Error(`unknown case ${opt.test}`);
await CASES[opt.test]();
console.log(`${opt.test}: ${checks - failures} passed, ${failures} failed`);
process.exit(failures === 0 && checks > 0 ? 0 : 1);
