// The simulator, off the page's main thread: the wasm module's board, run in real time or as fast as
// it goes, and what the page draws (the glass, the scope's window of samples, the figures) posted to
// it as frames. The page's messages: load an image (with steps to run first), key edges, run/pause and
// pace, and requests for the snapshot, the scope's CSV, a file the steps wrote and the steps that
// replay the session.
"use strict";
importScripts("siggen.js", "board.js");

const TPS = 48e6; // ticks per second
const kMaxLag = 0.2 * TPS; // in real time, a slower simulation drops time rather than racing after it
const kFrameMs = 33; // frames at most this often
const kScopeRing = 1 << 17; // DAC samples kept for the scope (1.3 s at 100 kS/s)
const kEdgeRing = 1 << 15; // PWM edges kept

let mod = null;
let board = null;
let imageName = "";
let imageBytes = null;
let running = true;
let fast = false;
let stopped = false; // the simulator stopped this board: only a restart or a new image goes on
let bootSteps = ""; // the steps the board ran after power-on (from the page's link)
let bootEnd = 0; // where they ended on their own clock
let edgesLog = []; // key edges since then: [tick, key, down]
let anchorWall = 0, anchorTick = 0; // real time: the tick that corresponds to a wall time
let lastFrame = 0;
let lastGlass = null;
let pace = { wall: 0, tick: 0, value: 0, busy: 0, load: 0 };
let busyMs = 0;

// The scope's history: rings of the latest DAC samples and PWM edges.
const dac = { t: new Float64Array(kScopeRing), v: new Float32Array(kScopeRing), c: new Uint16Array(kScopeRing), n: 0 };
const pwm = { t: new Float64Array(kEdgeRing), l: new Uint8Array(kEdgeRing), n: 0, first: 0, level0: 0 };

function post(msg, transfer) {
  self.postMessage(msg, transfer || []);
}

function resetHistory() {
  dac.n = 0;
  pwm.n = 0;
  pwm.first = 0;
  pwm.level0 = 0;
  lastGlass = null;
}

function takeSamples() {
  const s = board.takeSamples(kScopeRing, kEdgeRing);
  for (let i = 0; i < s.dacTicks.length; ++i) {
    const k = dac.n++ % kScopeRing;
    dac.t[k] = s.dacTicks[i];
    dac.v[k] = s.dacVolts[i];
    dac.c[k] = s.dacCodes[i];
  }
  // The edge ring holds edges first to n - 1, and the level before the first of them.
  if (s.pwmDropped > 0 || pwm.n === pwm.first) {
    pwm.first = pwm.n; // (after a gap, the ring starts afresh)
    pwm.level0 = s.pwmBefore;
  }
  const over = pwm.n + s.pwmTicks.length - pwm.first - kEdgeRing;
  if (over > 0) {
    pwm.level0 = pwm.l[(pwm.first + over - 1) % kEdgeRing];
    pwm.first += over;
  }
  for (let i = 0; i < s.pwmTicks.length; ++i) {
    const k = pwm.n++ % kEdgeRing;
    pwm.t[k] = s.pwmTicks[i];
    pwm.l[k] = s.pwmLevels[i];
  }
}

// The smallest 1-2-5 step at or above x.
function step125(x) {
  let decade = Math.pow(10, Math.floor(Math.log10(x)));
  for (;;) {
    for (const m of [1, 2, 5]) if (m * decade >= x * (1 - 1e-9)) return m * decade;
    decade *= 10;
  }
}

// Index of the first DAC sample (absolute count) at or after tick t.
function dacIndexAt(t) {
  let lo = Math.max(0, dac.n - kScopeRing), hi = dac.n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (dac.t[mid % kScopeRing] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The scope's window ending near `end`: about 2.5 periods of the output of the screen shown, from a
// rising edge (the socket voltage through the middle of its range, or the PWM pin) where there is one,
// as siggen-sim's window shows it.
function scopeWindow(end, out) {
  const pwmScreen = out.settings.mune_1 !== 0 && out.pwm.frequency_hz > 0;
  const hz = pwmScreen ? out.pwm.frequency_hz : out.dds.output_hz;
  const periodS = hz > 0 ? 1 / hz : 1e-3;
  const span = Math.max(Math.round(10 * step125((periodS * 2.5) / 10) * TPS), 10);
  const period = Math.max(Math.round(periodS * TPS), 1);
  if (end < span) return [0, span];
  let t0 = end - span;
  if (hz > 0 && end >= span + period) {
    const from = end - span - period, to = end - span + 1;
    if (pwmScreen) {
      for (let i = pwm.n - 1; i >= pwm.first; --i) {
        const k = i % kEdgeRing;
        if (pwm.t[k] < from) break;
        if (pwm.t[k] < to && pwm.l[k]) {
          t0 = pwm.t[k];
          break;
        }
      }
    } else {
      // Codes fall as the socket voltage rises.
      const mid = (out.dds.code_min + out.dds.code_max) / 2;
      const a = dacIndexAt(from), b = dacIndexAt(to);
      for (let i = b - 1; i > a; --i)
        if (dac.c[(i - 1) % kScopeRing] > mid && dac.c[i % kScopeRing] <= mid) {
          t0 = dac.t[i % kScopeRing];
          break;
        }
    }
  }
  return [t0, t0 + span];
}

function scopeData(out) {
  const end = board.now();
  const [t0, t1] = scopeWindow(end, out);
  // The DAC samples in [t0, t1) and the one before (it holds at t0).
  const a = Math.max(dacIndexAt(t0) - 1, Math.max(0, dac.n - kScopeRing)), b = dacIndexAt(t1);
  const n = Math.max(0, b - a);
  const dt = new Float64Array(n), dv = new Float32Array(n);
  for (let i = 0; i < n; ++i) {
    dt[i] = dac.t[(a + i) % kScopeRing];
    dv[i] = dac.v[(a + i) % kScopeRing];
  }
  // The PWM level at t0 and the edges in [t0, t1).
  let level0 = pwm.level0;
  const et = [], el = [];
  for (let i = pwm.first; i < pwm.n; ++i) {
    const k = i % kEdgeRing;
    if (pwm.t[k] < t0) level0 = pwm.l[k];
    else if (pwm.t[k] < t1) {
      et.push(pwm.t[k]);
      el.push(pwm.l[k]);
    }
  }
  return { t0, t1, end, dacT: dt, dacV: dv, pwmT: Float64Array.from(et), pwmL: Uint8Array.from(el), pwmLevel0: level0 };
}

function sendFrame(force) {
  const wall = performance.now();
  if (!force && wall - lastFrame < kFrameMs) return;
  lastFrame = wall;
  takeSamples();
  const out = board.outputs();
  if (!out) return failed();
  const msg = { type: "frame", tick: board.now(), pace: pace.value, load: pace.load, running, fast, outputs: out };
  const transfer = [];
  const g = board.glass();
  if (!lastGlass || !sameBytes(lastGlass, g.rgba)) {
    lastGlass = g.rgba;
    const copy = g.rgba.slice();
    msg.glass = copy.buffer;
    transfer.push(copy.buffer);
  }
  msg.scope = scopeData(out);
  transfer.push(msg.scope.dacT.buffer, msg.scope.dacV.buffer, msg.scope.pwmT.buffer, msg.scope.pwmL.buffer);
  post(msg, transfer);
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

// The board's status after a call, told to the page when it is an error.
function failed() {
  if (board.status === 4) {
    stopped = true;
    post({ type: "stopped", message: board.message, tick: board.now() });
  } else if (board.status) {
    post({ type: "error", what: board.statusName, message: board.message });
  }
  return board.status;
}

function updatePace(wall) {
  if (!pace.wall) {
    pace.wall = wall;
    pace.tick = board.now();
    pace.busy = busyMs;
    return;
  }
  const span = wall - pace.wall;
  if (span < 500) return;
  pace.value = (board.now() - pace.tick) / TPS / (span / 1000);
  pace.load = (busyMs - pace.busy) / span;
  pace.wall = wall;
  pace.tick = board.now();
  pace.busy = busyMs;
}

// The run: one slice of work, then the next is scheduled.
const channel = new MessageChannel();
let scheduled = false;
channel.port1.onmessage = () => {
  scheduled = false;
  loop();
};
function schedule(delayMs) {
  if (scheduled) return;
  scheduled = true;
  if (delayMs > 0)
    setTimeout(() => {
      scheduled = false;
      loop();
    }, delayMs);
  else channel.port2.postMessage(0);
}

function loop() {
  if (!board || !running || stopped) return;
  const start = performance.now();
  if (fast) {
    // As fast as it goes: slices of a few milliseconds of virtual time for about 25 ms of wall time,
    // so that key edges and requests are served between them.
    do {
      if (board.runTo(board.now() + 0.002 * TPS)) return failed();
    } while (performance.now() - start < 25);
  } else {
    let target = anchorTick + ((start - anchorWall) / 1000) * TPS;
    if (target > board.now() + kMaxLag) {
      anchorTick = board.now();
      anchorWall = start;
      target = anchorTick + kMaxLag;
    }
    if (target > board.now() && board.runTo(Math.floor(target))) return failed();
  }
  const end = performance.now();
  busyMs += end - start;
  updatePace(end);
  sendFrame(false);
  schedule(fast ? 0 : 8);
}

function restartPace() {
  anchorWall = performance.now();
  anchorTick = board ? board.now() : 0;
  pace = { wall: 0, tick: 0, value: 0, busy: 0, load: 0 };
}

// A board with the image, powered on, with the steps run; the old one stays when the image is bad.
function start(bytes, name, steps, how) {
  const b = new SiggenBoard(mod, bytes, name);
  if (b.status) {
    const message = b.message;
    b.destroy();
    post({ type: "error", what: "image", message, name });
    return false;
  }
  if (board) board.destroy();
  board = b;
  imageName = name;
  imageBytes = bytes;
  stopped = false;
  edgesLog = [];
  bootSteps = "";
  bootEnd = 0;
  resetHistory();
  if (board.powerOn()) return failed();
  post({ type: "image", name, size: bytes.length });
  if (steps) {
    const status = board.runSteps(steps);
    if (status === 0) {
      bootSteps = steps;
      bootEnd = board.stepsEnd();
    }
    post({ type: "steps", steps, status, message: board.message, written: board.written() });
    if (status === 4) return failed();
  }
  if (how === "pause") running = false;
  if (how === "fast") fast = true;
  restartPace();
  sendFrame(true);
  schedule(0);
  return true;
}

function micros(ticks) {
  return (ticks / 48).toFixed(4).replace(/\.?0+$/, "") + "us";
}

// Steps that replay the session: the steps it started with, then every key edge at its tick, then
// the time up to now.
function replaySteps() {
  const parts = bootSteps ? [bootSteps.trim().replace(/;+$/, "")] : [];
  let at = bootEnd;
  for (const [tick, key, down] of edgesLog) {
    if (tick > at) parts.push("wait " + micros(tick - at));
    parts.push((down ? "down " : "up ") + SIGGEN_KEYS[key]);
    at = tick;
  }
  if (board.now() > at) parts.push("wait " + micros(board.now() - at));
  return parts.join("; ");
}

self.onmessage = async (e) => {
  const m = e.data;
  try {
    if (m.type === "init") {
      const wasm = await (await fetch("siggen.wasm")).arrayBuffer();
      mod = await createSiggen({ wasmBinary: wasm });
      const elf = new Uint8Array(await (await fetch("siggen.elf")).arrayBuffer());
      running = m.then !== "pause";
      fast = m.then === "fast";
      start(elf, "siggen.elf", m.steps || "", m.then);
      return;
    }
    if (!mod) return;
    switch (m.type) {
      case "load":
        start(new Uint8Array(m.bytes), m.name, "", running ? (fast ? "fast" : "run") : "pause");
        break;
      case "restart":
        if (imageBytes) start(imageBytes, imageName, "", running ? (fast ? "fast" : "run") : "pause");
        break;
      case "key":
        if (!board || stopped) break;
        if (board.key(m.key, m.down)) failed();
        else edgesLog.push([board.now(), m.key, m.down]);
        break;
      case "run":
        running = m.running;
        fast = m.fast;
        restartPace();
        if (board) sendFrame(true);
        schedule(0);
        break;
      case "snapshot": {
        const text = board && board.snapshot();
        if (text === null) failed();
        else post({ type: "snapshot", text, tick: board.now() });
        break;
      }
      case "csv": {
        const text = board && board.scopeCsv(m.t0, m.t1);
        if (text === null) failed();
        else post({ type: "csv", text, tick: board.now() });
        break;
      }
      case "file": {
        const bytes = board && board.file(m.name);
        if (bytes) post({ type: "file", name: m.name, bytes: bytes.buffer }, [bytes.buffer]);
        break;
      }
      case "share":
        if (board) post({ type: "share", steps: replaySteps(), tick: board.now() });
        break;
    }
  } catch (err) {
    post({ type: "error", what: "page", message: String(err && err.message ? err.message : err) });
  }
};
