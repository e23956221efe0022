// SPDX-License-Identifier: MIT
// The sender's status on the posweb page in a real browser: Debian's
// chromium driven by playwright-core, run in the test's logging namespace,
// possend on a simulated card in the machine namespace. The page's offsets
// are kept in the machine's terms, so possend's own u, d and zero keys
// convert what the page shows; a new run of possend marks the datums.
//
//   node posweb_status.js --posweb PATH --listen ADDRESS:PORT --netstack-cfg PATH
//        --encoders PATH --sender ADDRESS --artifacts DIR
//
// The keys of possend are pressed by the test that started it: this script
// prints "press N KEYS" (or "press N RESTART": possend ended and started
// again) and goes on when "pressed N" comes on its standard input.
// Prints one line per case ("ok - ..." or "not ok - ...").
"use strict";

const { chromium } = require("playwright-core");
const { setCounts, startPosweb, stopPosweb, WAIT_MS } = require("./posweb_harness.js");
const readline = require("node:readline");
const path = require("node:path");

// X 3200 counts per inch, Y and Z 1000, W 1000 counts per unit (the test's kel.cfg).
const X = (inches) => Math.round(inches * 3200);
const U = (units) => Math.round(units * 1000);

function options() {
  const o = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const k of ["posweb", "listen", "netstack-cfg", "encoders", "sender", "artifacts"])
    if (!o[k]) throw new Error("missing --" + k);
  return o;
}

// possend's keys, pressed by the test: one request at a time, answered on stdin.
const answers = [];
let waiting = null;
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  answers.push(line.trim());
  if (waiting) waiting();
});
let presses = 0;
async function press(keys) {
  const n = ++presses;
  console.log("press " + n + " " + keys);
  while (!answers.includes("pressed " + n)) await new Promise((resolve) => { waiting = resolve; });
}

// What the page shows (every row's digits and unit, the header's lines),
// run in the page: with `want` ({x: "+1.0000 in", notice: {re: "..."}}),
// whether each of it is shown; without, what is shown.
function look(want) {
  const got = {};
  for (const e of document.querySelectorAll("[data-axis]"))
    if (e.offsetParent !== null) got[e.dataset.axis] = e.textContent + " " + document.querySelector('[data-unit="' + e.dataset.axis + '"]').textContent;
  got.units = document.querySelector('[data-info="units"]').textContent;
  const r = document.querySelector("#restarted");
  got.restarted = r.hidden ? "" : r.querySelector('[data-info="restarted"]').textContent;
  const n = document.querySelector("#notice");
  got.notice = n.hidden ? "" : n.textContent;
  if (!want) return got;
  return Object.entries(want).every(([k, w]) => (typeof w === "object" ? new RegExp(w.re).test(got[k] || "") : got[k] === w));
}
// Waits until each of `want` is shown (a RegExp: matched).
async function waitShown(p, want) {
  const w = Object.fromEntries(Object.entries(want).map(([k, v]) => [k, v instanceof RegExp ? { re: v.source } : v]));
  try {
    await p.waitForFunction(look, w, { timeout: WAIT_MS });
  } catch (e) {
    throw new Error("the page shows " + JSON.stringify(await p.evaluate(look, null)) + ", not " + JSON.stringify(w));
  }
}

async function keys(p, ...list) {
  for (const k of list) await p.keyboard.press(k);
}
async function settings(p, setting, value) {
  await p.keyboard.press("s");
  await p.selectOption('[data-setting="' + setting + '"]', value);
  await p.keyboard.press("Escape");
}
async function checkbox(p, setting) {
  await p.keyboard.press("s");
  await p.click('[data-setting="' + setting + '"]');
  await p.keyboard.press("Escape");
}

// The sender's unit and mode, kept as the keys pressed leave them.
const sender = { unit: "in", y: "radius" };
async function senderTo(unit, y) {
  let k = "";
  if (sender.unit !== unit) k += "u";
  if (sender.y !== y) k += "d";
  if (k) await press(k);
  Object.assign(sender, { unit, y });
}
async function senderKey(k) {
  await press(k);
  if (k === "u") sender.unit = sender.unit === "in" ? "mm" : "in";
  if (k === "d") sender.y = sender.y === "radius" ? "diameter" : "radius";
}

// Each case: a fresh page (its own record), the sender in `unit` and `y`, then `run`.
const CASES = [
  ["preset X 1.0 in inch, u at the sender: 25.4000 mm", "in", "radius", async (p) => {
    await waitShown(p, { x: "+2.0000 in", units: /^X Y Z in in, Y radius/ });
    await keys(p, "x", "1", "Enter");
    await waitShown(p, { x: "+1.0000 in" });
    await senderKey("u");
    await waitShown(p, { x: "+25.4000 mm", notice: /now shows X, Y, Z in mm/ });
  }],
  ["zero Y in radius, d at the sender: 0 in diameter", "mm", "radius", async (p) => {
    await keys(p, "Shift+Y");
    await waitShown(p, { y: "+0.0000 mm" });
    await senderKey("d");
    await waitShown(p, { y: "+0.0000 mm DIA", notice: /Y now shows the diameter/ });
  }],
  ["preset Y 1.5 in diameter, back to radius: 0.7500", "in", "diameter", async (p) => {
    await waitShown(p, { y: "+4.0000 in DIA" });
    await keys(p, "y", "1", ".", "5", "Enter");
    await waitShown(p, { y: "+1.5000 in DIA" });
    await senderKey("d");
    await waitShown(p, { y: "+0.7500 in" });
  }],
  ["Z + W in mm: W's own unit never summed, then W read in mm", "mm", "radius", async (p) => {
    await checkbox(p, "sum-on");
    await waitShown(p, { sum: "---.---- W unit?", z: "+12.7000 mm", w: "+2.0000 own" });
    await settings(p, "w-unit", "mm");
    await waitShown(p, { sum: "+14.7000 mm", w: "+2.0000 mm" });
    await senderKey("u");
    await waitShown(p, { sum: "+0.5787 in", z: "+0.5000 in", w: "+0.0787 in" });
  }],
  ["the page's own inch and diameter, whatever the sender shows", "in", "radius", async (p) => {
    await settings(p, "display-unit", "mm");
    await settings(p, "display-y", "diameter");
    await waitShown(p, { x: "+50.8000 mm", y: "+101.6000 mm DIA" });
    await senderKey("u");
    await senderKey("d");
    await waitShown(p, { x: "+50.8000 mm", y: "+101.6000 mm DIA", units: /^X Y Z in mm, Y diameter/ });
  }],
  ["a zero at the sender moves no datum, and is told", "in", "radius", async (p) => {
    await keys(p, "z", "2", "Enter");
    await waitShown(p, { z: "+2.0000 in" });
    await senderKey("z");
    await waitShown(p, { z: "+2.0000 in", notice: /a zero was taken at the sender on Z/ });
    await keys(p, "a");                                       // ABS: the sender's own number
    await waitShown(p, { z: "+0.0000 in" });
  }],
  ["a restarted sender: datums marked, zero, preset and distance to go wait until confirmed", "in", "radius", async (p) => {
    await keys(p, "x", "1", "Enter");
    await waitShown(p, { x: "+1.0000 in", restarted: "" });
    await press("RESTART");                                   // its counters start again at 0 where the axes stand
    Object.assign(sender, { unit: "in", y: "radius" });
    await waitShown(p, { restarted: "sender restarted: datums refer to its last start" });
    for (const panel of ["datums", "tools"]) {
      await p.click('[data-action="' + panel + '"]');
      const mark = await p.textContent('[data-panel="' + panel + '"] [data-info="marked"]:not([hidden])');
      if (mark !== "sender restarted: datums refer to its last start") throw new Error("the " + panel + " are marked " + JSON.stringify(mark));
      await p.keyboard.press("Escape");
    }
    await keys(p, "Shift+X");
    await waitShown(p, { notice: /^Sender restarted: zero waits until you confirm/, x: "-1.0000 in" });
    await keys(p, "Escape", "x", "3");
    await waitShown(p, { notice: /^Sender restarted: a preset waits/ });
    await keys(p, "b");
    await p.keyboard.press("Enter");
    const refused = await p.textContent('[data-info="circle-error"]');
    if (!/^Sender restarted: distance to go waits/.test(refused)) throw new Error("the circle started: " + JSON.stringify(refused));
    await p.keyboard.press("Escape");
    // After a reload, still marked.
    await p.reload();
    await waitShown(p, { restarted: "sender restarted: datums refer to its last start", x: "-1.0000 in" });
    await p.click('[data-action="restart-confirm"]');
    await waitShown(p, { restarted: "" });
    await keys(p, "Shift+X");
    await waitShown(p, { x: "+0.0000 in" });
  }],
];

async function main() {
  const o = options();
  const url = "http://" + o.listen + "/?from=" + o.sender;
  const server = await startPosweb(o);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  let failed = 0;
  try {
    for (const [name, unit, y, run] of CASES) {
      const started = Date.now();
      const c = await browser.newContext({ viewport: { width: 1180, height: 820 } });
      try {
        const p = await c.newPage();
        p.on("pageerror", (e) => { failed += 1; console.log("not ok - the page threw: " + e.message); });
        setCounts(o.encoders, X(2), U(2), U(0.5), U(2));
        await senderTo(unit, y);
        await p.goto(url);
        await p.waitForFunction(() => document.querySelector("#state").dataset.state === "live", null, { timeout: WAIT_MS });
        await run(p);
        console.log("ok - " + name + " (" + ((Date.now() - started) / 1000).toFixed(1) + " s)");
      } catch (e) {
        failed += 1;
        console.log("not ok - " + name + ": " + (e && e.message ? e.message : e));
        await c.pages()[0]?.screenshot({ path: path.join(o.artifacts, "posweb-status-failed.png") }).catch(() => {});
      } finally {
        await c.close();
      }
    }
  } finally {
    await browser.close();
    await stopPosweb(server).catch((e) => { failed += 1; console.log("not ok - " + e.message); });
  }
  console.log(failed === 0 ? "all steps passed" : failed + " steps failed");
  process.exitCode = failed === 0 ? 0 : 1;
  process.stdin.destroy();
}

main().catch((e) => {
  console.log("not ok - " + (e && e.stack ? e.stack : e));
  process.exitCode = 1;
  process.stdin.destroy();
});
