// The live scope: the socket voltage over a 10 x 8 division graticule and the PWM pin in a lane below
// it, over the window the worker chose (about 2.5 periods of the output shown, from a rising edge).
"use strict";

const SCOPE_COLOURS = {
  grid: "#2a303c",
  axis: "#465064",
  text: "#dce0e6",
  dim: "#969eaa",
  dds: "#f0c830",
  pwm: "#50c8f0",
};

function scopeStep125(x) {
  let decade = Math.pow(10, Math.floor(Math.log10(x)));
  for (;;) {
    for (const m of [1, 2, 5]) if (m * decade >= x * (1 - 1e-9)) return m * decade;
    decade *= 10;
  }
}

// A time span in seconds as text in a unit that suits it.
function scopeTime(s, digits) {
  const a = Math.abs(s);
  if (a >= 1 || a === 0) return s.toFixed(digits) + " s";
  if (a >= 1e-3) return (s * 1e3).toFixed(digits) + " ms";
  return (s * 1e6).toFixed(digits) + " µs";
}

function drawScope(canvas, s) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(320, Math.round(canvas.clientWidth * dpr));
  const h = Math.max(160, Math.round(canvas.clientHeight * dpr));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const g = canvas.getContext("2d");
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.fillStyle = "#0a0c10";
  g.fillRect(0, 0, w, h);
  const u = dpr; // one CSS pixel
  const font = (px) => `${Math.round(px * u)}px "DejaVu Sans Mono", monospace`;
  const left = 56 * u, right = 14 * u, top = 26 * u;
  const laneH = Math.round(h * 0.12), gap = 10 * u, bottom = 34 * u;
  const pw = w - left - right;
  const ph = h - top - laneH - gap - bottom;
  const laneY = top + ph + gap;

  // The volts: the smallest 1-2-5 step that holds the trace in the eight divisions.
  let vmin = Infinity, vmax = -Infinity;
  for (let i = 0; i < s.dacV.length; ++i) {
    vmin = Math.min(vmin, s.dacV[i]);
    vmax = Math.max(vmax, s.dacV[i]);
  }
  if (!isFinite(vmin)) vmin = vmax = 0;
  const vpd = scopeStep125(Math.max((vmax - vmin) / 7, 0.05));
  const centre = Math.round((vmax + vmin) / 2 / vpd) * vpd;
  const span = s.t1 - s.t0;
  const x = (t) => left + ((t - s.t0) / span) * pw;
  const y = (v) => top + ph / 2 - ((v - centre) / vpd) * (ph / 8);

  // The graticule.
  g.strokeStyle = SCOPE_COLOURS.grid;
  g.lineWidth = u;
  g.beginPath();
  for (let i = 0; i <= 10; ++i) {
    const gx = Math.round(left + (i * pw) / 10) + 0.5;
    g.moveTo(gx, top);
    g.lineTo(gx, top + ph);
  }
  for (let i = 0; i <= 8; ++i) {
    const gy = Math.round(top + (i * ph) / 8) + 0.5;
    g.moveTo(left, gy);
    g.lineTo(left + pw, gy);
  }
  g.stroke();
  g.strokeStyle = SCOPE_COLOURS.axis;
  g.strokeRect(left + 0.5, top + 0.5, pw, ph);
  g.strokeRect(left + 0.5, laneY + 0.5, pw, laneH);

  // Volt labels every two divisions, time labels every division.
  g.fillStyle = SCOPE_COLOURS.dds;
  g.font = font(12);
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (let i = 0; i <= 8; i += 2) {
    const v = centre + (4 - i) * vpd;
    g.fillText(v.toFixed(vpd < 0.1 ? 2 : 1), left - 6 * u, top + (i * ph) / 8);
  }
  g.fillStyle = SCOPE_COLOURS.pwm;
  g.fillText("PWM", left - 6 * u, laneY + laneH / 2);
  g.fillStyle = SCOPE_COLOURS.dim;
  g.textAlign = "center";
  g.textBaseline = "top";
  const tpd = span / 48e6 / 10;
  for (let i = 0; i <= 10; i += 2) g.fillText(scopeTime(i * tpd, 1).replace(/ .*/, ""), left + (i * pw) / 10, laneY + laneH + 4 * u);
  g.textAlign = "left";
  g.fillText(`CH1 ${vpd >= 1 ? vpd + " V" : vpd * 1000 + " mV"}/div`, left, laneY + laneH + 18 * u);
  g.textAlign = "right";
  g.fillText(`${scopeTime(tpd, tpd * 1e3 >= 1 || tpd * 1e6 >= 1 ? 0 : 1)}/div, time since t0`, left + pw, laneY + laneH + 18 * u);
  g.textAlign = "left";
  g.textBaseline = "middle";
  g.fillStyle = SCOPE_COLOURS.text;
  g.fillText("live", left, top / 2);
  g.fillStyle = SCOPE_COLOURS.dds;
  g.fillText("CH1 DAC socket [V]", left + 60 * u, top / 2);
  g.fillStyle = SCOPE_COLOURS.pwm;
  g.fillText("PWM pin [0/1]", left + 240 * u, top / 2);
  g.fillStyle = SCOPE_COLOURS.dim;
  g.textAlign = "right";
  g.fillText(`t0 = ${(s.t0 / 48e6).toFixed(6)} s`, left + pw, top / 2);

  // The DAC trace: each sample holds until the next.
  g.save();
  g.beginPath();
  g.rect(left, top, pw, ph);
  g.clip();
  g.strokeStyle = SCOPE_COLOURS.dds;
  g.lineWidth = 1.5 * u;
  g.beginPath();
  let started = false, prevY = 0;
  for (let i = 0; i < s.dacT.length; ++i) {
    const xi = Math.max(left, x(s.dacT[i]));
    const yi = y(s.dacV[i]);
    if (!started) {
      g.moveTo(xi, yi);
      started = true;
    } else {
      g.lineTo(xi, prevY);
      g.lineTo(xi, yi);
    }
    prevY = yi;
  }
  if (started) g.lineTo(Math.min(left + pw, x(s.end)), prevY);
  g.stroke();
  g.restore();

  // The PWM lane.
  const ly = (l) => (l ? laneY + laneH * 0.2 : laneY + laneH * 0.8);
  g.strokeStyle = SCOPE_COLOURS.pwm;
  g.lineWidth = 1.5 * u;
  g.beginPath();
  let level = s.pwmLevel0;
  g.moveTo(left, ly(level));
  for (let i = 0; i < s.pwmT.length; ++i) {
    const xi = x(s.pwmT[i]);
    g.lineTo(xi, ly(level));
    level = s.pwmL[i];
    g.lineTo(xi, ly(level));
  }
  g.lineTo(Math.min(left + pw, x(s.end)), ly(level));
  g.stroke();
}
