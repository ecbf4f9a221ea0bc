// The page's wasm module in node against siggen-emu natively, for the same steps: the same snapshot
// bytes, capture files, glass pixels and guest instruction count.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { before, test } from "node:test";
import {
  bareImage, checkSetting, differingPixels, loadModule, readPng, removeDir, runEmu, tempDir, ELF, HALFWORD_WRITE,
} from "./common.mjs";

const SCRIPTS = [
  ["boot", "wait 1500ms"],
  ["square wave, frequency held up", "wait 1s; press R; wait 300ms; press MENU2; wait 200ms; press R 1200ms; wait 300ms"],
  ["PWM duty held down, captures",
   "wait 1s; press MENU1; wait 300ms; press MENU2; wait 200ms; press L 1500ms; wait 400ms; " +
     "capture 20ms out.vcd; capture 10ms out.csv"],
  ["triangle, amplitude and offset", "wait 800ms; press R; press R; press R; wait 200ms; press MENU2; press MENU2; " +
     "press R 1500ms; press MENU2; press L 600ms; wait 300ms; capture 5ms tri.csv"],
];

let mod, SiggenBoard;
before(async () => {
  checkSetting();
  ({ mod, SiggenBoard } = await loadModule());
});

for (const [name, steps] of SCRIPTS)
  test(`wasm32 gives what siggen-emu gives: ${name}`, () => {
    const dir = tempDir("parity");
    const emu = runEmu(`${steps}; snapshot s.json; screenshot g.png`, join(dir, "emu"));
    const board = new SiggenBoard(mod, readFileSync(ELF), "siggen.elf");
    assert.equal(board.status, 0, board.message);
    assert.equal(board.powerOn(), 0, board.message);
    assert.equal(board.runSteps(`${steps}; snapshot s.json`), 0, board.message);
    assert.equal(board.instructions(), emu.instructions, "guest instructions");
    const snapshot = readFileSync(join(dir, "emu", "s.json"));
    assert.ok(Buffer.from(board.file("s.json")).equals(snapshot), "the snapshot's bytes");
    assert.equal(board.snapshot(), snapshot.toString("utf8"));
    for (const file of board.written().filter((f) => f !== "s.json"))
      assert.ok(Buffer.from(board.file(file)).equals(readFileSync(join(dir, "emu", file))), `${file}'s bytes`);
    const shot = readPng(join(dir, "emu", "g.png"));
    const glass = board.glass();
    assert.equal(glass.width, shot.width);
    assert.equal(glass.height, shot.height);
    assert.equal(differingPixels(glass.rgba, shot.rgba), 0, "pixels of the glass that differ");
    board.destroy();
    removeDir(dir);
  });

test("wasm32: a bad image, refused steps and a stop of the simulator are statuses; a new board runs", () => {
  const bad = new SiggenBoard(mod, new Uint8Array([0x7f, 0x45, 0x4c, 0x46, 9, 9]), "junk.elf");
  assert.equal(bad.status, 1);
  assert.match(bad.message, /^junk\.elf: /);
  bad.destroy();

  const stops = new SiggenBoard(mod, bareImage(HALFWORD_WRITE), "halfword.elf");
  assert.equal(stops.status, 0, stops.message);
  assert.equal(stops.powerOn(), 0);
  assert.equal(stops.runTo(0.01 * 48e6), 4);
  assert.match(stops.message, /RCC at 0x40021000 \(offset 0x000\): CR: 16-bit write is not modelled .*\(at [0-9.]+ s virtual\)/);
  assert.equal(stops.runTo(0.02 * 48e6), 4);
  stops.destroy();

  const board = new SiggenBoard(mod, readFileSync(ELF), "siggen.elf");
  board.powerOn();
  assert.equal(board.runSteps("wait 100ms; screenshot x.png"), 2);
  assert.match(board.message, /^step 2: x\.png: this build writes no PNG files/);
  assert.equal(board.runSteps("wait 100ms; capture 5ms x.png"), 2);
  assert.equal(board.now(), 0);
  assert.equal(board.runTo(1.5 * 48e6), 0, board.message);
  assert.ok(board.snapshot().includes("DDS"));
  board.destroy();
});
