// SPDX-License-Identifier: MIT
// node posweb_latency.js URL ENCODER_FILE SAMPLES
//
// From an encoder change to the page's text changing, in Debian's chromium
// (driven by playwright-core from tests/browser): writes a new X count into the
// simulated card's encoder file, notes the time, and lets the page note when
// the X digits first show the new value (a MutationObserver in the page). Both
// times are on this machine's clock. Prints one line:
//   samples N p50_ms A p90_ms B p99_ms C max_ms D
// Run it inside the benchmark's logging namespace, beside possend on a sim:
// card (1000 counts per inch on X) and posweb.
"use strict";

const path = require("node:path");
const fs = require("node:fs");
const { chromium } = require(path.join(__dirname, "../tests/browser/node_modules/playwright-core"));

const [url, encoders, samplesText] = process.argv.slice(2);
const samples = Math.max(10, Math.min(2000, Number(samplesText) || 300));

function setX(counts) {
  const b = Buffer.alloc(16);
  b.writeInt32LE(counts, 0);
  const fd = fs.openSync(encoders, "r+");
  try { fs.writeSync(fd, b, 0, 16, 0); } finally { fs.closeSync(fd); }
}

function text(counts) {
  const v = Math.abs(counts) / 1000;
  return (counts < 0 ? "-" : "+") + v.toFixed(4);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
    await page.goto(url);
    await page.waitForFunction(() => document.querySelector("[data-state]").dataset.state === "live");
    // The page notes, on this machine's clock, when X first shows each text.
    await page.evaluate(() => {
      window.shownAt = {};
      const x = document.querySelector('[data-axis="x"]');
      new MutationObserver(() => {
        const t = x.textContent;
        if (!(t in window.shownAt)) window.shownAt[t] = performance.timeOrigin + performance.now();
      }).observe(x, { childList: true, characterData: true, subtree: true });
    });
    const latencies = [];
    for (let i = 1; i <= samples; ++i) {
      const counts = i * 7;
      const expected = text(counts);
      const writtenAt = performance.timeOrigin + performance.now();
      setX(counts);
      await page.waitForFunction((e) => e in window.shownAt, expected, { timeout: 10000 });
      const shownAt = await page.evaluate((e) => window.shownAt[e], expected);
      latencies.push(shownAt - writtenAt);
      await sleep(40 + Math.random() * 80);  // changes at no fixed phase to the pushes
    }
    latencies.sort((a, b) => a - b);
    const at = (q) => latencies[Math.min(latencies.length - 1, Math.ceil(q * latencies.length) - 1)].toFixed(1);
    console.log("samples " + latencies.length + " p50_ms " + at(0.5) + " p90_ms " + at(0.9) + " p99_ms " + at(0.99) +
      " max_ms " + latencies[latencies.length - 1].toFixed(1));
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
