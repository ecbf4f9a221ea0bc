// The page: the panel, the keys (mouse, touch and keyboard), the scope and the figures drawn from the
// worker's frames, the run controls, the downloads, a dropped image and the link that replays the
// session. The simulator itself runs in worker.js.
"use strict";

const $ = (id) => document.getElementById(id);
const worker = new Worker("worker.js");
const panel = $("panel");
const panelCtx = panel.getContext("2d");
const scopeCanvas = $("scope");
let last = null; // the latest frame
let running = true, fast = false;
let pendingFile = null;

// ---- the link's steps ---------------------------------------------------------------------------

function fragment() {
  const params = new URLSearchParams(location.hash.replace(/^#/, ""));
  return { steps: params.get("steps") || "", then: params.get("then") || "" };
}

// ---- messages -----------------------------------------------------------------------------------

function showMessage(text) {
  const m = $("message");
  m.textContent = text;
  m.hidden = !text;
}

function setState(text) {
  $("state").textContent = text;
}

function download(name, blob) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

function stamp(tick) {
  return (tick / 48e6).toFixed(3).replace(".", "_") + "s";
}

function fmt(v, digits, unit) {
  return v === null || v === undefined ? "–" : v.toFixed(digits) + unit;
}

function showFrame(f) {
  last = f;
  if (f.glass) panelCtx.putImageData(new ImageData(new Uint8ClampedArray(f.glass), 240, 240), 0, 0);
  const t = $("vtime");
  t.textContent = (f.tick / 48e6).toFixed(3) + " s";
  t.dataset.tick = String(f.tick);
  $("rtf").textContent = f.running && f.pace ? "x" + f.pace.toFixed(2) : "–";
  const o = f.outputs;
  $("dds-hz").textContent = fmt(o.dds.output_hz, 3, " Hz");
  $("dds-vpp").textContent = fmt(o.dds.vpp_volts, 3, " Vpp");
  $("dds-offset").textContent = (o.dds.offset_volts >= 0 ? "+" : "") + fmt(o.dds.offset_volts, 3, " V");
  $("dds-rate").textContent = fmt(o.dds.sample_rate_hz / 1000, 3, " kS/s");
  $("pwm-hz").textContent = fmt(o.pwm.frequency_hz, 3, " Hz");
  $("pwm-duty").textContent = fmt(o.pwm.duty_percent, 2, " %");
  drawScope(scopeCanvas, f.scope);
  if (o.fatal) setState("the firmware is in its fatal stop");
  else setState(f.running ? (f.fast ? "running as fast as it goes" : "running in real time") : "paused");
}

function showFiles(names) {
  const list = $("file-list");
  list.textContent = "";
  for (const name of names) {
    const a = document.createElement("a");
    a.href = "#";
    a.textContent = name;
    a.dataset.file = name;
    a.addEventListener("click", (e) => {
      e.preventDefault();
      pendingFile = name;
      worker.postMessage({ type: "file", name });
    });
    list.appendChild(a);
  }
  $("files").hidden = names.length === 0;
}

worker.onmessage = (e) => {
  const m = e.data;
  switch (m.type) {
    case "frame":
      showFrame(m);
      break;
    case "image":
      $("image-name").textContent = m.name;
      document.body.dataset.image = m.name;
      showMessage("");
      showFiles([]);
      break;
    case "steps":
      if (m.status) showMessage(`The link's steps did not run (${m.message})`);
      showFiles(m.written);
      break;
    case "error":
      if (m.what === "image") showMessage(`${m.name} cannot run: ${m.message}\nThe board goes on with the image it had.`);
      else showMessage(m.message);
      break;
    case "stopped":
      showMessage(`The simulator stopped the run at ${(m.tick / 48e6).toFixed(6)} s: ${m.message}\nRestart, or run another image.`);
      setState("stopped");
      break;
    case "snapshot":
      download(`snapshot-${stamp(m.tick)}.json`, new Blob([m.text], { type: "application/json" }));
      break;
    case "csv":
      download(`scope-${stamp(m.tick)}.csv`, new Blob([m.text], { type: "text/csv" }));
      break;
    case "file":
      if (m.name === pendingFile) download(m.name.replace(/.*\//, ""), new Blob([m.bytes]));
      break;
    case "share": {
      const url = new URL(location.href);
      url.hash = "steps=" + encodeURIComponent(m.steps);
      const field = $("share-url");
      field.value = url.href;
      field.select();
      if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(url.href).catch(() => {});
      break;
    }
  }
};

// ---- the panel at a whole number of device pixels per panel pixel ----------------------------------

function fitPanel() {
  const dpr = window.devicePixelRatio || 1;
  const room = Math.min(window.innerWidth - 60, 720);
  const perPixel = Math.max(1, Math.floor((Math.min(room, 480) * dpr) / 240));
  const css = (240 * perPixel) / dpr;
  panel.style.width = panel.style.height = css + "px";
  document.querySelector(".keys").style.width = css + 12 + "px";
  if (last) drawScope(scopeCanvas, last.scope);
}
window.addEventListener("resize", fitPanel);
fitPanel();

// ---- keys: each held by any number of sources (pointers, keyboard keys) ------------------------------

const holders = new Map(); // key -> Set of holders
const buttons = [...document.querySelectorAll(".key")];

function hold(key, who, down) {
  let set = holders.get(key);
  if (!set) holders.set(key, (set = new Set()));
  const was = set.size > 0;
  if (down) set.add(who);
  else set.delete(who);
  const now = set.size > 0;
  if (was !== now) {
    worker.postMessage({ type: "key", key, down: now });
    for (const b of buttons) if (Number(b.dataset.key) === key) b.classList.toggle("down", now);
  }
}

for (const b of buttons) {
  const key = Number(b.dataset.key);
  b.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    b.setPointerCapture(e.pointerId);
    hold(key, "pointer" + e.pointerId, true);
    e.preventDefault();
  });
  const release = (e) => hold(key, "pointer" + e.pointerId, false);
  b.addEventListener("pointerup", release);
  b.addEventListener("pointercancel", release);
  b.addEventListener("lostpointercapture", release);
  b.addEventListener("contextmenu", (e) => e.preventDefault()); // a long touch is a hold, not a menu
  // Space or Enter on a focused button hold it too.
  b.addEventListener("keydown", (e) => {
    if ((e.key === " " || e.key === "Enter") && !e.repeat) {
      hold(key, "focus", true);
      e.preventDefault();
      e.stopPropagation();
    }
  });
  b.addEventListener("keyup", (e) => {
    if (e.key === " " || e.key === "Enter") {
      hold(key, "focus", false);
      e.preventDefault();
      e.stopPropagation();
    }
  });
}

const keyOf = new Map();
for (const b of buttons) for (const k of b.dataset.keys.split(" ")) keyOf.set(k, Number(b.dataset.key));

window.addEventListener("keydown", (e) => {
  if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
  const key = keyOf.get(e.key);
  if (key === undefined) return;
  e.preventDefault();
  if (!e.repeat) hold(key, "kbd:" + e.code, true);
});
window.addEventListener("keyup", (e) => {
  const key = keyOf.get(e.key);
  if (key !== undefined) hold(key, "kbd:" + e.code, false);
  else for (const [k, set] of holders) if (set.has("kbd:" + e.code)) hold(k, "kbd:" + e.code, false);
});
window.addEventListener("blur", () => {
  for (const [k, set] of holders) for (const who of [...set]) if (!who.startsWith("pointer")) hold(k, who, false);
});

// ---- run controls -------------------------------------------------------------------------------

function sendRun() {
  worker.postMessage({ type: "run", running, fast });
  const b = $("run");
  b.textContent = running ? "Pause" : "Run";
  b.setAttribute("aria-pressed", String(running));
}
$("run").addEventListener("click", () => {
  running = !running;
  sendRun();
});
for (const r of document.querySelectorAll('input[name="pace"]'))
  r.addEventListener("change", () => {
    fast = document.querySelector('input[name="pace"]:checked').value === "fast";
    sendRun();
  });
$("restart").addEventListener("click", () => worker.postMessage({ type: "restart" }));

// ---- downloads and the link ------------------------------------------------------------------------

$("dl-png").addEventListener("click", () => {
  const scale = Math.max(1, Math.round(panel.getBoundingClientRect().width / 240));
  const c = document.createElement("canvas");
  c.width = c.height = 240 * scale;
  const g = c.getContext("2d");
  g.imageSmoothingEnabled = false;
  g.drawImage(panel, 0, 0, c.width, c.height);
  const tick = last ? last.tick : 0;
  c.toBlob((blob) => download(`screenshot-${stamp(tick)}.png`, blob), "image/png");
});
$("dl-json").addEventListener("click", () => worker.postMessage({ type: "snapshot" }));
$("dl-csv").addEventListener("click", () => {
  if (last) worker.postMessage({ type: "csv", t0: last.scope.t0, t1: last.scope.t1 });
});
$("share").addEventListener("click", () => worker.postMessage({ type: "share" }));

// ---- another image: a file chosen or dropped -----------------------------------------------------------

function runImage(file) {
  file.arrayBuffer().then((bytes) => worker.postMessage({ type: "load", bytes, name: file.name }, [bytes]));
}
$("elf-file").addEventListener("change", (e) => {
  if (e.target.files.length) runImage(e.target.files[0]);
  e.target.value = "";
});
let dragDepth = 0;
window.addEventListener("dragenter", (e) => {
  if (![...e.dataTransfer.types].includes("Files")) return;
  ++dragDepth;
  $("drop").hidden = false;
  e.preventDefault();
});
window.addEventListener("dragleave", () => {
  if (dragDepth > 0 && --dragDepth === 0) $("drop").hidden = true;
});
window.addEventListener("dragover", (e) => e.preventDefault());
window.addEventListener("drop", (e) => {
  e.preventDefault();
  dragDepth = 0;
  $("drop").hidden = true;
  if (e.dataTransfer.files.length) runImage(e.dataTransfer.files[0]);
});

// ---- start ----------------------------------------------------------------------------------------

{
  const f = fragment();
  running = f.then !== "pause";
  fast = f.then === "fast";
  if (fast) document.querySelector('input[name="pace"][value="fast"]').checked = true;
  $("run").textContent = running ? "Pause" : "Run";
  worker.postMessage({ type: "init", steps: f.steps, then: f.then });
}
