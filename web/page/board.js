// One board of the wasm module (app/embed/siggen.h) for JavaScript: the page's worker loads it with
// importScripts, node with require. Every method that can fail sets status and message and returns
// the status (0: fine); see the header for what each call does.
"use strict";

const SIGGEN_STATUS = ["ok", "bad image", "bad steps", "write failed", "stopped", "misuse"];
const SIGGEN_KEYS = ["MENU1", "MENU2", "R", "EN", "L"];

// The C functions as JavaScript ones, once per module.
function siggenApi(mod) {
  if (mod.siggenApi) return mod.siggenApi;
  const c = (name, ret, args) => mod.cwrap("siggen_" + name, ret, args);
  const b = ["number"];
  const api = {
    create: c("create", "number", ["number", "number", "string", "number"]),
    destroy: c("destroy", null, b),
    status: c("status", "number", b),
    message: c("message", "string", b),
    ticksPerSecond: c("ticks_per_second", "number", []),
    powerOn: c("power_on", "number", b),
    runTo: c("run_to", "number", ["number", "number"]),
    now: c("now", "number", b),
    key: c("key", "number", ["number", "number", "number"]),
    fatalStop: c("fatal_stop", "number", b),
    instructions: c("instructions", "number", b),
    glassRgba: c("glass_rgba", "number", b),
    glassWidth: c("glass_width", "number", []),
    glassHeight: c("glass_height", "number", []),
    takeSamples: c("take_samples", "number", ["number", "number", "number"]),
    dacCount: c("dac_count", "number", b),
    dacTicks: c("dac_ticks", "number", b),
    dacCodes: c("dac_codes", "number", b),
    dacVolts: c("dac_volts", "number", b),
    dacDropped: c("dac_dropped", "number", b),
    pwmCount: c("pwm_count", "number", b),
    pwmTicks: c("pwm_ticks", "number", b),
    pwmLevels: c("pwm_levels", "number", b),
    pwmDropped: c("pwm_dropped", "number", b),
    pwmLevelBefore: c("pwm_level_before", "number", b),
    outputsJson: c("outputs_json", "string", b),
    snapshotJson: c("snapshot_json", "string", b),
    scopeCsv: c("scope_csv", "string", ["number", "number", "number"]),
    runSteps: c("run_steps", "number", ["number", "string", "number"]),
    stepsEnd: c("steps_end", "number", b),
    writtenJson: c("written_json", "string", b),
    file: c("file", "number", ["number", "string"]),
    fileSize: c("file_size", "number", b),
  };
  mod.siggenApi = api;
  return api;
}

class SiggenBoard {
  // A board with the image `bytes` (a Uint8Array; `name` names it in messages), not yet powered.
  // A bad image gives a board whose status is 1 and whose message says why.
  constructor(mod, bytes, name) {
    this.mod = mod;
    this.api = siggenApi(mod);
    this.ticksPerSecond = this.api.ticksPerSecond();
    const at = mod._malloc(Math.max(bytes.length, 1));
    mod.HEAPU8.set(bytes, at);
    this.handle = this.api.create(at, bytes.length, name, 0);
    mod._free(at);
    if (!this.handle) throw new Error("siggen_create: out of memory");
    this._result(this.api.status(this.handle));
  }

  destroy() {
    if (this.handle) this.api.destroy(this.handle);
    this.handle = 0;
  }

  _result(status) {
    this.status = status;
    this.message = status ? this.api.message(this.handle) : "";
    return status;
  }

  get statusName() {
    return SIGGEN_STATUS[this.status] || String(this.status);
  }

  powerOn() {
    return this._result(this.api.powerOn(this.handle));
  }
  runTo(tick) {
    return this._result(this.api.runTo(this.handle, tick));
  }
  now() {
    return this.api.now(this.handle);
  }
  // key: 0 to 4 (MENU1, MENU2, R, EN, L) or its name.
  key(key, down) {
    const k = typeof key === "number" ? key : SIGGEN_KEYS.indexOf(key);
    return this._result(this.api.key(this.handle, k, down ? 1 : 0));
  }
  fatalStop() {
    return this.api.fatalStop(this.handle) !== 0;
  }
  instructions() {
    return this.api.instructions(this.handle);
  }

  // The glass as a new Uint8ClampedArray of RGBA pixels (width x height).
  glass() {
    const at = this.api.glassRgba(this.handle);
    this._result(this.api.status(this.handle));
    const w = this.api.glassWidth(), h = this.api.glassHeight();
    const out = new Uint8ClampedArray(w * h * 4);
    if (at) out.set(this.mod.HEAPU8.subarray(at, at + out.length));
    return { width: w, height: h, rgba: out };
  }

  // The outputs since the last take: {dacTicks, dacCodes, dacVolts (Float64Array, Uint16Array,
  // Float32Array), dacDropped, pwmTicks (Float64Array), pwmLevels (Uint8Array), pwmDropped,
  // pwmBefore (the level before the first edge: 0 or 1)}, copied out.
  takeSamples(maxDac, maxEdges) {
    const a = this.api, h = this.handle, m = this.mod;
    a.takeSamples(h, maxDac, maxEdges);
    this._result(a.status(h));
    const n = a.dacCount(h), e = a.pwmCount(h);
    const f64 = (at, count) => new Float64Array(m.HEAPF64.buffer, at, count).slice();
    return {
      dacTicks: n ? f64(a.dacTicks(h), n) : new Float64Array(0),
      dacCodes: n ? new Uint16Array(m.HEAPU16.buffer, a.dacCodes(h), n).slice() : new Uint16Array(0),
      dacVolts: n ? new Float32Array(m.HEAPF32.buffer, a.dacVolts(h), n).slice() : new Float32Array(0),
      dacDropped: a.dacDropped(h),
      pwmTicks: e ? f64(a.pwmTicks(h), e) : new Float64Array(0),
      pwmLevels: e ? m.HEAPU8.slice(a.pwmLevels(h), a.pwmLevels(h) + e) : new Uint8Array(0),
      pwmDropped: a.pwmDropped(h),
      pwmBefore: a.pwmLevelBefore(h),
    };
  }

  // The measured outputs and settings (parsed), or null after an error.
  outputs() {
    const text = this.api.outputsJson(this.handle);
    return this._result(this.api.status(this.handle)) ? null : JSON.parse(text);
  }
  // The snapshot's text, as siggen-emu's snapshot step writes it; null after an error.
  snapshot() {
    const text = this.api.snapshotJson(this.handle);
    return this._result(this.api.status(this.handle)) ? null : text;
  }
  scopeCsv(t0, t1) {
    const text = this.api.scopeCsv(this.handle, t0, t1);
    return this._result(this.api.status(this.handle)) ? null : text;
  }

  // Steps of the step language, ';' between them (or one a line with semicolons false).
  runSteps(text, semicolons = true) {
    return this._result(this.api.runSteps(this.handle, text, semicolons ? 1 : 0));
  }
  // Where the last steps ended on their own clock (where a step after them would start).
  stepsEnd() {
    return this.api.stepsEnd(this.handle);
  }
  written() {
    return JSON.parse(this.api.writtenJson(this.handle));
  }
  // A file the steps wrote, as a new Uint8Array; null if there is none of that name.
  file(name) {
    const at = this.api.file(this.handle, name);
    if (!at) return null;
    const n = this.api.fileSize(this.handle);
    return this.mod.HEAPU8.slice(at, at + n);
  }
}

if (typeof module === "object" && module.exports) module.exports = { SiggenBoard, SIGGEN_KEYS, SIGGEN_STATUS };
