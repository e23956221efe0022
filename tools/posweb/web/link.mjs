// SPDX-License-Identifier: MIT
// The link to posweb: a WebSocket to /ws (with the page's ?from= choice),
// reopened by itself with growing pauses, and taken as lost when not even the
// heartbeat comes. Calls onView(view) for each view, onState(state) with
// "connecting", "up" or "down"; acknowledges the views shown about once a
// second (posweb drops a client that has acknowledged nothing for 10 s).

const LINK_SILENT_MS = 1500;  // the server speaks at least every 500 ms

export function chosenSender() {
  return new URLSearchParams(location.search).get("from") || "";
}

export function openLink(onView, onState) {
  let socket = null, silence = 0, retry = 0, backoff = 250, acked = 0;

  function connect() {
    const from = chosenSender();
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws" +
      (from ? "?from=" + encodeURIComponent(from) : "");
    let s;
    try {
      s = new WebSocket(url);
    } catch (e) {
      return lost();
    }
    socket = s;
    // A socket that never opens is given up as one that falls silent.
    watch();
    s.onopen = () => { if (s === socket) { backoff = 250; watch(); } };
    s.onmessage = (event) => {
      if (s !== socket) return;
      let v;
      try { v = JSON.parse(event.data); } catch (e) { return; }
      if (!v || typeof v !== "object") return;
      watch();
      onState("up");
      onView(v);
      if (Date.now() - acked >= 1000) { acked = Date.now(); s.send("ack"); }  // shown: posweb keeps the link
    };
    s.onclose = () => { if (s === socket) lost(); };
    s.onerror = () => { if (s === socket) s.close(); };
  }
  // Nothing for a while, not even the heartbeat: the link is gone even if
  // the socket has not noticed yet.
  function watch() {
    clearTimeout(silence);
    silence = setTimeout(() => { if (socket) socket.close(); lost(); }, LINK_SILENT_MS);
  }
  function forget(s) {
    s.onclose = s.onmessage = s.onerror = s.onopen = null;
  }
  function lost() {
    clearTimeout(silence);
    if (socket) forget(socket);
    socket = null;
    onState("down");
    schedule(backoff);
    backoff = Math.min(backoff * 2, 5000);
  }
  function schedule(delay) {
    clearTimeout(retry);
    retry = setTimeout(connect, delay + (delay ? Math.random() * delay / 4 : 0));
  }
  // Another sender chosen: a new socket at once.
  function restart() {
    clearTimeout(silence);
    if (socket) {
      const s = socket;
      socket = null;
      forget(s);
      s.close();
    }
    onState("connecting");
    schedule(0);
  }

  connect();
  return { restart };
}
