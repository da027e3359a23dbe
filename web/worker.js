// The page's worker: runs the converter (qdp.js, the library compiled to
// WebAssembly) on one input and posts what it reports back to the page, so
// that the page stays responsive while it works.
'use strict';
importScripts('qdp.js');

let module = null;

function load() {
  if (!module) {
    module = createQdp({
      onReport: (text) => postMessage({ type: 'report', text }),
      onStage: (stage, gains, lowest, highest) => postMessage({ type: 'stage', stage, gains, lowest, highest }),
      onTrial: (factor, snr, size) => postMessage({ type: 'trial', factor, snr, size }),
      onDone: (file, preview, factor, snr) => {
        postMessage({ type: 'done', file, preview, factor, snr }, [file.buffer, preview.buffer]);
      },
      onFailed: (message) => postMessage({ type: 'failed', message }),
    });
  }
  return module;
}

// A string in the module's memory, or 0 where that memory cannot be had.
function cString(qdp, text) {
  const size = qdp.lengthBytesUTF8(text) + 1;
  const at = qdp._malloc(size);
  if (at) qdp.stringToUTF8(text, at, size);
  return at;
}

async function convert(job) {
  const qdp = await load();
  const bytes = new Uint8Array(job.bytes);
  const input = qdp._malloc(Math.max(bytes.length, 1));
  const name = cString(qdp, job.name);
  const text = job.text === null ? 0 : cString(qdp, job.text);
  try {
    if (!input || !name || (job.text !== null && !text)) {
      postMessage({ type: 'failed', message: `cannot convert "${job.name}": too large for the page's memory` });
      return;
    }
    qdp.HEAPU8.set(bytes, input);
    const start = performance.now();
    qdp._qdp_web_convert(input, bytes.length, name, job.fileSize, text, job.optimal ? 1 : 0, job.rate);
    postMessage({ type: 'finished', seconds: (performance.now() - start) / 1000 });
  } finally {
    for (const at of [input, name, text]) if (at) qdp._free(at);
  }
}

onmessage = (event) => {
  convert(event.data).catch((error) => {
    postMessage({ type: 'failed', message: `cannot convert "${event.data.name}": ${error.message || error}` });
  });
};
