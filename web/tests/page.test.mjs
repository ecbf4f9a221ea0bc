// The page in headless Chromium (Debian's, driven by playwright-core), served from the loopback address,
// used as a person would: it boots to the DDS screen with the glass siggen-emu shows at the same virtual
// time; a click, a keyboard key and a long touch work the instrument; a dropped image runs; a link's
// steps give siggen-emu's snapshot; a bad image is refused with its message and the page goes on; and
// nothing is fetched from elsewhere, with no error on the console.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { serve } from "../serve.mjs";
import {
  checkSetting, chromiumOptions, dataOffsetOf, differingPixels, readPng, removeDir, runEmu, tempDir, ELF, SITE,
} from "./common.mjs";

const TPS = 48e6;
let server, browser, work;
const problems = []; // console errors, page errors and requests that left the server

before(async () => {
  checkSetting();
  server = await serve(SITE, 0);
  browser = await chromium.launch(chromiumOptions());
  work = tempDir("page");
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
  if (work) removeDir(work);
});

async function openPage(fragment = "", options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true, ...options });
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(server.url) && !url.startsWith("blob:") && !url.startsWith("data:"))
      problems.push(`fetched from elsewhere: ${url}`);
  });
  await page.goto(server.url + fragment);
  return page;
}

const tickOf = async (page) => Number(await page.getAttribute("#vtime", "data-tick"));

async function untilVirtual(page, seconds) {
  await page.waitForFunction((t) => Number(document.getElementById("vtime").dataset.tick) >= t, seconds * TPS, {
    timeout: 60000,
  });
}

async function pause(page) {
  await page.click("#run");
  await page.waitForFunction(() => document.getElementById("state").textContent === "paused");
  // The frame that said so is the last: the board stands still.
  return tickOf(page);
}

// The panel canvas's pixels (RGBA).
async function glassOf(page) {
  const b64 = await page.evaluate(() => {
    const d = document.getElementById("panel").getContext("2d").getImageData(0, 0, 240, 240).data;
    let s = "";
    for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode(...d.subarray(i, i + 8192));
    return btoa(s);
  });
  return Buffer.from(b64, "base64");
}

async function downloaded(page, click) {
  const [d] = await Promise.all([page.waitForEvent("download"), click()]);
  return readFileSync(await d.path());
}

const snapshotOf = async (page) => JSON.parse(await downloaded(page, () => page.click("#dl-json")));
const rowText = (snapshot, y) => snapshot.panel.rows.filter((r) => r.y === y).map((r) => r.text).join("");
const micros = (ticks) => (ticks / 48).toFixed(4) + "us";

// A keyboard key held for `ms`, as a person presses it.
async function tap(page, key, ms = 120) {
  await page.keyboard.down(key);
  await page.waitForTimeout(ms);
  await page.keyboard.up(key);
}

// Drops a file with these bytes onto the page, as a file manager would.
async function drop(page, bytes, name) {
  const data = await page.evaluateHandle(
    ([b64, fileName]) => {
      const bin = atob(b64);
      const a = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; ++i) a[i] = bin.charCodeAt(i);
      const dt = new DataTransfer();
      dt.items.add(new File([a], fileName));
      return dt;
    },
    [Buffer.from(bytes).toString("base64"), name],
  );
  await page.dispatchEvent("body", "dragenter", { dataTransfer: data });
  await page.dispatchEvent("body", "drop", { dataTransfer: data });
}

test("boots to the DDS screen with the glass and snapshot of siggen-emu at the same virtual time", async () => {
  const page = await openPage();
  await untilVirtual(page, 1.5);
  const tick = await pause(page);
  const glass = await glassOf(page);
  const snapshot = await downloaded(page, () => page.click("#dl-json"));
  const dir = join(work, "boot");
  runEmu(`wait ${micros(tick)}; screenshot g.png; snapshot s.json`, dir);
  const shot = readPng(join(dir, "g.png"));
  assert.equal(differingPixels(glass, shot.rgba), 0, `glass pixels that differ at tick ${tick}`);
  assert.equal(snapshot.toString(), readFileSync(join(dir, "s.json"), "utf8"));
  assert.equal(rowText(JSON.parse(snapshot), 10), "DDS函数发生器");
  await page.context().close();
});

test("a click on R gives the square wave on the panel and on the scope", async () => {
  const page = await openPage();
  await untilVirtual(page, 1.2);
  const box = await page.locator('.key[data-key="2"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.waitForTimeout(120);
  await page.mouse.up();
  const pressed = await tickOf(page);
  await untilVirtual(page, pressed / TPS + 0.6);
  const s = await snapshotOf(page);
  assert.equal(s.settings.Wave_type, 1);
  assert.equal(rowText(s, 50), "波形  : 方波  ");
  // The scope's samples: two levels, a period of 1 ms, half of it at each.
  const csv = (await downloaded(page, () => page.click("#dl-csv"))).toString().trim().split("\n");
  assert.equal(csv[0], "time_s,dac_code,socket_volts,pwm_level");
  const codes = csv.slice(1).map((row) => Number(row.split(",")[1]));
  const levels = [...new Set(codes)].sort((a, b) => a - b);
  assert.equal(levels.length, 2, `levels ${levels}`);
  const high = codes.filter((c) => c === levels[0]).length;
  assert.ok(codes.length >= 200 && Math.abs(high / codes.length - 0.5) < 0.1, `${high} of ${codes.length} high`);
  assert.match(await page.textContent("#dds-hz"), /^1000\.000 Hz$/);
  assert.match(await page.textContent("#dds-vpp"), /^1\.0\d\d Vpp$/);
  await page.context().close();
});

test("a keyboard key changes the screen, and a long touch repeats as on the board", async () => {
  const page = await openPage("", { hasTouch: true });
  await untilVirtual(page, 1.2);
  await tap(page, "1"); // MENU1
  await page.waitForTimeout(400);
  await tap(page, "n"); // MENU2: the duty field
  await page.waitForTimeout(400);
  let s = await snapshotOf(page);
  assert.equal(s.settings.mune_1, 1);
  assert.equal(rowText(s, 10), "PWM方波发生器");
  assert.equal(s.settings.duty, 50);
  // A touch held on R for 1.6 s: one step, then after a second one every 20 ms.
  const box = await page.locator('.key[data-key="2"]').boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [point] });
  await page.waitForTimeout(1600);
  assert.equal(await page.getAttribute('.key[data-key="2"]', "class"), "key down");
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await page.waitForTimeout(300);
  s = await snapshotOf(page);
  assert.ok(s.settings.duty >= 60 && s.settings.duty <= 99, `duty ${s.settings.duty} after the hold`);
  assert.equal(await page.getAttribute('.key[data-key="2"]', "class"), "key");
  await page.context().close();
});

test("a dropped image runs, and a bad one shows its message while the page goes on", async () => {
  // The chip image with another initial frequency: 2500 Hz.
  const elf = new Uint8Array(readFileSync(ELF));
  new DataView(elf.buffer).setUint32(dataOffsetOf(elf, "frequency1"), 2500, true);
  const page = await openPage();
  await untilVirtual(page, 0.5);
  await drop(page, elf, "mine.elf");
  await page.waitForFunction(() => document.body.dataset.image === "mine.elf");
  await untilVirtual(page, 1.5);
  const s = await snapshotOf(page);
  assert.equal(s.settings.frequency1, 2500);
  assert.equal(rowText(s, 90), "频率  : 2500Hz");

  await drop(page, new TextEncoder().encode("not an image"), "broken.elf");
  await page.waitForSelector("#message:not([hidden])");
  assert.match(await page.textContent("#message"), /^broken\.elf cannot run: broken\.elf: /);
  assert.equal(await page.textContent("#image-name"), "mine.elf");
  const before = await tickOf(page);
  await untilVirtual(page, before / TPS + 0.3); // time goes on
  await tap(page, "m");
  await page.waitForTimeout(400);
  assert.equal((await snapshotOf(page)).settings.mune_1, 1);
  await page.context().close();
});

test("a link with steps gives their snapshot, the same bytes as siggen-emu's", async () => {
  const steps = "wait 1s; press R; wait 200ms; press MENU2; wait 200ms; press R 1300ms; wait 300ms; snapshot s.json";
  const page = await openPage("#steps=" + encodeURIComponent(steps) + "&then=pause");
  await page.waitForSelector('#files a[data-file="s.json"]');
  const mine = await downloaded(page, () => page.click('#files a[data-file="s.json"]'));
  const dir = join(work, "link");
  runEmu(`${steps}; screenshot g.png`, dir);
  assert.equal(mine.toString(), readFileSync(join(dir, "s.json"), "utf8"));
  assert.ok(JSON.parse(mine).settings.frequency1 > 1001);
  await page.waitForFunction(() => document.getElementById("state").textContent === "paused");
  assert.equal(differingPixels(await glassOf(page), readPng(join(dir, "g.png")).rgba), 0);

  // The page's own link to its state replays it: the same settings at the same virtual time.
  await page.click("#run");
  await page.waitForTimeout(300);
  await tap(page, "1");
  await page.waitForTimeout(500);
  await pause(page);
  const state = await snapshotOf(page);
  await page.click("#share");
  await page.waitForFunction(() => document.getElementById("share-url").value !== "");
  const link = await page.inputValue("#share-url");
  assert.match(link, /#steps=/);
  const again = await openPage(new URL(link).hash + "&then=pause");
  await again.waitForFunction(() => document.getElementById("state").textContent === "paused");
  const replayed = await snapshotOf(again);
  assert.deepEqual(replayed.settings, state.settings);
  assert.equal(replayed.time_s, state.time_s);
  assert.deepEqual(replayed.panel, state.panel);
  await again.context().close();
  await page.context().close();
});

test("nothing was fetched from elsewhere and the console had no error", () => {
  assert.deepEqual(problems, []);
});
