// SPDX-License-Identifier: MIT
// What the browser scripts share: posweb started and stopped by the script
// (in the namespace the script runs in), and the simulated card's encoders.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");

const WAIT_MS = 10000;  // a safeguard: a passing step never waits this long

function startPosweb(o) {
  return new Promise((resolve, reject) => {
    const child = spawn(o.posweb, ["--listen", o.listen], {
      env: { ...process.env, NETSTACK_CFG: o["netstack-cfg"], COUNTER_CARD: "none" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    const timer = setTimeout(() => reject(new Error("posweb did not start: " + out)), WAIT_MS);
    const take = (chunk) => {
      out += chunk;
      if (out.includes("posweb: listening on")) { clearTimeout(timer); resolve(child); }
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error("posweb ended with " + code + ": " + out)); });
  });
}

function stopPosweb(child) {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    const timer = setTimeout(() => reject(new Error("posweb did not end")), WAIT_MS);
    child.removeAllListeners("exit");
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(0);
      else reject(new Error("posweb ended with " + (signal || code)));
    });
    child.kill("SIGTERM");
  });
}

// ---- the simulated card's encoders ----

function setCounts(file, x, y, z, w) {
  const b = Buffer.alloc(16);
  [x, y, z, w].forEach((v, i) => b.writeInt32LE(v, i * 4));
  const fd = fs.openSync(file, "r+");
  try { fs.writeSync(fd, b, 0, 16, 0); } finally { fs.closeSync(fd); }
}

module.exports = { setCounts, startPosweb, stopPosweb, WAIT_MS };
