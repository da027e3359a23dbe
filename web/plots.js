// The page's two drawings: the SNR of every gain the search tried, and the
// original sound with the 4-bit one over it, with zoom down to samples.
'use strict';

const STAGE_COLOURS = ['#3b6fd8', '#d8663b', '#2e9e5b', '#9b4fd0', '#c9a227', '#d0457a', '#3aa6b9', '#7a6a55'];

function stageColour(index) { return STAGE_COLOURS[index % STAGE_COLOURS.length]; }

// Canvas pixels for the CSS size shown, so that lines stay sharp.
function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(300, Math.round(canvas.clientWidth * ratio));
  const height = Math.round(width * canvas.height / canvas.width);
  if (canvas.width !== width) { canvas.width = width; canvas.height = height; }
  return ratio;
}

// stages: [{stage, trials: [{factor, snr}]}]; chosen: {factor, snr}.
function drawSnrPlot(canvas, stages, chosen) {
  const ratio = fitCanvas(canvas);
  const g = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height;
  const pad = { left: 56 * ratio, right: 16 * ratio, top: 28 * ratio, bottom: 36 * ratio };
  g.clearRect(0, 0, W, H);
  const all = stages.flatMap((s) => s.trials).filter((t) => t.factor > 0);
  if (all.length === 0) return;
  const finite = all.filter((t) => Number.isFinite(t.snr));
  let [x0, x1] = [Math.min(...all.map((t) => Math.log2(t.factor))), Math.max(...all.map((t) => Math.log2(t.factor)))];
  if (x1 - x0 < 1e-9) { x0 -= 1; x1 += 1; }
  let [y0, y1] = finite.length ? [Math.min(0, ...finite.map((t) => t.snr)), Math.max(...finite.map((t) => t.snr))] : [0, 1];
  if (y1 - y0 < 1e-9) y1 = y0 + 1;
  y1 += (y1 - y0) * 0.08;
  const px = (f) => pad.left + (Math.log2(f) - x0) / (x1 - x0) * (W - pad.left - pad.right);
  const py = (snr) => {
    const v = Number.isFinite(snr) ? snr : y1;  // an exact reproduction at the top
    return H - pad.bottom - (v - y0) / (y1 - y0) * (H - pad.top - pad.bottom);
  };
  g.font = `${12 * ratio}px system-ui, sans-serif`;
  g.strokeStyle = '#c9ced8'; g.fillStyle = '#4a5163'; g.lineWidth = ratio;
  g.beginPath(); g.moveTo(pad.left, pad.top); g.lineTo(pad.left, H - pad.bottom); g.lineTo(W - pad.right, H - pad.bottom); g.stroke();
  g.textAlign = 'center';
  for (let e = Math.ceil(x0); e <= Math.floor(x1); e += Math.max(1, Math.ceil((x1 - x0) / 10))) {
    const x = px(2 ** e);
    g.fillText(2 ** e >= 1 ? String(2 ** e) : `1/${2 ** -e}`, x, H - pad.bottom + 16 * ratio);
  }
  g.fillText('gain', (W + pad.left) / 2, H - 4 * ratio);
  g.textAlign = 'right';
  const step = niceStep((y1 - y0) / 5);
  for (let v = Math.ceil(y0 / step) * step; v <= y1; v += step) g.fillText(v.toFixed(step < 1 ? 1 : 0), pad.left - 6 * ratio, py(v) + 4 * ratio);
  g.save(); g.translate(14 * ratio, (H - pad.bottom + pad.top) / 2); g.rotate(-Math.PI / 2); g.textAlign = 'center';
  g.fillText('SNR (dB)', 0, 0); g.restore();

  stages.forEach((s, i) => {
    const trials = s.trials.filter((t) => t.factor > 0 && !Number.isNaN(t.snr));
    g.strokeStyle = g.fillStyle = stageColour(i);
    const sorted = [...trials].sort((a, b) => a.factor - b.factor);
    g.beginPath();
    sorted.forEach((t, k) => (k ? g.lineTo(px(t.factor), py(t.snr)) : g.moveTo(px(t.factor), py(t.snr))));
    g.globalAlpha = 0.5; g.stroke(); g.globalAlpha = 1;
    for (const t of trials) { g.beginPath(); g.arc(px(t.factor), py(t.snr), 3 * ratio, 0, 2 * Math.PI); g.fill(); }
  });
  // The legend: one entry a stage.
  g.textAlign = 'left';
  let lx = pad.left + 8 * ratio;
  stages.forEach((s, i) => {
    g.fillStyle = stageColour(i); g.fillRect(lx, 8 * ratio, 10 * ratio, 10 * ratio);
    g.fillStyle = '#1d2433'; const label = `stage ${s.stage} (${s.trials.length})`;
    g.fillText(label, lx + 14 * ratio, 17 * ratio); lx += g.measureText(label).width + 30 * ratio;
  });
  if (chosen && chosen.factor > 0) {
    const x = px(chosen.factor);
    g.strokeStyle = '#1d2433'; g.setLineDash([4 * ratio, 4 * ratio]);
    g.beginPath(); g.moveTo(x, pad.top); g.lineTo(x, H - pad.bottom); g.stroke(); g.setLineDash([]);
    g.beginPath(); g.arc(x, py(chosen.snr), 6 * ratio, 0, 2 * Math.PI); g.lineWidth = 2 * ratio; g.stroke();
    g.fillStyle = '#1d2433'; g.textAlign = x > W * 0.7 ? 'right' : 'left';
    const snr = Number.isFinite(chosen.snr) ? `${chosen.snr.toFixed(2)} dB` : String(chosen.snr);
    g.fillText(`chosen ${chosen.factor.toFixed(2)}: ${snr}`, x + (x > W * 0.7 ? -8 : 8) * ratio, pad.top + 14 * ratio);
  }
}

function niceStep(raw) {
  const p = 10 ** Math.floor(Math.log10(raw || 1));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

// The original (blue) and the 4-bit sound (orange) over each other. view:
// {start, count} in samples; count down to a few samples, where each sample
// is a dot and the 4-bit sound the steps the hardware plays.
class WavePlot {
  constructor(canvas, onView) {
    this.canvas = canvas; this.onView = onView;
    this.original = new Int16Array(0); this.preview = new Int16Array(0);
    this.view = { start: 0, count: 1 };
    canvas.addEventListener('wheel', (e) => { e.preventDefault(); this.zoomAt(e.deltaY < 0 ? 0.5 : 2, this.fraction(e)); }, { passive: false });
    let drag = null;
    canvas.addEventListener('pointerdown', (e) => { drag = { x: e.clientX, start: this.view.start }; canvas.setPointerCapture(e.pointerId); });
    canvas.addEventListener('pointermove', (e) => {
      if (!drag) return;
      const perPixel = this.view.count / canvas.clientWidth;
      this.show(drag.start - (e.clientX - drag.x) * perPixel, this.view.count);
    });
    canvas.addEventListener('pointerup', () => { drag = null; });
  }
  fraction(e) { const r = this.canvas.getBoundingClientRect(); return Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)); }
  length() { return Math.max(this.original.length, this.preview.length, 1); }
  set(original, preview) { this.original = original; this.preview = preview; this.show(0, this.length()); }
  zoomAt(scale, fraction = 0.5) {
    const count = Math.min(this.length(), Math.max(8, Math.round(this.view.count * scale)));
    const centre = this.view.start + fraction * this.view.count;
    this.show(centre - fraction * count, count);
  }
  show(start, count) {
    count = Math.min(this.length(), Math.max(8, Math.round(count)));
    start = Math.min(Math.max(0, Math.round(start)), this.length() - count);
    this.view = { start: Math.max(0, start), count };
    this.draw();
    if (this.onView) this.onView(this.view, this.length());
  }
  draw() {
    const ratio = fitCanvas(this.canvas);
    const g = this.canvas.getContext('2d');
    const W = this.canvas.width, H = this.canvas.height;
    g.clearRect(0, 0, W, H);
    const y = (v) => H / 2 - v / 32768 * (H / 2 - 4 * ratio);
    g.strokeStyle = '#e1e4ea'; g.lineWidth = ratio; g.beginPath(); g.moveTo(0, y(0)); g.lineTo(W, y(0)); g.stroke();
    this.trace(g, this.original, '#3b6fd8', false, y, W, ratio);
    this.trace(g, this.preview, '#d8663b', true, y, W, ratio);
  }
  trace(g, samples, colour, steps, y, W, ratio) {
    const { start, count } = this.view;
    const perPixel = count / W;
    g.strokeStyle = g.fillStyle = colour; g.lineWidth = ratio; g.globalAlpha = steps ? 0.85 : 0.7;
    if (perPixel > 1) {
      // Many samples a pixel: the range each pixel covers.
      g.beginPath();
      for (let x = 0; x < W; ++x) {
        const from = start + Math.floor(x * perPixel), to = Math.min(samples.length, start + Math.floor((x + 1) * perPixel));
        if (from >= to) continue;
        let lo = samples[from], hi = lo;
        for (let i = from + 1; i < to; ++i) { const v = samples[i]; if (v < lo) lo = v; else if (v > hi) hi = v; }
        g.moveTo(x + 0.5, y(hi)); g.lineTo(x + 0.5, y(lo) + 1);
      }
      g.stroke();
    } else {
      const px = (i) => (i - start + 0.5) / perPixel;
      const end = Math.min(samples.length, start + count);
      g.beginPath();
      for (let i = start; i < end; ++i) {
        if (i === start) g.moveTo(px(i), y(samples[i]));
        else if (steps) { g.lineTo(px(i), y(samples[i - 1])); g.lineTo(px(i), y(samples[i])); }
        else g.lineTo(px(i), y(samples[i]));
      }
      g.stroke();
      if (1 / perPixel >= 6) for (let i = start; i < end; ++i) { g.beginPath(); g.arc(px(i), y(samples[i]), 2.5 * ratio, 0, 2 * Math.PI); g.fill(); }
    }
    g.globalAlpha = 1;
  }
}
