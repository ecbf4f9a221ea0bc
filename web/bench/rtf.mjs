// The browser build's speed: the real-time factor (virtual seconds per wall second) of the chip image
// on our core with the DDS at its power-on setting (1 kHz sine, the DAC at 100 kS/s), in headless
// Chromium against native siggen-emu, on this machine in one session. Prints figures; asserts nothing.
//
//   node web/bench/rtf.mjs [virtual seconds]        (after: cmake --build --preset web and host-release)
//
// - native: siggen-emu --stats (build/host-release, or SIGGEN_EMU), the run in its 50 ms slices
// - wasm in Chromium: the module alone in a worker, the same steps from power-on (the step runner's
//   50 ms slices)
// - the page: its worker as fast as it goes, drawing the panel and the scope (the pace it shows)
// - wasm in node, for reference
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { gzipSync } from "node:zlib";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serve } from "../serve.mjs";
import { chromiumOptions } from "../tests/common.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const SITE = process.env.SIGGEN_SITE || join(root, "build/web/site");
const EMU = process.env.SIGGEN_EMU || join(root, "build/host-release/app/siggen-emu");
const VIRTUAL = Number(process.argv[2] || 20);
const RUNS = 3;
const TPS = 48e6;

for (const [what, path] of [["the site", join(SITE, "siggen.wasm")], ["siggen-emu", EMU]])
  if (!existsSync(path)) throw new Error(`no ${what} at ${path}: build the web and host-release presets first`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Native: siggen-emu's own figure.
function native() {
  const out = execFileSync(EMU, ["--stats", "--elf", join(SITE, "siggen.elf"), "--out", "/tmp", "--do", `wait ${VIRTUAL}s`], {
    encoding: "utf8",
  });
  const m = /real-time factor ([0-9.]+); (\d+) instructions/.exec(out);
  return { rtf: Number(m[1]), instructions: Number(m[2]) };
}

// The module alone in a worker of a page: power-on, then VIRTUAL seconds in 50 ms slices.
async function chromiumModule(page, url) {
  return page.evaluate(
    async ([base, seconds]) => {
      const src = `importScripts(${JSON.stringify(base + "siggen.js")}, ${JSON.stringify(base + "board.js")});
        onmessage = async () => {
          const wasm = await (await fetch(${JSON.stringify(base + "siggen.wasm")})).arrayBuffer();
          const elf = new Uint8Array(await (await fetch(${JSON.stringify(base + "siggen.elf")})).arrayBuffer());
          const mod = await createSiggen({ wasmBinary: wasm });
          const b = new SiggenBoard(mod, elf, "siggen.elf");
          b.powerOn();
          const t0 = performance.now();
          b.runSteps("wait ${seconds}s"); // siggen-emu's run: the same steps, in its 50 ms slices
          const wall = (performance.now() - t0) / 1000;
          const out = b.outputs();
          postMessage({ wall, virt: b.now() / 48e6, instructions: b.instructions(), rate: out.dds.sample_rate_hz });
        };`;
      const w = new Worker(URL.createObjectURL(new Blob([src], { type: "text/javascript" })));
      const r = await new Promise((ok) => {
        w.onmessage = (e) => ok(e.data);
        w.postMessage(0);
      });
      w.terminate();
      return r;
    },
    [url, VIRTUAL],
  );
}

// The page as fast as it goes: the pace it shows, over its last half-second windows after a warm-up.
async function chromiumPage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url + "#then=fast");
  await page.waitForFunction(() => Number(document.getElementById("vtime").dataset.tick) > 2 * 48e6);
  const t0 = Date.now(), v0 = Number(await page.getAttribute("#vtime", "data-tick"));
  await page.waitForTimeout(Math.max(3000, (VIRTUAL / 12) * 1000));
  const t1 = Date.now(), v1 = Number(await page.getAttribute("#vtime", "data-tick"));
  await page.close();
  return (v1 - v0) / TPS / ((t1 - t0) / 1000);
}

async function nodeModule() {
  const require = createRequire(import.meta.url);
  const createSiggen = require(join(SITE, "siggen.js"));
  const { SiggenBoard } = require(join(SITE, "board.js"));
  const mod = await createSiggen({ wasmBinary: readFileSync(join(SITE, "siggen.wasm")) });
  const b = new SiggenBoard(mod, readFileSync(join(SITE, "siggen.elf")), "siggen.elf");
  b.powerOn();
  const t0 = performance.now();
  b.runSteps(`wait ${VIRTUAL}s`);
  const wall = (performance.now() - t0) / 1000;
  const r = { rtf: b.now() / TPS / wall, instructions: b.instructions() };
  b.destroy();
  return r;
}

const server = await serve(SITE, 0);
const browser = await chromium.launch(chromiumOptions());
try {
  const page = await browser.newPage();
  await page.goto(server.url);
  const nat = [], wasm = [], pageRtf = [], nodeRtf = [];
  let instructions = {}, rate = 0;
  for (let i = 0; i < RUNS; ++i) {
    const n = native();
    nat.push(n.rtf);
    const w = await chromiumModule(page, server.url);
    wasm.push(w.virt / w.wall);
    rate = w.rate;
    const o = await nodeModule();
    nodeRtf.push(o.rtf);
    instructions = { native: n.instructions, chromium: w.instructions, node: o.instructions };
  }
  for (let i = 0; i < RUNS; ++i) pageRtf.push(await chromiumPage(browser, server.url));
  const version = browser.version();
  const wasmBytes = statSync(join(SITE, "siggen.wasm")).size;
  const gz = gzipSync(readFileSync(join(SITE, "siggen.wasm")), { level: 9 }).length;
  const glue = gzipSync(readFileSync(join(SITE, "siggen.js")), { level: 9 }).length;
  const fmt = (xs) => `${median(xs).toFixed(2)}x (runs: ${xs.map((x) => x.toFixed(2)).join(", ")})`;
  console.log(`real-time factor, ${VIRTUAL} s of virtual time from power-on, DDS 1 kHz sine with the DAC at ${(rate / 1000).toFixed(0)} kS/s, median of ${RUNS}:`);
  console.log("  native siggen-emu (host-release)".padEnd(46) + fmt(nat));
  console.log(`  wasm32 in headless Chromium ${version}`.padEnd(46) + fmt(wasm));
  console.log("  the page, as fast as it goes".padEnd(46) + fmt(pageRtf));
  console.log(`  wasm32 in node ${process.versions.node}`.padEnd(46) + fmt(nodeRtf));
  console.log("  Chromium / native".padEnd(46) + (median(wasm) / median(nat)).toFixed(2));
  console.log(`guest instructions: native ${instructions.native}, Chromium ${instructions.chromium}, node ${instructions.node}` +
    (instructions.native === instructions.chromium && instructions.native === instructions.node ? " (the same)" : " (DIFFER)"));
  console.log(`siggen.wasm ${(wasmBytes / 1024).toFixed(0)} KiB, ${(gz / 1024).toFixed(0)} KiB gzipped; siggen.js ${(glue / 1024).toFixed(0)} KiB gzipped`);
} finally {
  await browser.close();
  await server.close();
}
