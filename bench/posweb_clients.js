// SPDX-License-Identifier: MIT
// node --experimental-websocket posweb_clients.js URL CLIENTS SECONDS
//
// CLIENTS WebSocket clients of posweb's /ws, all reading, for SECONDS seconds
// (at most 120); then prints one line:
//   clients N open N messages_per_client_per_s MIN AVG MAX bytes_per_s B
// Prints "ready" once every client has its first message, so that a caller
// can start measuring then. Run it only inside a network namespace made for
// the benchmark.
"use strict";

const [url, clientsText, secondsText] = process.argv.slice(2);
const clients = Math.max(1, Math.min(2000, Number(clientsText) || 50));
const seconds = Math.max(1, Math.min(120, Number(secondsText) || 10));

const counts = new Array(clients).fill(0);
const acked = new Array(clients).fill(0);
let bytes = 0, open = 0, ready = 0, started = 0;

for (let i = 0; i < clients; ++i) {
  const ws = new WebSocket(url);
  ws.onopen = () => { open += 1; };
  ws.onmessage = (event) => {
    if (counts[i] === 0 && ++ready === clients) {
      console.log("ready");
      started = performance.now();
      counts.fill(0);
      bytes = 0;
      setTimeout(report, seconds * 1000);
    }
    counts[i] += 1;
    bytes += event.data.length;
    const now = performance.now();
    if (now - acked[i] >= 1000) { acked[i] = now; ws.send("ack"); }  // as the page acknowledges what it shows
  };
  ws.onerror = () => {};
}

function report() {
  const took = (performance.now() - started) / 1000;
  const rates = counts.map((c) => c / took);
  const avg = rates.reduce((a, b) => a + b, 0) / rates.length;
  console.log("clients " + clients + " open " + open + " messages_per_client_per_s " +
    Math.min(...rates).toFixed(1) + " " + avg.toFixed(1) + " " + Math.max(...rates).toFixed(1) +
    " bytes_per_s " + Math.round(bytes / took));
  process.exit(0);
}

// A safeguard: the run ends by itself whatever happens.
setTimeout(() => { console.log("clients " + clients + " open " + open + " not all ready"); process.exit(1); },
  (seconds + 30) * 1000);
