// SPDX-License-Identifier: MIT
// The posweb page in a real browser: Debian's chromium driven by
// playwright-core, run inside the test's logging namespace (the caller starts
// it there, beside possend on a simulated card in the machine namespace).
// This script starts posweb itself, so that it can stop and start it again
// between the page's steps (a browser that sees its server go and come back);
// everything else the test starts through the harness (e2e::Program).
//
//   node posweb_browser.js --posweb PATH --listen ADDRESS:PORT --netstack-cfg PATH
//        --encoders PATH --sender-pid PID --sender ADDRESS --other-sender ADDRESS
//        --artifacts DIR
//
// possend (its pid and address given) runs on the simulated card whose encoder
// file is given; another sender sends X = -2.25 from the other address. The
// page is opened with ?from= possend's address, except where the choice of
// sender is the test.
//
// Prints one line per step ("ok - ..." or "not ok - ...") and ends with
// status 0 when every step passed. Screenshots go to the artifacts folder.
"use strict";

const { chromium } = require("playwright-core");
const readout = require("./posweb_readout_steps.js");
const faults = require("./posweb_page_faults.js");
const consoleSteps = require("./posweb_console_steps.js");
const { setCounts, startPosweb, stopPosweb } = require("./posweb_harness.js");
const fs = require("node:fs");
const path = require("node:path");

const WAIT_MS = 10000;  // a safeguard: a passing step never waits this long
const AXES = ["x", "y", "z", "w"];

function options() {
  const o = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const k of ["posweb", "listen", "netstack-cfg", "encoders", "sender-pid", "sender", "other-sender", "artifacts"])
    if (!o[k]) throw new Error("missing --" + k);
  return o;
}

// ---- what the page shows ----

async function axisTexts(page) {
  return page.evaluate((axes) => Object.fromEntries(
    axes.map((a) => [a, document.querySelector('[data-axis="' + a + '"]').textContent])), AXES);
}

async function waitForAxes(page, expected) {
  try {
    await page.waitForFunction((e) => Object.entries(e).every(
      ([a, t]) => document.querySelector('[data-axis="' + a + '"]').textContent === t), expected, { timeout: WAIT_MS });
  } catch (e) {
    throw new Error("the page shows " + JSON.stringify(await axisTexts(page)) + ", not " + JSON.stringify(expected));
  }
}

async function waitForState(page, state, text) {
  try {
    await page.waitForFunction(([s, t]) => {
      const el = document.querySelector("[data-state]");
      return el.dataset.state === s && (!t || el.textContent.includes(t));
    }, [state, text], { timeout: WAIT_MS });
  } catch (e) {
    const now = await page.evaluate(() => {
      const el = document.querySelector("[data-state]");
      return el.dataset.state + " \"" + el.textContent + "\"";
    });
    throw new Error("the state is " + now + ", not " + state + (text ? " \"" + text + "\"" : ""));
  }
}

async function modes(page) {
  return page.evaluate((axes) => axes.map((a) => document.querySelector('[data-mode="' + a + '"]').textContent).join(" "), AXES);
}

async function digitsOpacity(page) {
  return page.evaluate(() => Number(getComputedStyle(document.querySelector('[data-axis="x"]')).opacity));
}

// The four values fit their rows and the screen, overlap nothing and fill
// their room (the digits are as large as the screen allows).
async function checkLayout(page, name) {
  const m = await page.evaluate((axes) => {
    const rect = (el) => { const r = el.getBoundingClientRect(); return { l: r.left, r: r.right, t: r.top, b: r.bottom, w: r.width, h: r.height }; };
    return {
      vw: innerWidth, vh: innerHeight,
      axes: axes.map((a) => {
        const v = document.querySelector('[data-axis="' + a + '"]');
        return { a, value: rect(v), box: rect(v.parentElement),
          // The buttons shown (large digits hide zero and half).
          buttons: [...document.querySelectorAll('[data-action$="-' + a + '"]')].filter((b) => b.getClientRects().length).map(rect) };
      }),
      abs: rect(document.querySelector('[data-action="abs"]')),
    };
  }, AXES);
  const problems = [];
  const inside = (r) => r.l >= -0.5 && r.t >= -0.5 && r.r <= m.vw + 0.5 && r.b <= m.vh + 0.5 && r.w > 0 && r.h > 0;
  for (const a of m.axes) {
    if (!inside(a.value)) problems.push(a.a + " off the screen");
    if (a.value.w > a.box.w + 1) problems.push(a.a + " wider than its room");
    if (a.value.w < 0.6 * a.box.w && a.value.h < 0.6 * a.box.h) problems.push(a.a + " small for its room");
    for (const b of a.buttons) {
      if (!inside(b)) problems.push(a.a + " button off the screen");
      if (b.h < 36 || b.w < 36) problems.push(a.a + " button too small to touch");
    }
  }
  for (let i = 1; i < m.axes.length; ++i)
    if (m.axes[i].value.t < m.axes[i - 1].value.b) problems.push(m.axes[i].a + " overlaps " + m.axes[i - 1].a);
  if (!inside(m.abs)) problems.push("ABS off the screen");
  if (problems.length) throw new Error(name + ": " + problems.join(", ") + " " + JSON.stringify(m));
}

// ---- the steps ----

async function main() {
  const o = options();
  fs.mkdirSync(o.artifacts, { recursive: true });
  const site = "http://" + o.listen + "/";
  const url = site + "?from=" + o.sender;
  const senderPid = Number(o["sender-pid"]);
  let server = await startPosweb(o);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  let failed = 0;
  const step = async (name, body) => {
    const started = Date.now();
    try {
      await body();
      console.log("ok - " + name + " (" + ((Date.now() - started) / 1000).toFixed(1) + " s)");
    } catch (e) {
      failed += 1;
      console.log("not ok - " + name + ": " + (e && e.message ? e.message : e));
    }
  };

  try {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const page = await context.newPage();
    page.on("pageerror", (e) => { failed += 1; console.log("not ok - the page threw: " + e.message); });

    await step("the page shows live positions", async () => {
      await page.goto(url);
      setCounts(o.encoders, 0, 0, 0, 0);
      await waitForState(page, "live", "LIVE");
      await waitForAxes(page, { x: "+0.0000", y: "+0.0000", z: "+0.0000", w: "+0.0000" });
    });

    // X has 3200 counts per inch: 100 counts are 1/32 inch, a tie at four
    // decimals that goes to the even digit, as the terminal readout prints it.
    const cases = [
      [[100, -500, 0, 123456], { x: "+0.0312", y: "-0.5000", z: "+0.0000", w: "+123.4560" }],
      [[300, 1, -1, -7], { x: "+0.0938", y: "+0.0010", z: "-0.0010", w: "-0.0070" }],
      [[-6400, 25400, 999999, 0], { x: "-2.0000", y: "+25.4000", z: "+999.9990", w: "+0.0000" }],
    ];
    for (const [counts, expected] of cases)
      await step("digits for counts " + counts.join(" "), async () => {
        setCounts(o.encoders, ...counts);
        await waitForAxes(page, expected);
      });

    await step("NO SIGNAL when the datagrams stop, and back by itself", async () => {
      process.kill(senderPid, "SIGSTOP");
      try {
        await waitForState(page, "stale", "NO SIGNAL");
        const opacity = await digitsOpacity(page);
        if (!(opacity < 0.5)) throw new Error("the digits are not dimmed (opacity " + opacity + ")");
        await waitForAxes(page, { x: "-2.0000", y: "+25.4000" });  // the last positions stay
      } finally {
        process.kill(senderPid, "SIGCONT");
      }
      await waitForState(page, "live", "LIVE");
      const opacity = await digitsOpacity(page);
      if (!(opacity > 0.9)) throw new Error("the digits stay dimmed (opacity " + opacity + ")");
    });

    await step("zero, half and ABS; the offsets survive a reload", async () => {
      setCounts(o.encoders, 6400, 1000, 0, 0);  // X 2 inches, Y 1
      await waitForAxes(page, { x: "+2.0000", y: "+1.0000" });
      await page.click('[data-action="zero-x"]');
      await waitForAxes(page, { x: "+0.0000", y: "+1.0000" });
      if (await modes(page) !== "INC D1 D1 D1") throw new Error("modes " + await modes(page));
      setCounts(o.encoders, 9600, 1000, 0, 0);  // X moves 1 inch
      await waitForAxes(page, { x: "+1.0000" });
      await page.click('[data-action="half-x"]');  // centre finding
      await waitForAxes(page, { x: "+0.5000" });
      await page.keyboard.press("Shift+Y");       // zero Y from the keyboard
      await waitForAxes(page, { x: "+0.5000", y: "+0.0000" });
      await page.reload();
      await waitForState(page, "live");
      await waitForAxes(page, { x: "+0.5000", y: "+0.0000", z: "+0.0000" });
      if (await modes(page) !== "INC INC D1 D1") throw new Error("after the reload, modes " + await modes(page));
      await page.click('[data-action="abs"]');
      await waitForAxes(page, { x: "+3.0000", y: "+1.0000" });
      if (await modes(page) !== "ABS ABS ABS ABS") throw new Error("after ABS, modes " + await modes(page));
      await page.click('[data-action="half-z"]');
      await page.keyboard.press("a");
      if (await modes(page) !== "ABS ABS ABS ABS") throw new Error("after the a key, modes " + await modes(page));
    });

    await step("NO SIGNAL at once when the server goes, and back when it returns", async () => {
      await stopPosweb(server);
      try {
        await waitForState(page, "stale", "NO SIGNAL");
        // The header says posweb is lost, and its age counts on.
        const age = () => page.evaluate(() => parseFloat(document.querySelector('[data-info="age"]').textContent));
        const first = await age();
        await page.waitForFunction((a) => parseFloat(document.querySelector('[data-info="age"]').textContent) >= a + 0.5 &&
          !document.querySelector('[data-info="lost"]').hidden && document.querySelector('[data-info="rate"]').textContent === "\u2013",
        first, { timeout: WAIT_MS }).catch(async () => {
          throw new Error("the header froze at " + await page.evaluate(() => document.querySelector("#sender").innerText.replace(/\s+/g, " ")));
        });
      } finally {
        server = await startPosweb(o);
      }
      await waitForState(page, "live", "LIVE");
      await waitForAxes(page, { x: "+3.0000", y: "+1.0000" });
    });

    await step("the other sender chosen in the page, kept in its address", async () => {
      const p = await context.newPage();
      try {
        await p.goto(site);
        await p.waitForFunction(() => !document.querySelector("#choose").hidden, null, { timeout: WAIT_MS });
        const options = await p.$$eval('[data-role="sender"] option', (all) => all.map((x) => x.value));
        const want = ["", o.sender, o["other-sender"]].sort().join(",");
        if (options.slice().sort().join(",") !== want) throw new Error("the choices are " + options.join(","));
        await p.selectOption('[data-role="sender"]', o["other-sender"]);
        await waitForAxes(p, { x: "-2.2500" });
        if (new URL(p.url()).searchParams.get("from") !== o["other-sender"]) throw new Error("the address is " + p.url());
        await p.reload();
        await waitForState(p, "live");
        await waitForAxes(p, { x: "-2.2500" });
        if (await p.inputValue('[data-role="sender"]') !== o["other-sender"]) throw new Error("the choice is lost");
        await p.selectOption('[data-role="sender"]', o.sender);
        await waitForAxes(p, { x: "+3.0000" });
        await p.selectOption('[data-role="sender"]', "");
        if (new URL(p.url()).searchParams.has("from")) throw new Error("first heard keeps " + p.url());
      } finally {
        await p.close();
      }
    });

    // The readout's modes: presets, datums, sums, holes, tools, settings.
    const exported = await readout.run({ browser, step, url, o, setCounts, senderPid, failed: () => { failed += 1; } });

    await faults.run({ browser, step, url, o, setCounts, senderPid, failed: () => { failed += 1; } });
    await consoleSteps.run({ browser, step, url, o, setCounts, failed: () => { failed += 1; } });

    const sizes = [
      ["phone", { width: 390, height: 844 }, { isMobile: true, hasTouch: true, deviceScaleFactor: 2 }],
      ["tablet", { width: 1180, height: 820 }, { hasTouch: true }],
      ["small-tablet", { width: 1024, height: 768 }, { hasTouch: true }],
      ["1080p", { width: 1920, height: 1080 }, {}],
    ];
    setCounts(o.encoders, -40960, 25400, 3175, 2052);
    for (const [name, viewport, extra] of sizes)
      await step("layout and screenshot, " + name + " " + viewport.width + "x" + viewport.height, async () => {
        const c = await browser.newContext({ viewport, ...extra });
        try {
          const p = await c.newPage();
          await p.goto(url);
          await waitForState(p, "live");
          await waitForAxes(p, { x: "-12.8000", y: "+25.4000", z: "+3.1750", w: "+2.0520" });
          await checkLayout(p, name);
          await p.screenshot({ path: path.join(o.artifacts, "posweb-" + name + ".png") });
          if (name === "tablet") return;
          // Large digits take the room the buttons leave: taller digits, the layout still sound.
          const height = () => p.evaluate(() => {
            const el = document.querySelector('[data-axis="x"]'), v = el.getBoundingClientRect(), box = el.parentElement.getBoundingClientRect();
            return { h: v.height, w: v.width, boxH: box.height, boxW: box.width };
          });
          const before = await height();
          await p.keyboard.press("s");
          await p.click('[data-setting="large"]');
          await p.keyboard.press("Escape");
          await p.waitForFunction(() => document.body.classList.contains("large"), null, { timeout: 10000 });
          const after = await height();
          await checkLayout(p, name + " large digits");
          await readout.checkText(p, name + " large digits");
          await p.screenshot({ path: path.join(o.artifacts, "posweb-large-" + name + ".png") });
          console.log("# " + name + " large digits " + JSON.stringify({ before, after }));
          // As large as the room allows: the width or the height filled, never smaller than
          // without; on a phone on end (the width holds them) taller into the height the buttons left.
          const fills = after.w >= 0.9 * after.boxW || after.h >= 0.6 * after.boxH;
          if (!fills || after.h < before.h - 0.5 || (name === "phone" && after.h < 1.5 * before.h))
            throw new Error(name + ": large digits " + JSON.stringify(after) + ", without " + JSON.stringify(before));
        } finally {
          await c.close();
        }
      });
    for (const [name, viewport, extra] of sizes)
      await step("each mode at " + name + ", controls large enough to touch, screenshots", async () => {
        if (!exported) throw new Error("no exported datums to show");
        await readout.shootModes(browser, url, name, viewport, extra, exported, o.artifacts);
      });
  } finally {
    await browser.close();
    await stopPosweb(server).catch((e) => { failed += 1; console.log("not ok - " + e.message); });
  }
  console.log(failed === 0 ? "all steps passed" : failed + " steps failed");
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((e) => {
  console.log("not ok - " + (e && e.stack ? e.stack : e));
  process.exitCode = 1;
});
