// SPDX-License-Identifier: MIT
// What a readout console does besides presets, in the page, by touch (a
// tablet context) and by keys (a desktop one): touch-off of a tool, the
// near-zero colours, the summed row's own zero and preset, the keypad as a
// calculator, a grid of holes and a lathe's taper; screenshots of touch-off,
// near-zero and the grid. Called by posweb_browser.js with its browser, its
// step runner and the helpers it shares.
"use strict";

const path = require("node:path");
const { waitFor, waitForTexts } = require("./posweb_readout_steps.js");
const { file, importFile } = require("./posweb_page_faults.js");

const WAIT_MS = 10000;
const X = (inches) => Math.round(inches * 3200);
const U = (units) => Math.round(units * 1000);

const near = (p, axis) => p.evaluate((a) => document.querySelector('[data-row="' + a + '"]').dataset.near, axis);

async function run({ browser, step, url, o, setCounts, failed }) {
  const keys = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const touch = await browser.newContext({ viewport: { width: 1180, height: 820 }, hasTouch: true });
  for (const c of [keys, touch]) c.setDefaultTimeout(WAIT_MS);
  const kp = await keys.newPage();
  const tp = await touch.newPage();
  for (const p of [kp, tp]) p.on("pageerror", (e) => { failed(); console.log("not ok - the page threw: " + e.message); });
  setCounts(o.encoders, X(1), U(2), U(3), U(4));
  const tools = (f) => { f.tools = [{ number: 5, name: "turning", offsets: {} }]; f.tool = 5; f.sum.on = true; f.wUnit = "in"; };
  for (const p of [kp, tp]) {
    await p.goto(url);
    await waitFor(p, "LIVE", () => document.querySelector("#state").dataset.state === "live");
    await importFile(p, file(tools));
    await waitForTexts(p, { x: "+1.0000", sum: "+7.0000" });
  }

  await step("8. touch-off: the tool's offset from where it touches, by keys and by touch", async () => {
    await kp.keyboard.press("x");
    await kp.keyboard.press("o");
    await kp.keyboard.type("25\n");                       // the diameter turned
    await waitForTexts(kp, { x: "+25.0000" });
    setCounts(o.encoders, X(1.5), U(2), U(3), U(4));
    await waitForTexts(kp, { x: "+25.5000" });
    await kp.keyboard.press("t");
    await kp.keyboard.type("0\n");                         // without the tool: the datum's own X
    await waitForTexts(kp, { x: "+1.5000" });
    await kp.keyboard.press("u");
    await waitForTexts(kp, { x: "+25.5000" });
    await kp.screenshot({ path: path.join(o.artifacts, "posweb-touch-off.png") });

    await tp.tap('[data-action="preset-z"]');
    for (const k of ["0", "touch"]) await tp.tap('[data-key="' + k + '"]');   // the face at Z 0
    await waitForTexts(tp, { z: "+0.0000" });
    // The mill's edge finder: its radius from the settings taken on the keypad.
    await tp.tap('[data-action="settings"]');
    await tp.fill('[data-setting="radius"]', "0.1");
    await tp.press('[data-setting="radius"]', "Tab");
    await tp.tap('#settings [data-action="close"]');
    await tp.tap('[data-action="preset-y"]');
    for (const k of ["0", "-r", "Enter"]) await tp.tap('[data-key="' + k + '"]');
    await waitForTexts(tp, { y: "-0.1000" });
    await tp.keyboard.press("u");
    const offsets = await tp.evaluate(() => JSON.parse(localStorage.getItem(Object.keys(localStorage).find((k) => k.startsWith("posweb.readout.")))).tools[0].offsets);
    // Kept in the machine's terms: millimetres (the sender shows inches).
    if (Math.abs(offsets.z - -3 * 25.4) > 1e-9) throw new Error("T5's offsets are " + JSON.stringify(offsets));
  });

  await step("9. near zero: the digits change colour in the outer and the inner band", async () => {
    await kp.keyboard.press("Shift+Y");
    await waitForTexts(kp, { y: "+0.0000" });
    if (await near(kp, "y") !== "inner") throw new Error("y at 0 is " + await near(kp, "y"));
    setCounts(o.encoders, X(1.5), U(2.3), U(3), U(4));
    await waitForTexts(kp, { y: "+0.3000" });
    if (await near(kp, "y") !== "outer") throw new Error("y at 0.3 is " + await near(kp, "y"));
    const ink = await kp.evaluate(() => getComputedStyle(document.querySelector('[data-axis="y"]')).color);
    if (ink !== "rgb(255, 157, 46)") throw new Error("y's digits are " + ink);
    await kp.screenshot({ path: path.join(o.artifacts, "posweb-near-zero.png") });
    setCounts(o.encoders, X(1.5), U(3), U(3), U(4));
    await waitForTexts(kp, { y: "+1.0000" });
    if (await near(kp, "y") !== "") throw new Error("y at 1 is " + await near(kp, "y"));
  });

  await step("10. the summed row's own zero and preset, by touch and by keys", async () => {
    await tp.tap('[data-action="zero-sum"]');
    await waitForTexts(tp, { sum: "+0.0000", z: "+0.0000", w: "+4.0000" });
    await kp.keyboard.press("m");
    await kp.keyboard.type("10\n");
    await waitForTexts(kp, { sum: "+10.0000", w: "+4.0000" });
    setCounts(o.encoders, X(1.5), U(3), U(3.5), U(4));
    await waitForTexts(kp, { sum: "+10.5000" });
    await waitForTexts(tp, { sum: "+0.5000", z: "+0.5000" });
  });

  await step("11. the keypad as a calculator, by keys and by touch", async () => {
    await kp.keyboard.press("x");
    await kp.keyboard.press("Enter");
    await kp.keyboard.type("25xt45)+r16)");               // 25 × tan(45) + √(16)
    await waitFor(kp, "the result shown", () => document.querySelector('[data-info="keypad-preview"]').textContent.endsWith("\u2192 +29.0000"));
    await kp.keyboard.press("Enter");
    await waitForTexts(kp, { x: "+29.0000" });
    await tp.tap('[data-action="preset-y"]');
    for (const k of ["2", "*", "sin", "3", "0", ")"]) await tp.tap('[data-key="' + k + '"]');
    await tp.tap('[data-key="Enter"]');
    await waitForTexts(tp, { y: "+1.0000" });
  });

  await step("12. a grid of holes and a lathe's taper", async () => {
    await kp.keyboard.press("g");
    for (const [field, value] of [["x", "0"], ["y", "0"], ["rows", "2"], ["columns", "3"], ["dx", "10"], ["dy", "5"], ["angle", "0"]])
      await kp.fill('#grid [data-field="' + field + '"]', value);
    await kp.keyboard.press("Enter");
    await waitFor(kp, "DTG grid", () => document.querySelector("[data-dtg]").textContent === "DTG grid 1/6");
    await kp.keyboard.press("n");
    await kp.keyboard.press("n");
    await kp.keyboard.press("n");                           // hole 4: row 2, column 1 at (0, 5)
    await waitForTexts(kp, { x: "+29.0000", y: "-4.0000" });
    const listed = await kp.$$eval("#holes li", (all) => all.length);
    if (listed !== 6) throw new Error(listed + " holes listed");
    await kp.screenshot({ path: path.join(o.artifacts, "posweb-grid.png") });
    await kp.keyboard.press("Escape");

    await tp.tap('[data-action="tools"]');
    await tp.tap('[data-action="taper"]');
    await tp.tap('[data-action="taper-first"]');
    setCounts(o.encoders, X(1.5 + 0.0625), U(3), U(3.5 - 1.25), U(4));   // X 1/16 in more, Z 1.25 less
    await waitFor(tp, "the moved position", (want) => document.querySelector('[data-axis="z"]').textContent === want, "-0.7500");
    await tp.tap('[data-action="taper-second"]');
    await waitFor(tp, "the taper", () => /^angle 1\.4321\u00b0 \u00b7 taper -0\.0500 per unit \(1:20\)$/.test(document.querySelector('[data-info="taper-result"]').textContent));
  });
  await keys.close();
  await touch.close();
}

module.exports = { run };
