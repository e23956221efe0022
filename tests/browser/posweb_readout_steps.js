// SPDX-License-Identifier: MIT
// The readout's modes in the page, each by touch (a tablet context with
// touch events) and by keys (a desktop context), with the sender moving, across
// a reload; export and import into a fresh profile; NO SIGNAL over every mode;
// screenshots of each mode. Called by posweb_browser.js with its browser, its
// step runner and the helpers it shares.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const WAIT_MS = 10000;

// X has 3200 counts per inch, Y, Z and W 1000 counts a unit.
const X = (inches) => Math.round(inches * 3200);
const U = (units) => Math.round(units * 1000);

async function texts(p) {
  return p.evaluate(() => Object.fromEntries([...document.querySelectorAll("[data-axis]")]
    .filter((e) => e.offsetParent !== null).map((e) => [e.dataset.axis, e.textContent])));
}

async function waitFor(p, what, fn, arg) {
  try {
    await p.waitForFunction(fn, arg, { timeout: WAIT_MS });
  } catch (e) {
    throw new Error(what + " never came; the page shows " + JSON.stringify(await texts(p)) + " " + await header(p) + " | " +
      await p.evaluate(() => (document.querySelector("#state").innerText + " " + document.querySelector("#sender").innerText).replace(/\s+/g, " ")));
  }
}

async function waitForTexts(p, want) {
  await waitFor(p, JSON.stringify(want), (w) => Object.entries(w).every(([a, t]) => {
    const e = document.querySelector('[data-axis="' + a + '"]');
    return t === null ? !e || e.offsetParent === null : e && e.offsetParent !== null && e.textContent === t;
  }), want);
}

async function header(p) {
  return p.evaluate(() => ["[data-datum]", "[data-tool]", "[data-sum]", "[data-dtg]"]
    .map((s) => { const e = document.querySelector(s); return e.hidden ? "-" : e.textContent; }).join(" | "));
}

async function waitForHeader(p, selector, text) {
  await waitFor(p, selector + " " + text, ([s, t]) => {
    const e = document.querySelector(s);
    return e && !e.hidden && e.textContent.startsWith(t);
  }, [selector, text]);
}

// A tap (touch) or a click, then the keypad's keys tapped or typed.
function driver(p, touch) {
  return {
    press: (selector) => (touch ? p.tap(selector) : p.click(selector)),
    keypad: async (typed) => {
      await p.waitForSelector('[data-panel="keypad"]:not([hidden])', { timeout: WAIT_MS });
      if (!touch) return p.keyboard.type(typed + "\n");
      const names = { "-": "-", "*": "*", "/": "/", "\n": "Enter" };
      for (const c of typed + "\n") await p.tap('[data-key="' + (names[c] || c) + '"]');
    },
  };
}

async function opacities(p) {
  return p.evaluate(() => [...document.querySelectorAll("[data-axis], #holes .tool")]
    .filter((e) => e.getBoundingClientRect().width > 0).map((e) => Number(getComputedStyle(e).opacity)));
}

// Every visible control at least 48 px each way, inside the screen; the
// header's modes on the screen.
async function checkTargets(p, name) {
  const bad = await p.evaluate(() => {
    const out = [];
    for (const e of document.querySelectorAll("button, select, input:not([type=checkbox]), [data-action], label:has(input[type=checkbox])")) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.width < 47.5 || r.height < 47.5) out.push((e.dataset.action || e.dataset.key || e.tagName) + " " + Math.round(r.width) + "x" + Math.round(r.height));
      if (e.closest(".panel")) continue;  // a panel scrolls what it cannot show at once
      if (r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5 || r.left < -0.5) out.push((e.dataset.action || e.tagName) + " off the screen");
    }
    // Zero and half: 64 px at least, 12 px apart at least; check boxes 44 px.
    for (const keys of document.querySelectorAll(".keys")) {
      const [zero, half] = [...keys.querySelectorAll("button")].map((b) => b.getBoundingClientRect());
      if (!zero || zero.width === 0) continue;
      if (Math.min(zero.width, zero.height) < 63.5) out.push("zero under 64 px");
      if (!half) continue;   // the summed row's zero alone
      if (Math.min(half.width, half.height) < 63.5) out.push("half under 64 px");
      const apart = Math.max(half.left - zero.right, zero.left - half.right, half.top - zero.bottom, zero.top - half.bottom);
      if (apart < 12) out.push("zero and half " + Math.round(apart) + " px apart");
    }
    for (const box of document.querySelectorAll("input[type=checkbox]")) {
      const r = box.getBoundingClientRect();
      if (r.width > 0 && (r.width < 43.5 || r.height < 43.5)) out.push("check box " + Math.round(r.width) + "x" + Math.round(r.height));
    }
    for (const s of ["[data-datum]", "[data-tool]", "[data-sum]", "[data-dtg]", "#state"]) {
      const e = document.querySelector(s), r = e.getBoundingClientRect();
      if (!e.hidden && (r.width === 0 || r.bottom > innerHeight || r.right > innerWidth)) out.push(s + " not in sight");
    }
    // Digits readable in a bright shop: a contrast of 7:1 at least with the page.
    const lum = (c) => {
      const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => { v = Number(v) / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const bg = lum(getComputedStyle(document.body).backgroundColor);
    for (const e of document.querySelectorAll("[data-axis]")) {
      if (e.offsetParent === null) continue;
      const fg = lum(getComputedStyle(e).color);
      const ratio = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
      if (ratio < 7) out.push(e.dataset.axis + " contrast " + ratio.toFixed(1) + ":1");
    }
    return out;
  });
  if (bad.length) throw new Error(name + ": " + bad.join(", "));
}

async function run({ browser, step, url, o, setCounts, senderPid, failed }) {
  const keys = await browser.newContext({ viewport: { width: 1920, height: 1080 }, acceptDownloads: true });
  const touch = await browser.newContext({ viewport: { width: 1180, height: 820 }, hasTouch: true, acceptDownloads: true });
  keys.setDefaultTimeout(WAIT_MS);
  touch.setDefaultTimeout(WAIT_MS);
  const kp = await keys.newPage(), tp = await touch.newPage();
  for (const p of [kp, tp]) {
    p.on("pageerror", (e) => { failed(); console.log("not ok - the page threw: " + e.message); });
    p.on("console", (m) => { if (/Content.Security.Policy|Refused/i.test(m.text())) { failed(); console.log("not ok - " + m.text()); } });
  }
  const k = driver(kp, false), t = driver(tp, true);
  setCounts(o.encoders, X(2), U(10), U(5), U(1));
  // One page loads at a time: two profiles loading at once from one address
  // open more connections than posweb gives an address (8), and a module
  // refused with 503 leaves a page dead.
  await kp.goto(url);
  await tp.goto(url);
  await Promise.all([waitForTexts(kp, { x: "+2.0000" }), waitForTexts(tp, { x: "+2.0000" })]);

  await step("1. preset with the keypad, + − × ÷ worked out, by touch and by keys; undo", async () => {
    await t.press('[data-action="preset-x"]');
    await t.keypad("0.1+0.25");
    await waitForTexts(tp, { x: "+0.3500", y: "+10.0000" });
    await t.press('[data-action="preset-y"]');
    await tp.tap('[data-key="9"]');
    await tp.tap('[data-key="Backspace"]');
    await t.keypad("-12.7/2");                       // the minus key, then ÷
    await waitForTexts(tp, { y: "-6.3500" });
    await t.press('[data-action="preset-z"]');
    await tp.tap('[data-key="7"]');
    await tp.tap('[data-key="Escape"]');              // Cancel changes nothing
    await waitForTexts(tp, { z: "+5.0000" });

    await kp.keyboard.press("x");
    await kp.keyboard.press("Enter");
    await k.keypad("3*4");
    await kp.keyboard.press("y");
    await kp.keyboard.type("1.5");                    // a digit opens the keypad too
    await kp.keyboard.press("Enter");
    await waitForTexts(kp, { x: "+12.0000", y: "+1.5000" });
    await kp.keyboard.press("x");
    await kp.keyboard.press("Enter");
    await kp.keyboard.type("1/0\n");                  // refused, and said so
    await waitFor(kp, "the keypad's error", () => document.querySelector('[data-info="keypad-error"]').textContent.includes("division"));
    await kp.keyboard.press("Escape");

    setCounts(o.encoders, X(3), U(11), U(5), U(1));   // the sender moves: 1 inch, 1 unit
    await waitForTexts(tp, { x: "+1.3500", y: "-5.3500" });
    await waitForTexts(kp, { x: "+13.0000", y: "+2.5000" });
    await t.press('[data-action="undo"]');
    await waitForTexts(tp, { x: "+1.3500", y: "+11.0000" });
    await kp.keyboard.press("u");
    await waitForTexts(kp, { x: "+13.0000", y: "+11.0000" });
    await kp.reload();
    await tp.reload();
    await waitForTexts(tp, { x: "+1.3500", y: "+11.0000" });
    await waitForTexts(kp, { x: "+13.0000", y: "+11.0000" });
    await kp.keyboard.press("Control+z");
    await waitForTexts(kp, { x: "+3.0000" });
  });

  await step("2. datums ABS and D1-D9, by touch and by keys, kept across a reload", async () => {
    await t.press('[data-action="datums"]');
    await t.press('[data-action="datum-2"]');
    await waitForHeader(tp, "[data-datum]", "D2");
    await waitForTexts(tp, { x: "+3.0000" });
    await t.press('[data-action="zero-x"]');
    await waitForTexts(tp, { x: "+0.0000" });
    await t.press('[data-action="abs"]');
    await waitForHeader(tp, "[data-datum]", "ABS");
    await waitForTexts(tp, { x: "+3.0000", y: "+11.0000" });
    await t.press('[data-action="datums"]');
    await t.press('[data-action="datum-1"]');
    await waitForTexts(tp, { x: "+1.3500" });

    await kp.keyboard.press("d");
    await kp.keyboard.press("4");
    await waitForHeader(kp, "[data-datum]", "D4");
    await kp.keyboard.press("Shift+X");
    await waitForTexts(kp, { x: "+0.0000" });
    await kp.keyboard.press("a");
    await waitForHeader(kp, "[data-datum]", "ABS");
    await waitForTexts(kp, { x: "+3.0000" });
    await kp.keyboard.press("d");
    await kp.keyboard.press("4");
    setCounts(o.encoders, X(3.5), U(11), U(5), U(1));
    await waitForTexts(kp, { x: "+0.5000" });
    await waitForTexts(tp, { x: "+1.8500" });
    await kp.reload();
    await tp.reload();
    await waitForHeader(kp, "[data-datum]", "D4");
    await waitForHeader(tp, "[data-datum]", "D1");
    await waitForTexts(kp, { x: "+0.5000" });
    await waitForTexts(tp, { x: "+1.8500" });
  });

  await step("3. a summed row with signs; single rows hidden", async () => {
    await t.press('[data-action="settings"]');
    await tp.tap('[data-setting="sum-on"]');
    await tp.selectOption('[data-setting="sum-a"]', "z");
    await tp.selectOption('[data-setting="sum-b"]', "w");
    await tp.selectOption('[data-setting="sum-signB"]', "-1");
    // W's scale reads in inches, as X, Y and Z do here: summed in one unit.
    await tp.selectOption('[data-setting="w-unit"]', "in");
    await tp.tap('[data-setting="show"][data-for="w"]');
    await t.press('#settings [data-action="close"]');
    await waitForTexts(tp, { sum: "+4.0000", w: null, z: "+5.0000" });
    await waitForHeader(tp, "[data-sum]", "\u03a3 Z \u2212 W");

    await kp.keyboard.press("s");
    await kp.focus('[data-setting="sum-on"]');
    await kp.keyboard.press("Space");                 // Z + W, as set by default
    await kp.selectOption('[data-setting="w-unit"]', "in");
    await kp.keyboard.press("Escape");
    await waitForTexts(kp, { sum: "+6.0000" });
    setCounts(o.encoders, X(3.5), U(11), U(6), U(1.5));   // quill and knee move
    await waitForTexts(kp, { sum: "+7.5000" });
    await waitForTexts(tp, { sum: "+4.5000" });
    await tp.reload();
    await waitForTexts(tp, { sum: "+4.5000", w: null });
  });

  await step("4. bolt-hole circle: distance to go, Next and Previous, the drawing, a partial arc", async () => {
    // A 2 inch circle about the tool's place now (X 3.5 in, Y 11), 4 holes from 0°.
    await t.press('[data-action="circle"]');
    await t.press('[data-action="centre-here"]');
    await tp.fill('#circle [data-field="diameter"]', "2");
    await tp.fill('#circle [data-field="count"]', "4");
    await tp.fill('#circle [data-field="start"]', "0");
    await tp.fill('#circle [data-field="arc"]', "360");
    await t.press('[data-action="circle-go"]');
    await waitForHeader(tp, "[data-dtg]", "DTG circle 1/4");
    await waitForHeader(tp, "[data-datum]", "D1");
    await waitForTexts(tp, { x: "-1.0000", y: "+0.0000" });
    setCounts(o.encoders, X(4.5), U(11), U(6), U(1.5));  // over hole 1
    await waitForTexts(tp, { x: "+0.0000", y: "+0.0000" });
    await t.press('[data-action="hole-next"]');
    await waitForTexts(tp, { x: "+1.0000", y: "-1.0000" });
    const drawn = await tp.evaluate(() => ({
      holes: document.querySelectorAll("#holes svg .hole").length,
      current: document.querySelector("#holes svg .hole.current").dataset.hole,
      tool: !!document.querySelector("#holes svg .tool"),
      listed: document.querySelectorAll("#holes li").length,
    }));
    if (JSON.stringify(drawn) !== '{"holes":4,"current":"2","tool":true,"listed":4}') throw new Error("drawn " + JSON.stringify(drawn));
    await t.press('[data-action="hole-prev"]');
    await waitForHeader(tp, "[data-dtg]", "DTG circle 1/4");
    // Offsets stay while distance to go is shown (it returns to them): no zero
    // to tap, and the key is refused, saying so.
    if (await tp.isVisible('[data-action="zero-x"]')) throw new Error("zero X can be tapped in distance to go");
    await tp.keyboard.press("Shift+X");
    await waitFor(tp, "the notice", () => !document.querySelector("#notice").hidden);

    await kp.keyboard.press("b");
    await kp.fill('#circle [data-field="cx"]', "0");
    await kp.fill('#circle [data-field="cy"]', "0");
    await kp.fill('#circle [data-field="diameter"]', "10");
    await kp.fill('#circle [data-field="count"]', "3");
    await kp.fill('#circle [data-field="start"]', "0");
    await kp.fill('#circle [data-field="arc"]', "90");
    await kp.keyboard.press("Enter");
    await waitFor(kp, "the partial-arc note", () => !document.querySelector('[data-info="partial"]').hidden);
    // D4 shows X 1.5, Y 11: hole 1 at (5, 0), hole 3 at (0, 5).
    await waitForTexts(kp, { x: "-3.5000", y: "+11.0000" });
    await kp.keyboard.press("p");
    await waitForTexts(kp, { x: "+1.5000", y: "+6.0000" });
    await kp.keyboard.press("n");
    await kp.keyboard.press("ArrowRight");
    await waitForHeader(kp, "[data-dtg]", "DTG circle 2/3");
    await kp.reload();
    await waitForHeader(kp, "[data-dtg]", "DTG circle 2/3");
    await kp.keyboard.press("Escape");                // leave: back to the datum that was active
    await waitForTexts(kp, { x: "+1.5000", y: "+11.0000" });
    if (await kp.isVisible("[data-dtg]")) throw new Error("DTG still in the header");
    await waitForHeader(kp, "[data-datum]", "D4");
  });

  await step("5. line of holes by keys and by touch", async () => {
    await kp.keyboard.press("l");
    await kp.keyboard.type("0");                      // start X (the first field, selected)
    await kp.keyboard.press("Tab");
    await kp.keyboard.press("Control+a");
    await kp.keyboard.type("11");                     // start Y
    await kp.fill('#line [data-field="angle"]', "90");
    await kp.fill('#line [data-field="count"]', "3");
    await kp.fill('#line [data-field="spacing"]', "");
    await kp.fill('#line [data-field="length"]', "4");
    await kp.keyboard.press("Enter");
    await waitForHeader(kp, "[data-dtg]", "DTG line 1/3");
    await waitForTexts(kp, { x: "+1.5000", y: "+0.0000" });
    await kp.keyboard.press("n");
    await waitForTexts(kp, { y: "-2.0000" });
    await kp.keyboard.press("Escape");

    await t.press('[data-action="holes-leave"]');
    await t.press('[data-action="line"]');
    await tp.fill('#line [data-field="x"]', "1");
    await tp.fill('#line [data-field="y"]', "11");
    await tp.fill('#line [data-field="angle"]', "0");
    await tp.fill('#line [data-field="count"]', "5");
    await tp.fill('#line [data-field="spacing"]', "0.5");
    await tp.fill('#line [data-field="length"]', "");
    await t.press('[data-action="line-go"]');
    await t.press('[data-action="hole-next"]');
    await t.press('[data-action="hole-next"]');
    await waitForTexts(tp, { x: "+0.8500", y: "+0.0000" });   // 2.85 in D1, hole 3 at 2
  });

  await step("6. tool offsets: the table, the tool in the header, by touch and by keys", async () => {
    await t.press('[data-action="holes-leave"]');
    await t.press('[data-action="tools"]');
    await t.press('[data-action="tool-add"]');
    await t.press('[data-action="tool-add"]');
    await tp.fill('[data-tool-row="2"] [data-field="name"]', "boring bar");
    await tp.fill('[data-tool-row="2"] [data-field="offset"][data-for="x"]', "0.25");
    await tp.fill('[data-tool-row="2"] [data-field="number"]', "12");
    await tp.press('[data-tool-row="2"] [data-field="number"]', "Tab");
    await t.press('[data-action="tool-12"]');
    await t.press('#tools [data-action="close"]');
    await waitForHeader(tp, "[data-tool]", "T12 boring bar");
    await waitForTexts(tp, { x: "+3.1000" });
    await tp.keyboard.press("t");
    await t.keypad("0");
    await waitForHeader(tp, "[data-tool]", "T\u2013");
    await waitForTexts(tp, { x: "+2.8500" });
    await tp.keyboard.press("t");
    await t.keypad("12");
    await waitForTexts(tp, { x: "+3.1000" });
    await t.press('[data-action="undo"]');
    await waitForHeader(tp, "[data-tool]", "T\u2013");
    await t.press('[data-action="undo"]');
    await waitForHeader(tp, "[data-tool]", "T12");
    await tp.reload();
    await waitForHeader(tp, "[data-tool]", "T12 boring bar");
    await waitForTexts(tp, { x: "+3.1000" });
    await t.press('[data-action="tools"]');
    const rows = await tp.$$eval("[data-tool-row]", (all) => all.map((r) => r.dataset.toolRow).join(","));
    if (rows !== "1,12") throw new Error("the table holds " + rows);
    await tp.keyboard.press("Escape");
  });

  await step("8. display settings: labels, decimals, large digits, black on white", async () => {
    await kp.keyboard.press("s");
    await kp.fill('[data-setting="label"][data-for="y"]', "Z");
    await kp.press('[data-setting="label"][data-for="y"]', "Tab");
    await kp.selectOption('[data-setting="decimals"]', "2");
    await kp.focus('[data-setting="large"]');
    await kp.keyboard.press("Space");
    await kp.focus('[data-setting="contrast"]');
    await kp.keyboard.press("Space");
    await kp.keyboard.press("Escape");
    await waitForTexts(kp, { x: "+1.50", y: "+11.00" });
    const look = await kp.evaluate(() => ({
      label: document.querySelector('[data-label="y"]').textContent,
      keys: document.querySelector('[data-action="zero-x"]').offsetParent !== null,
      bg: getComputedStyle(document.body).backgroundColor,
      ink: getComputedStyle(document.querySelector('[data-axis="x"]')).color,
    }));
    if (look.label !== "Z" || look.keys || look.bg !== "rgb(255, 255, 255)" || look.ink !== "rgb(0, 0, 0)")
      throw new Error("the settings show " + JSON.stringify(look));
    await kp.keyboard.press("y");                     // axis y keeps its key y, labelled Z
    await kp.keyboard.press("Enter");
    await k.keypad("1");
    await waitForTexts(kp, { y: "+1.00" });
    await kp.keyboard.press("s");
    await kp.focus('[data-setting="contrast"]');
    await kp.keyboard.press("Space");
    await kp.focus('[data-setting="large"]');
    await kp.keyboard.press("Space");
    await kp.keyboard.press("Escape");
  });

  await step("9. the help says only this browser changes; the server's values stay the sender's", async () => {
    await kp.keyboard.press("?");
    await waitFor(kp, "the help", () => !document.querySelector('[data-panel="help"]').hidden &&
      document.querySelector('[data-panel="help"]').textContent.includes("changes only what this browser shows"));
    await kp.keyboard.press("Escape");
    await t.press('[data-action="help"]');
    await t.press('#help [data-action="close"]');
    const served = await kp.evaluate(async (u) => (await fetch(u)).json(), "/api/positions?from=" + o.sender);
    // The page's files: each with its type, none sniffed, none loading from elsewhere.
    const files = await kp.evaluate(async () => Promise.all(["/page.mjs", "/dro.mjs", "/style.css", "/index.html", "/nothing.mjs"]
      .map(async (u) => { const r = await fetch(u); return [u, r.status, r.headers.get("content-type"), r.headers.get("x-content-type-options"), r.headers.get("content-security-policy")]; })));
    for (const [u, status, type, nosniff, policy] of files) {
      const want = { "/page.mjs": "text/javascript", "/dro.mjs": "text/javascript", "/style.css": "text/css" }[u];
      if (!want) { if (status !== 404) throw new Error(u + " answered " + status); continue; }
      if (status !== 200 || !type.startsWith(want) || nosniff !== "nosniff" || !/default-src 'none'; script-src 'self'/.test(policy || ""))
        throw new Error(u + ": " + [status, type, nosniff, policy].join(" | "));
    }
    if (served.x !== 4.5 || served.y !== 11 || served.z !== 6 || served.w !== 1.5) throw new Error("the server has " + JSON.stringify(served));
  });

  await step("NO SIGNAL and stale win over every mode", async () => {
    await kp.keyboard.press("b");
    await kp.keyboard.press("Enter");                 // the last circle again
    await waitForHeader(kp, "[data-dtg]", "DTG circle");
    process.kill(senderPid, "SIGSTOP");
    try {
      for (const p of [kp, tp]) {
        await waitFor(p, "NO SIGNAL", () => document.querySelector("#state").dataset.state === "stale");
        const o = await opacities(p);
        if (!o.length || o.some((v) => v > 0.5)) throw new Error("digits shown as current: opacities " + o.join(","));
      }
    } finally {
      process.kill(senderPid, "SIGCONT");
    }
    await waitFor(kp, "LIVE", () => document.querySelector("#state").dataset.state === "live");
    await kp.keyboard.press("Escape");
  });

  let exported = null;
  await step("export, then import into a fresh profile: the same display", async () => {
    await t.press('[data-action="datums"]');
    const [download] = await Promise.all([tp.waitForEvent("download"), t.press('[data-action="export"]')]);
    exported = path.join(o.artifacts, "posweb-datums.json");
    await download.saveAs(exported);
    await t.press('#datums [data-action="close"]');
    const fresh = await browser.newContext({ viewport: { width: 1180, height: 820 }, hasTouch: true });
    try {
      const fp = await fresh.newPage();
      fp.on("pageerror", (e) => { failed(); console.log("not ok - the page threw: " + e.message); });
      await fp.goto(url);
      await waitForTexts(fp, { x: "+4.5000" });
      await fp.tap('[data-action="datums"]');
      await fp.setInputFiles('[data-role="import"]', exported);
      await waitForHeader(fp, "[data-tool]", "T12");
      const want = [await texts(tp), await header(tp)], got = [await texts(fp), await header(fp)];
      if (JSON.stringify(want) !== JSON.stringify(got)) throw new Error("imported " + JSON.stringify(got) + ", exported " + JSON.stringify(want));
      // Not a file of datums: refused, nothing changed.
      await fp.tap('[data-action="datums"]');
      await fp.setInputFiles('[data-role="import"]', { name: "x.json", mimeType: "application/json", buffer: Buffer.from('{"a":1}') });
      await waitFor(fp, "the refusal", () => document.querySelector('[data-info="import-error"]').textContent !== "");
      if (JSON.stringify(await texts(fp)) !== JSON.stringify(want[0])) throw new Error("a refused file changed the display");
    } finally {
      await fresh.close();
    }
  });
  await keys.close();
  await touch.close();
  return exported;
}

// No text overlaps another and none lies outside the screen, by the boxes of
// the text itself (text scrolled out of sight in a panel or list that scrolls
// is not shown, so not counted). With a panel open, its text alone (the page
// beneath is covered).
async function checkText(p, name) {
  const bad = await p.evaluate(() => {
    const out = [], boxes = [];
    const panel = document.querySelector(".panel:not([hidden])");
    // A panel may scroll down, never sideways: what is beside it is out of reach on a phone.
    if (panel && panel.firstElementChild.scrollWidth > panel.firstElementChild.clientWidth + 1)
      out.push("the panel is " + panel.firstElementChild.scrollWidth + " px wide in " + panel.firstElementChild.clientWidth);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.nodeValue.trim() || el.closest("[hidden], svg, option, #notice") || (panel && !panel.contains(el))) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || Number(style.opacity) === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.width < 1 || r.height < 1) continue;
        let box = { l: r.left, t: r.top, r: r.right, b: r.bottom }, scrolls = false;
        for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
          const s = getComputedStyle(a);
          if (!/auto|scroll|hidden/.test(s.overflowX + s.overflowY)) continue;
          const c = a.getBoundingClientRect();
          scrolls = true;
          box = { l: Math.max(box.l, c.left), t: Math.max(box.t, c.top), r: Math.min(box.r, c.right), b: Math.min(box.b, c.bottom) };
        }
        const what = JSON.stringify(n.nodeValue.trim().slice(0, 24));
        if (box.r - box.l < 1 || box.b - box.t < 1) continue;   // scrolled out of sight
        if (!scrolls && (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5))
          out.push(what + " outside the screen");
        boxes.push({ what, box });
      }
    }
    for (let i = 0; i < boxes.length; ++i)
      for (let j = i + 1; j < boxes.length; ++j) {
        const a = boxes[i].box, b = boxes[j].box;
        const w = Math.min(a.r, b.r) - Math.max(a.l, b.l), h = Math.min(a.b, b.b) - Math.max(a.t, b.t);
        if (w > 1 && h > 1) out.push(boxes[i].what + " overlaps " + boxes[j].what);
      }
    return out;
  });
  if (bad.length) throw new Error(name + ": " + bad.slice(0, 8).join(", ") + (bad.length > 8 ? " and " + (bad.length - 8) + " more" : ""));
}

// Each mode at one size: the readout, the keypad, a bolt-hole circle, a line,
// the tools, the settings, the help; the controls big enough to touch and the
// header's modes in sight in each.
async function shootModes(browser, url, name, viewport, extra, exported, artifacts) {
  const c = await browser.newContext({ viewport, ...extra });
  try {
    const p = await c.newPage();
    await p.goto(url);
    await p.waitForFunction(() => document.querySelector("#state").dataset.state === "live", null, { timeout: WAIT_MS });
    await p.click('[data-action="datums"]');
    await p.setInputFiles('[data-role="import"]', exported);
    await waitForHeader(p, "[data-tool]", "T12");
    await p.evaluate(() => { document.querySelector("#notice").hidden = true; });
    const problems = [];
    const shot = async (mode) => {
      for (const check of [checkTargets, checkText])
        await check(p, name + " " + mode).catch((e) => problems.push(e.message));
      await p.screenshot({ path: path.join(artifacts, "posweb-" + mode + "-" + name + ".png") });
    };
    await shot("datum");
    await p.click('[data-action="preset-x"]');
    await p.keyboard.type("0.1+0.25");
    // The keypad shows the axis, its value now and the result before Enter.
    const preview = await p.textContent('[data-info="keypad-preview"]');
    if (!/^X now [+-]\d+\.\d{4} \u2192 \+0\.3500$/.test(preview)) throw new Error("the keypad shows " + JSON.stringify(preview));
    await shot("keypad");
    await p.keyboard.press("Escape");
    await p.click('[data-action="circle"]');
    await p.click('[data-action="centre-here"]');
    await p.fill('#circle [data-field="diameter"]', "20");
    await p.fill('#circle [data-field="count"]', "6");
    await p.fill('#circle [data-field="arc"]', "360");
    await p.click('[data-action="circle-go"]');
    await p.click('[data-action="hole-next"]');
    await waitForHeader(p, "[data-dtg]", "DTG circle 2/6");
    // The drawing of the holes is a drawing, not a strip, at every size.
    const drawing = await p.evaluate(() => document.querySelector("#holes svg").getBoundingClientRect().height);
    if (drawing < 150) problems.push(name + " circle: the drawing is " + Math.round(drawing) + " px high");
    await shot("circle");
    await p.click('[data-action="holes-leave"]');
    await p.click('[data-action="line"]');
    await p.click('[data-action="line-go"]');
    await shot("line");
    await p.click('[data-action="holes-leave"]');
    await p.keyboard.press("g");
    await p.click('[data-action="grid-here"]');
    await p.keyboard.press("Enter");
    await waitForHeader(p, "[data-dtg]", "DTG grid 1/12");
    await shot("grid");
    await p.click('[data-action="holes-leave"]');
    for (const mode of ["tools", "settings", "help", "taper"]) {
      if (mode === "taper") await p.keyboard.press("k");
      else await p.click('[data-action="' + mode + '"]');
      await shot(mode);
      await p.keyboard.press("Escape");
    }
    if (problems.length) throw new Error(problems.join("; "));
  } finally {
    await c.close();
  }
}

module.exports = { run, shootModes, texts, waitFor, waitForTexts };
