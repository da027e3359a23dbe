// The page: takes a file, turns it into the converter's input (its own bytes
// for a plain 16-bit PCM WAV file, else the sound the browser decodes), runs
// the converter in a worker, and shows, plays and offers what it gives.
'use strict';

const $ = (id) => document.getElementById(id);
const DEFAULT_RATE = 22050;  // the preview's rate where nothing tells one, as qdpack's

// ---- The input ----

function tag(bytes, at, text) {
  if (bytes.length < at + 4) return false;
  for (let i = 0; i < 4; ++i) if (bytes[at + i] !== text.charCodeAt(i)) return false;
  return true;
}
const u16 = (b, at) => b[at] | (b[at + 1] << 8);
const u32 = (b, at) => (u16(b, at) | (u16(b, at + 2) << 16)) >>> 0;

// The header qdpack reads without a word: 16-bit mono PCM, samples at byte 44.
function isPlainWav(b) {
  return b.length >= 44 && tag(b, 0, 'RIFF') && tag(b, 8, 'WAVE') && tag(b, 12, 'fmt ') && u16(b, 20) === 1 &&
    u16(b, 22) === 1 && u16(b, 34) === 16 && tag(b, 36, 'data');
}

// The rate field of a WAV header where the plain header has it, or 0; the
// rate qdpack gives the preview of such a file.
function headerRate(b) {
  return b.length >= 44 && tag(b, 0, 'RIFF') && tag(b, 8, 'WAVE') && tag(b, 12, 'fmt ') ? u32(b, 24) : 0;
}
function previewRate(rate) { return rate >= 1 && rate <= 2147483647 ? rate : DEFAULT_RATE; }

// A sound's own rate, from the headers of the kinds the browser decodes
// (WAV, AIFF, FLAC, Ogg Vorbis, Opus, FLAC in Ogg, MP3), or 0 where it cannot
// be told: the browser decodes to the rate it is asked for, so asking for
// the sound's own keeps its samples as they are.
function ownRate(b) {
  if (tag(b, 0, 'RIFF') && tag(b, 8, 'WAVE')) {
    for (let at = 12; at + 8 <= b.length;) {
      if (tag(b, at, 'fmt ') && at + 16 <= b.length) return u32(b, at + 12);
      at += 8 + u32(b, at + 4) + (u32(b, at + 4) & 1);
    }
    return 0;
  }
  if (tag(b, 0, 'fLaC') && b.length >= 42) return (b[18] << 12) | (b[19] << 4) | (b[20] >> 4);
  if (tag(b, 0, 'OggS') && b.length >= 28) {
    const at = 27 + b[26];  // after the first page's segment table
    const word = (s, off) => [...s].every((c, i) => b[at + off + i] === c.charCodeAt(0));
    if (b[at] === 1 && word('vorbis', 1)) return u32(b, at + 12);
    if (word('OpusHead', 0)) return 48000;
    if (b[at] === 0x7f && word('FLAC', 1)) return (b[at + 27] << 12) | (b[at + 28] << 4) | (b[at + 29] >> 4);
    return 0;
  }
  if (tag(b, 0, 'FORM') && (tag(b, 8, 'AIFF') || tag(b, 8, 'AIFC'))) return 0;
  let at = 0;
  if (b[0] === 0x49 && b[1] === 0x44 && b[2] === 0x33 && b.length > 10)  // ID3v2
    at = 10 + ((b[6] & 127) << 21 | (b[7] & 127) << 14 | (b[8] & 127) << 7 | (b[9] & 127));
  if (b[at] === 0xff && (b[at + 1] & 0xe0) === 0xe0) {
    const version = (b[at + 1] >> 3) & 3, index = (b[at + 2] >> 2) & 3;
    const base = [44100, 48000, 32000][index];
    if (!base) return 0;
    return version === 3 ? base : version === 2 ? base / 2 : version === 0 ? base / 4 : 0;
  }
  return 0;
}

// The plain file that qdpack --decode makes of a sound: the mean of its
// channels, rounded to 16 bits, behind a 44-byte header.
function plainFile(audio) {
  const n = audio.length, channels = [];
  for (let c = 0; c < audio.numberOfChannels; ++c) channels.push(audio.getChannelData(c));
  const bytes = new Uint8Array(44 + 2 * n);
  const view = new DataView(bytes.buffer);
  writeWavHeader(view, n, audio.sampleRate);
  for (let i = 0; i < n; ++i) {
    let sum = 0;
    for (const data of channels) sum += data[i];
    const scaled = Math.round(sum / channels.length * 32768);
    // Math.round takes halves up, qdpack's std::round away from zero.
    const away = scaled - (sum / channels.length * 32768) === 0.5 && scaled <= 0 ? scaled - 1 : scaled;
    view.setInt16(44 + 2 * i, Math.max(-32768, Math.min(32767, away)), true);
  }
  return bytes;
}

function writeWavHeader(view, samples, rate) {
  const text = (at, s) => { for (let i = 0; i < 4; ++i) view.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); view.setUint32(4, 36 + 2 * samples, true); text(8, 'WAVE'); text(12, 'fmt ');
  view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
  view.setUint32(24, rate, true); view.setUint32(28, rate * 2, true); view.setUint16(32, 2, true);
  view.setUint16(34, 16, true); text(36, 'data'); view.setUint32(40, 2 * samples, true);
}

// The samples of a plain file: every byte pair from byte 44 on.
function samplesOf(bytes) {
  const n = Math.max(0, Math.floor((bytes.length - 44) / 2));
  const out = new Int16Array(n);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let i = 0; i < n; ++i) out[i] = view.getInt16(44 + 2 * i, true);
  return out;
}

async function decodeSound(bytes, rate) {
  // An OfflineAudioContext decodes to its own rate; its length is unused.
  const context = new OfflineAudioContext(1, 1, rate);
  return context.decodeAudioData(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
}

const FALLBACK_DECODE_RATE = 48000;

// What the converter is given for a file, or an Error with the message.
async function prepare(file, bytes, readAs, chosenRate) {
  if (bytes.length === 0) throw new Error(`"${file.name}" is empty: there is no sound to convert`);
  const plain = isPlainWav(bytes);
  if (readAs === 'samples' || (readAs === 'auto' && plain)) {
    const note = plain ? '' : `"${file.name}" is not a 16-bit mono PCM WAV file: its bytes from 44 on are converted ` +
      'as 16-bit mono samples all the same, as qdpack does without --decode.';
    return { input: bytes, rate: previewRate(headerRate(bytes)), note };
  }
  const own = ownRate(bytes);
  const rate = chosenRate || own || FALLBACK_DECODE_RATE;
  if (rate < 3000 || rate > 384000) throw new Error(`cannot decode "${file.name}" at ${rate} Hz: this page decodes at 3000 to 384000 Hz`);
  let audio;
  try {
    audio = await decodeSound(bytes, rate);
  } catch (error) {
    if (error instanceof RangeError) throw new Error(`cannot read "${file.name}": too large for the page's memory`);
    throw new Error(`"${file.name}" is not a sound this browser can decode` +
      (plain ? '' : ' (nor a 16-bit PCM WAV file, whose samples the converter reads as they are)'));
  }
  let note = 'Decoded by this browser: mixed to mono, ' + (chosenRate ? `resampled to ${rate} Hz, ` :
    own ? `at its own ${rate} Hz, ` : `at ${rate} Hz (its own rate could not be told), `) +
    'rounded to 16 bits. These bytes can differ from those of qdpack --decode, whose decoder and resampler are other.';
  if (audio.numberOfChannels > 1) note += ` (${audio.numberOfChannels} channels mixed: their mean.)`;
  return { input: plainFile(audio), rate, note };
}

// ---- The run ----

const state = { worker: null, run: 0, file: null, urls: [], audio: null, source: null, original: null, preview: null };

function show(id, visible) { $(id).hidden = !visible; }

function fail(message) {
  $('message').textContent = message;
  show('message', true);
  show('work', false);
  $('again').disabled = !state.file;
}

function resetResult() {
  for (const url of state.urls) URL.revokeObjectURL(url);
  state.urls = [];
  for (const id of ['download-qdp', 'download-preview']) { $(id).removeAttribute('href'); $(id).removeAttribute('download'); show(id, false); }
  show('result', false); show('message', false); show('note', false);
  $('report').textContent = '';
  document.body.dataset.state = 'converting';
  stopSound();
}

function baseName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function offer(id, bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  state.urls.push(url);
  const link = $(id);
  link.href = url; link.download = name;
  show(id, true);
}

async function convertFile(file) {
  // A new file replaces the one in hand: its run is stopped.
  if (state.worker) state.worker.terminate();
  state.worker = null;
  const run = ++state.run;
  state.file = file;
  resetResult();
  show('work', true);
  $('progress').removeAttribute('value');
  $('status').textContent = `reading "${file.name}"`;
  $('again').disabled = true;
  let prepared;
  try {
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
      throw new Error(`cannot read "${file.name}": ` + (error instanceof RangeError ? "too large for the page's memory" : error.message));
    }
    prepared = await prepare(file, bytes, $('read-as').value, Number($('rate').value));
  } catch (error) {
    if (run === state.run) { document.body.dataset.state = 'failed'; fail(error.message); }
    return;
  }
  if (run !== state.run) return;
  if (prepared.note) { $('note').textContent = prepared.note; show('note', true); }
  try {
    startWorker(run, file, prepared);
  } catch (error) {
    failRun(file, error);
  }
}

// A failure outside the converter, as memory the page could not have.
function failRun(file, error) {
  if (state.worker) state.worker.terminate();
  state.worker = null;
  for (const id of ['download-qdp', 'download-preview']) { $(id).removeAttribute('href'); show(id, false); }
  show('result', false);
  document.body.dataset.state = 'failed';
  fail(`cannot convert "${file.name}": ` + (error instanceof RangeError ? "too large for the page's memory" : error.message));
}

function startWorker(run, file, prepared) {
  const worker = new Worker('worker.js');
  state.worker = worker;
  const stages = [];
  let stage = null, done = null;
  const finish = (ok, message) => {
    worker.terminate();
    if (state.worker === worker) state.worker = null;
    $('again').disabled = false;
    if (!ok) { document.body.dataset.state = 'failed'; fail(message); return; }
    show('work', false);
    document.body.dataset.state = 'done';
  };
  worker.onerror = (event) => { if (run === state.run) finish(false, `cannot convert "${file.name}": ${event.message || 'the converter stopped'}`); };
  worker.onmessage = ({ data }) => {
    if (run !== state.run) return;
    switch (data.type) {
      case 'report': $('report').textContent += data.text; break;
      case 'stage':
        if (data.stage === 0) { $('status').textContent = 'the final pass'; $('progress').removeAttribute('value'); break; }
        stage = { stage: data.stage, gains: data.gains, trials: [] }; stages.push(stage);
        $('status').textContent = `stage ${data.stage}: ${data.gains} gain${data.gains === 1 ? '' : 's'}, ${data.lowest.toFixed(2)} to ${data.highest.toFixed(2)}`;
        $('progress').max = data.gains; $('progress').value = 0;
        break;
      case 'trial':
        if (stage) { stage.trials.push({ factor: data.factor, snr: data.snr, size: data.size }); $('progress').value = stage.trials.length; }
        break;
      case 'done': done = data; break;
      case 'failed': finish(false, data.message); break;
      case 'finished':
        if (!done) return;
        document.body.dataset.seconds = String(data.seconds);
        try {
          showResult(file, prepared, done, stages, data.seconds);
        } catch (error) {
          failRun(file, error);
          return;
        }
        finish(true);
        break;
    }
  };
  $('status').textContent = `converting "${file.name}"`;
  const text = $('text').value;
  const bytes = prepared.input;
  // The original is drawn and played from the converter's input, which the
  // worker takes over: its samples are copied first.
  state.original = samplesOf(bytes);
  worker.postMessage({ bytes: bytes.buffer, name: file.name, fileSize: file.size, text: text === '' ? null : text,
    optimal: $('optimal').checked, rate: prepared.rate }, [bytes.buffer]);
  prepared.input = null;
}

function showResult(file, prepared, done, stages, seconds) {
  const base = baseName(file.name);
  offer('download-qdp', done.file, `${base}.qdp`, 'application/octet-stream');
  offer('download-preview', done.preview, `${base}.preview.wav`, 'audio/wav');
  state.rate = prepared.rate;
  state.preview = samplesOf(done.preview);
  $('sizes').textContent = `QDP file ${done.file.length.toLocaleString('en')} bytes, the original ` +
    `${file.size.toLocaleString('en')} bytes; converted in ${seconds.toFixed(2)} s`;
  show('result', true);
  drawSnrPlot($('snr-plot'), stages, { factor: done.factor, snr: done.snr });
  state.stages = stages; state.chosen = { factor: done.factor, snr: done.snr };
  wave.set(state.original || new Int16Array(0), state.preview);
}

// ---- Hearing ----

function stopSound() {
  if (state.source) { try { state.source.stop(); } catch (e) { /* already ended */ } }
  state.source = null;
  for (const id of ['play-original', 'play-preview']) $(id).dataset.playing = 'false';
}

function play(id, samples) {
  stopSound();
  try {
    state.audio = state.audio || new AudioContext();
    const buffer = state.audio.createBuffer(1, Math.max(1, samples.length), state.rate);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < samples.length; ++i) data[i] = samples[i] / 32768;
    const source = state.audio.createBufferSource();
    source.buffer = buffer;
    source.connect(state.audio.destination);
    source.onended = () => { if (state.source === source) stopSound(); };
    state.source = source;
    source.start();
    state.audio.resume();
    $(id).dataset.playing = 'true';
  } catch (error) {
    fail(`cannot play the sound at ${state.rate} Hz: ${error.message}`);
  }
}

// ---- The controls ----

const wave = new WavePlot($('wave'), (view, length) => {
  $('view').textContent = `samples ${view.start.toLocaleString('en')} to ${(view.start + view.count - 1).toLocaleString('en')} of ${length.toLocaleString('en')}`;
});

function take(file) { convertFile(file); }

$('file').addEventListener('change', () => { if ($('file').files[0]) take($('file').files[0]); });
$('again').addEventListener('click', () => { if (state.file) take(state.file); });
// A changed control applies to the next run, which the button starts.
for (const id of ['optimal', 'text', 'read-as', 'rate']) $(id).addEventListener('change', () => { $('again').disabled = !state.file; });
$('play-original').addEventListener('click', () => play('play-original', state.original || new Int16Array(0)));
$('play-preview').addEventListener('click', () => play('play-preview', state.preview || new Int16Array(0)));
$('stop').addEventListener('click', stopSound);
$('zoom-in').addEventListener('click', () => wave.zoomAt(0.5));
$('zoom-out').addEventListener('click', () => wave.zoomAt(2));
$('zoom-all').addEventListener('click', () => wave.show(0, wave.length()));
window.addEventListener('resize', () => { if (state.stages) drawSnrPlot($('snr-plot'), state.stages, state.chosen); wave.draw(); });
for (const event of ['dragenter', 'dragover']) document.addEventListener(event, (e) => { e.preventDefault(); document.body.classList.add('dragging'); });
document.addEventListener('dragleave', (e) => { if (!e.relatedTarget) document.body.classList.remove('dragging'); });
document.addEventListener('drop', (e) => {
  e.preventDefault();
  document.body.classList.remove('dragging');
  const file = e.dataTransfer.files[0];
  if (file) take(file);
});
document.body.dataset.state = 'ready';
