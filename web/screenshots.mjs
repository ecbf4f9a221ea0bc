// The README's pictures of the page: headless Chromium on the built site, at states the step language
// sets up from the link's fragment.
//
//   node web/screenshots.mjs [docs directory]          (after: cmake --build --preset web)
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serve } from "./serve.mjs";
import { chromiumOptions } from "./tests/common.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const out = resolve(process.argv[2] || join(root, "docs"));
const SHOTS = [
  // The square wave at 1 kHz, the frequency field selected.
  ["web-page.png", "wait 1s; press R; wait 300ms; press MENU2; wait 300ms"],
  // The PWM screen at 20 % duty.
  ["web-pwm.png", "wait 1s; press MENU1; wait 300ms; press MENU2; wait 200ms; press L 1030ms; wait 300ms"],
];

const server = await serve(join(root, "build/web/site"), 0);
const browser = await chromium.launch(chromiumOptions());
try {
  for (const [file, steps] of SHOTS) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(server.url + "#steps=" + encodeURIComponent(steps));
    // Once the steps have run and the page has shown its pace for a while.
    await page.waitForFunction(() => document.getElementById("rtf").textContent !== "–");
    await page.waitForTimeout(1500);
    await page.screenshot({ path: join(out, file) });
    console.log(`wrote ${join(out, file)}`);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
