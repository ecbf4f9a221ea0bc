// What the browser build's tests share: where the site and siggen-emu are, the wasm module in node,
// siggen-emu runs, PNG pictures and Chromium.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { PNG } from "pngjs";

const require = createRequire(import.meta.url);

// The site (build/web/site) and a native siggen-emu, as ctest passes them.
export const SITE = process.env.SIGGEN_SITE;
export const EMU = process.env.SIGGEN_EMU;
export const ELF = SITE && join(SITE, "siggen.elf");

export function checkSetting() {
  if (!SITE || !existsSync(join(SITE, "siggen.wasm"))) throw new Error(`SIGGEN_SITE: no built site at ${SITE}`);
  if (!EMU || !existsSync(EMU))
    throw new Error(`SIGGEN_EMU: no siggen-emu at ${EMU} (build the host preset first: cmake --build --preset host)`);
}

// The page's module in node, handed its wasm bytes.
export async function loadModule() {
  const createSiggen = require(join(SITE, "siggen.js"));
  const { SiggenBoard } = require(join(SITE, "board.js"));
  const mod = await createSiggen({ wasmBinary: readFileSync(join(SITE, "siggen.wasm")) });
  return { mod, SiggenBoard };
}

export function tempDir(tag) {
  return mkdtempSync(join(tmpdir(), `siggen-web-${tag}-`));
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// siggen-emu's run of `steps` into `out`, on the site's chip image (the page's very bytes): what it
// printed (with --stats: the instruction count).
export function runEmu(steps, out, extra = []) {
  const text = execFileSync(EMU, ["--stats", "--elf", ELF, "--out", out, "--do", steps, ...extra], { encoding: "utf8" });
  const m = /(\d+) instructions \(/.exec(text);
  return { text, instructions: m ? Number(m[1]) : NaN };
}

// A PNG's pixels as RGBA.
export function readPng(path) {
  const png = PNG.sync.read(readFileSync(path));
  return { width: png.width, height: png.height, rgba: png.data };
}

// Pixels of two RGBA pictures of one size that differ.
export function differingPixels(a, b) {
  if (a.length !== b.length) return Infinity;
  let n = 0;
  for (let i = 0; i < a.length; i += 4)
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2] || a[i + 3] !== b[i + 3]) ++n;
  return n;
}

// Debian's Chromium, or the one CHROMIUM names, or the first chromium on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter))
    for (const name of ["chromium", "chromium-browser"]) if (dir && existsSync(join(dir, name))) return join(dir, name);
  throw new Error("no chromium on PATH (Debian's chromium package; scripts/setup installs it), nor CHROMIUM set");
}

// Launch options for headless Chromium on a machine without a network: no background connections.
export function chromiumOptions() {
  return {
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  };
}

// A 32-bit ARM ELF executable of one segment at the start of flash: SP, the reset vector, and Thumb
// halfwords from 0x100 (where the reset vector points).
export function bareImage(code) {
  const seg = new Uint8Array(0x100 + 2 * code.length);
  const sv = new DataView(seg.buffer);
  sv.setUint32(0, 0x20004000, true);
  sv.setUint32(4, 0x08000101, true);
  code.forEach((h, i) => sv.setUint16(0x100 + 2 * i, h, true));
  const f = new Uint8Array(84 + seg.length);
  const v = new DataView(f.buffer);
  f.set([0x7f, 0x45, 0x4c, 0x46, 1, 1, 1]);
  v.setUint16(16, 2, true); // executable
  v.setUint16(18, 40, true); // ARM
  v.setUint32(20, 1, true);
  v.setUint32(24, 0x08000101, true);
  v.setUint32(28, 52, true); // the program header
  v.setUint16(40, 52, true);
  v.setUint16(42, 32, true);
  v.setUint16(44, 1, true);
  v.setUint32(52, 1, true); // PT_LOAD
  v.setUint32(56, 84, true);
  v.setUint32(60, 0x08000000, true);
  v.setUint32(64, 0x08000000, true);
  v.setUint32(68, seg.length, true);
  v.setUint32(72, seg.length, true);
  v.setUint32(76, 5, true);
  f.set(seg, 84);
  return f;
}

// ldr r0, [pc, #4]; strh r1, [r0]; b .; (pad); .word 0x40021000 (RCC): a halfword write of a
// peripheral register, which the board does not model.
export const HALFWORD_WRITE = [0x4801, 0x8001, 0xe7fe, 0xbf00, 0x1000, 0x4002];

// The file offset of the initial value of a variable of a 32-bit ELF (a symbol in .data): where to
// patch the image to start it with another value.
export function dataOffsetOf(elf, name) {
  const v = new DataView(elf.buffer, elf.byteOffset, elf.byteLength);
  const shoff = v.getUint32(32, true), shentsize = v.getUint16(46, true), shnum = v.getUint16(48, true);
  const shstrndx = v.getUint16(50, true);
  const sec = (i) => {
    const o = shoff + i * shentsize;
    return { name: v.getUint32(o, true), type: v.getUint32(o + 4, true), addr: v.getUint32(o + 12, true),
             offset: v.getUint32(o + 16, true), size: v.getUint32(o + 20, true), link: v.getUint32(o + 24, true) };
  };
  const str = (s, at) => {
    let end = s.offset + at;
    while (elf[end]) ++end;
    return Buffer.from(elf.subarray(s.offset + at, end)).toString("latin1");
  };
  const names = sec(shstrndx);
  let data = null, symtab = null;
  for (let i = 0; i < shnum; ++i) {
    const s = sec(i);
    if (str(names, s.name) === ".data") data = s;
    if (s.type === 2) symtab = s; // SHT_SYMTAB
  }
  if (!data || !symtab) throw new Error("the image has no .data or no symbol table");
  const strtab = sec(symtab.link);
  for (let o = symtab.offset; o < symtab.offset + symtab.size; o += 16)
    if (str(strtab, v.getUint32(o, true)) === name) {
      const value = v.getUint32(o + 4, true);
      if (value < data.addr || value >= data.addr + data.size) throw new Error(`${name} is not in .data`);
      return data.offset + (value - data.addr);
    }
  throw new Error(`no symbol ${name}`);
}
