// SPDX-License-Identifier: MIT
// Faults a machinist met in the page, each a step: nothing that takes a
// position acts while it is not live; ABS is the sender's value whatever the
// tool; an import is checked whole and undone as one; the command keys stay
// whatever the labels; two tabs keep both their changes; Escape leaves
// distance to go at once and over a hole reads +0.0000. Called by
// posweb_browser.js with its browser, its step runner and the helpers it shares.
"use strict";

const { texts, waitFor, waitForTexts } = require("./posweb_readout_steps.js");

const WAIT_MS = 10000;
const X = (inches) => Math.round(inches * 3200);  // X 3200 counts per inch
const U = (units) => Math.round(units * 1000);    // Y, Z and W 1000 a unit

const waitForState = (p, state) => waitFor(p, "the state " + state, (s) => document.querySelector("#state").dataset.state === s, state);
async function waitForNotice(p, text) {
  await waitFor(p, "a notice with \u201c" + text + "\u201d", (t) => {
    const n = document.querySelector("#notice");
    return !n.hidden && n.textContent.includes(t);
  }, text);
  await p.evaluate(() => { document.querySelector("#notice").hidden = true; });
}
async function same(p, want, what) {
  const got = await texts(p);
  for (const [a, t] of Object.entries(want))
    if (got[a] !== t) throw new Error(what + ": " + a + " shows " + got[a] + ", not " + t);
}

// A whole file of datums and tools, as the page exports it, with `change` applied.
function file(change) {
  const datums = {};
  for (let d = 1; d <= 9; ++d) datums[d] = {};
  const axes = {};
  for (const a of ["x", "y", "z", "w"]) axes[a] = { show: true, label: a.toUpperCase() };
  const f = {
    format: "posweb-readout", version: 1, sender: null, active: 1, lastDatum: 1, datums, tool: 0, tools: [], axes,
    sum: { on: false, a: "z", signA: 1, b: "w", signB: 1 }, decimals: 4, large: false, contrast: false,
    pattern: { on: false, kind: "circle", hole: 0, circle: { cx: 0, cy: 0, diameter: 100, count: 6, start: 0, arc: 360, direction: "ccw" },
      line: { x: 0, y: 0, angle: 0, spacing: 10, length: 0, count: 5 } },
  };
  if (change) change(f);
  return f;
}
// The file imported through the datums panel; a whole one closes the panel.
async function importFile(p, data, name = "datums.json") {
  await p.click('[data-action="datums"]');
  const text = typeof data === "string" ? data : JSON.stringify(data);
  await p.setInputFiles('[data-role="import"]', { name, mimeType: "application/json", buffer: Buffer.from(text) });
  if (typeof data !== "string") await waitFor(p, "the import", () => document.querySelector('[data-panel="datums"]').hidden);
}

async function run({ browser, step, url, o, setCounts, senderPid, failed }) {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  context.setDefaultTimeout(WAIT_MS);
  const p = await context.newPage();
  p.on("pageerror", (e) => { failed(); console.log("not ok - the page threw: " + e.message); });
  const open = async () => {
    await p.goto(url);
    await waitForState(p, "live");
  };

  await step("fault 1: zero, preset, \u00bd and Here refused while NO SIGNAL, saying why", async () => {
    setCounts(o.encoders, X(1), U(2), U(3), U(4));
    await open();
    await importFile(p, file());
    await waitForTexts(p, { x: "+1.0000", y: "+2.0000", z: "+3.0000", w: "+4.0000" });
    await p.click('[data-action="preset-w"]');            // opened while live ...
    await p.keyboard.type("9");
    process.kill(senderPid, "SIGSTOP");
    try {
      await waitForState(p, "stale");
      setCounts(o.encoders, X(2), U(5), U(4), U(5));       // the axes move while nothing is heard
      await p.keyboard.press("Enter");                      // ... Enter after the signal went
      await waitFor(p, "the keypad's refusal", () => document.querySelector('[data-info="keypad-error"]').textContent.includes("NO SIGNAL"));
      await p.keyboard.press("Escape");
      const attempts = [
        ["Shift+Y", () => p.keyboard.press("Shift+Y")],
        ["zero X", () => p.click('[data-action="zero-x"]')],
        ["\u00bd Z", () => p.click('[data-action="half-z"]')],
        ["tap on X", () => p.click('[data-action="preset-x"]')],
        ["x Enter", async () => { await p.keyboard.press("x"); await p.keyboard.press("Enter"); }],
        ["y h", async () => { await p.keyboard.press("y"); await p.keyboard.press("h"); }],
      ];
      for (const [name, attempt] of attempts) {
        await attempt();
        await waitForNotice(p, "NO SIGNAL");
        if (await p.isVisible('[data-panel="keypad"]')) throw new Error(name + " opened the keypad");
      }
      await p.keyboard.press("Escape");
      await p.click('[data-action="circle"]');
      await p.click('[data-action="centre-here"]');
      await waitForNotice(p, "NO SIGNAL");
      await p.keyboard.press("Escape");
    } finally {
      process.kill(senderPid, "SIGCONT");
    }
    await waitForState(p, "live");
    // Nothing was taken from the old positions: the new ones, as they are.
    await waitForTexts(p, { x: "+2.0000", y: "+5.0000", z: "+4.0000", w: "+5.0000" });
  });

  await step("fault 2: ABS is the sender's value whatever the tool", async () => {
    setCounts(o.encoders, X(1.7345 / 1), U(2), U(3), U(4));
    await importFile(p, file((f) => { f.tools = [{ number: 1, name: "", offsets: { x: 0.5, z: -2 } }]; f.tool = 1; f.active = 0; }));
    const served = await p.evaluate(async (u) => (await fetch(u)).json(), "/api/positions?from=" + o.sender);
    const want = { x: (Math.round(served.x * 1e4) / 1e4).toFixed(4), z: served.z.toFixed(4) };
    await waitForTexts(p, { x: "+" + want.x, z: "+" + want.z });
    const modes = await p.evaluate(() => ["x", "z"].map((a) => document.querySelector('[data-mode="' + a + '"]').textContent).join(" "));
    if (modes !== "ABS ABS") throw new Error("in ABS with T1 the modes are " + modes);
    await p.keyboard.press("d");
    await p.keyboard.press("1");                            // in D1 the tool's offsets apply
    await waitForTexts(p, { z: "+1.0000" });
  });

  await step("fault 3: an import checked whole, the field named; one undoable change", async () => {
    setCounts(o.encoders, X(1), U(2), U(3), U(4));
    await importFile(p, file((f) => { f.datums[1] = { x: 0.5 }; f.decimals = 3; }));
    await waitForTexts(p, { x: "+0.500", y: "+2.000" });
    const bad = [
      ['{"format":"posweb-readout","version":1}', "active"],
      [JSON.stringify({ ...file(), datums: "garbage", tools: 7 }), "datums"],
      [JSON.stringify(file((f) => { f.datums[1] = { x: 1e308 }; })), "datums.1.x"],
      [JSON.stringify(file((f) => { f.tools = Array.from({ length: 100 }, (_, i) => ({ number: i + 1, name: "", offsets: {} })); })), "tools"],
    ];
    for (const [text, field] of bad) {
      await importFile(p, text);
      await waitFor(p, "the refusal naming " + field, (fd) =>
        document.querySelector('[data-info="import-error"]').textContent.includes(fd + ":"), field);
      await p.keyboard.press("Escape");
      await same(p, { x: "+0.500", y: "+2.000" }, "after a refused file (" + field + ")");
    }
    await importFile(p, file((f) => { f.datums[2] = { y: 1 }; f.active = 2; }));
    await waitForTexts(p, { x: "+1.0000", y: "+1.0000" });
    await p.keyboard.press("u");                            // the import undone as one
    await waitForTexts(p, { x: "+0.500", y: "+2.000" });
  });

  await step("fault 4: command keys stay whatever the axis labels", async () => {
    await importFile(p, file((f) => { f.axes.w.label = "A"; f.axes.y.label = "Dia"; f.datums[1] = { y: 4 }; f.active = 3; }));
    await waitForTexts(p, { y: "+2.0000" });
    await p.keyboard.press("a");
    await waitFor(p, "ABS", () => document.querySelector("[data-datum]").textContent === "ABS");
    await p.keyboard.press("d");
    await p.keyboard.press("1");
    await p.keyboard.press("Enter");
    await waitFor(p, "D1", () => document.querySelector("[data-datum]").textContent === "D1");
    await waitForTexts(p, { y: "-2.0000" });
    if (await p.isVisible('[data-panel="keypad"]')) throw new Error("the keypad opened");
    await p.keyboard.press("y");                            // Y keeps its own key
    await p.keyboard.press("Enter");
    await p.keyboard.type("1\n");
    await waitForTexts(p, { y: "+1.0000" });
  });

  await step("fault 5: two tabs zeroing at the same moment keep both zeros", async () => {
    setCounts(o.encoders, X(1), U(2), U(3), U(4));
    await importFile(p, file());
    await waitForTexts(p, { x: "+1.0000", y: "+2.0000" });
    const q = await context.newPage();
    try {
      await q.goto(url);
      await waitForState(q, "live");
      await waitForTexts(q, { x: "+1.0000", y: "+2.0000" });
      for (let i = 0; i < 3; ++i) {
        const [a, b] = [["x", "y"], ["z", "w"], ["y", "x"]][i];
        await Promise.all([p.keyboard.press("Shift+" + a.toUpperCase()), q.keyboard.press("Shift+" + b.toUpperCase())]);
        await waitForTexts(p, { [a]: "+0.0000", [b]: "+0.0000" });
        await waitForTexts(q, { [a]: "+0.0000", [b]: "+0.0000" });
        await Promise.all([p.keyboard.press("a"), q.keyboard.press("d")]);   // back to D1 (and ABS)
        await q.keyboard.press("1");
        await Promise.all([p.keyboard.press("d").then(() => p.keyboard.press("1")), Promise.resolve()]);
        await importFile(p, file());
        await waitForTexts(q, { x: "+1.0000", y: "+2.0000", z: "+3.0000", w: "+4.0000" });
      }
    } finally {
      await q.close();
    }
  });

  await step("fault 7: the first Escape after an axis key leaves distance to go; over the hole reads +0.0000", async () => {
    await importFile(p, file());
    await p.keyboard.press("l");
    await p.fill('#line [data-field="x"]', "1.00004");
    await p.fill('#line [data-field="y"]', "2");
    await p.keyboard.press("Enter");
    await waitFor(p, "DTG", () => !document.querySelector("[data-dtg]").hidden);
    await waitForTexts(p, { x: "+0.0000", y: "+0.0000" });
    await p.keyboard.press("x");
    await p.keyboard.press("Escape");
    await waitFor(p, "distance to go left", () => document.querySelector("[data-dtg]").hidden);
    await waitForTexts(p, { x: "+1.0000" });
  });
  await context.close();
}

module.exports = { run, file, importFile };
