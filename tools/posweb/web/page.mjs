// SPDX-License-Identifier: MIT
// posweb's page: the live positions from the link, shown through this
// browser's record of datums, tools and settings (kept in localStorage per
// sender), the controls by touch and by key, and NO SIGNAL over every mode.
// The arithmetic is dro.mjs's; nothing here changes what the server has.
// Past 400 lines: the one record, the controls that change it and the keys
// are one piece of state and its events, and read best together; the panels'
// drawing is panels.mjs's, the link link.mjs's.
import * as dro from "./dro.mjs";
import { chosenSender, openLink } from "./link.mjs";
import { describePattern, drawHoles, fillHoleList, fillSettings, fillTools, readToolRow } from "./panels.mjs";

const { AXES } = dro;
const STORE = "posweb.readout.";       // + the sender's address
const OLD_STORE = "posweb.offsets";     // the offsets of earlier pages: they become D1
const NOTICE_MS = 4000;

const $ = (sel, root = document) => root.querySelector(sel);
const stateEl = $("#state");
const row = {}, valueEl = {}, modeEl = {}, labelEl = {};
for (const a of [...AXES, "sum"]) {
  row[a] = $('[data-row="' + a + '"]');
  valueEl[a] = $('[data-axis="' + a + '"]');
  modeEl[a] = $('[data-mode="' + a + '"]');
  labelEl[a] = $('[data-label="' + a + '"]');
}
const datumEl = $("[data-datum]"), toolEl = $("[data-tool]"), sumEl = $("[data-sum]"), dtgEl = $("[data-dtg]");
const sourceEl = $('[data-info="source"]'), rateEl = $('[data-info="rate"]'), ageEl = $('[data-info="age"]');
const chooser = $("#choose"), select = $('[data-role="sender"]');
const holesEl = $("#holes"), noticeEl = $("#notice");

let view = null;          // the newest view from the server
let link = "connecting";  // "connecting", "up", "down"
let sender = "";          // whose record is shown
let record = dro.freshRecord();
let selected = "";        // the axis chosen by its key
let panel = null;         // the open panel's name
let keypad = null;        // {title, typed, done(value)}

// ---- the record, kept in this browser per sender ----------------------------

function load(address) {
  let r = null;
  try {
    const text = localStorage.getItem(STORE + address);
    if (text) r = dro.cleanRecord(JSON.parse(text));
    const old = localStorage.getItem(OLD_STORE);
    if (!r && old) {
      r = dro.freshRecord();
      r.datums[1] = dro.cleanRecord({ datums: { 1: JSON.parse(old) } }).datums[1];
      localStorage.removeItem(OLD_STORE);
    }
  } catch (e) { /* unreadable: a fresh record */ }
  return r || dro.freshRecord();
}
function save() {
  if (!sender) return;
  try { localStorage.setItem(STORE + sender, JSON.stringify(record)); } catch (e) { /* private mode: this visit only */ }
}
// `refill` false: the tool table stays as typed (an edit of one of its fields).
function update(next, refill = true) {
  if (next === record) return false;
  record = next;
  save();
  render();
  if (panel === "tools" && refill) fillTools(record, $('[data-info="tool-head"]'), $('[data-info="tool-rows"]'));
  return true;
}
window.addEventListener("storage", (event) => {
  if (sender && event.key === STORE + sender) { record = load(sender); render(); }
});

// ---- what is shown ----------------------------------------------------------

function raws() {
  const r = {};
  for (const a of AXES) r[a] = view && typeof view[a] === "number" ? view[a] : null;
  return r;
}
function currentHole() {
  if (!record.pattern.on) return null;
  return dro.holesOf(record.pattern).holes?.[record.pattern.hole] || null;
}
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setData(node, key, value) {
  if (node.dataset[key] !== value) node.dataset[key] = value;
}
function setState(state, big, why) {
  setData(stateEl, "state", state);
  const first = stateEl.firstChild;
  if (first.nodeValue !== big) first.nodeValue = big;
  setText(stateEl.lastChild, why);
  document.body.classList.toggle("dim", state !== "live");
}
function showValue(a, v) {
  const text = dro.format(v, record.decimals);
  setText(valueEl[a], text);
  valueEl[a].style.setProperty("--chars", String(Math.max(record.decimals + 5, text.length)));
}

function render() {
  const r = raws(), hole = currentHole();
  const body = document.body.classList;
  body.toggle("large", record.large);
  body.toggle("contrast", record.contrast);
  body.toggle("dtg", record.pattern.on);
  for (const a of AXES) {
    row[a].hidden = !record.axes[a].show;
    setText(labelEl[a], record.axes[a].label);
    const shown = dro.shownValue(record, r[a], a);
    const dtg = hole && (a === "x" || a === "y");
    showValue(a, dtg ? dro.distanceToGo(shown, hole[a]) : shown);
    const inc = dro.isOffset(record, a);
    setText(modeEl[a], dtg ? "DTG" : inc ? "INC" : "ABS");
    setData(modeEl[a], "inc", String(inc && !dtg));
    setData(modeEl[a], "dtg", String(!!dtg));
    setData(row[a], "inc", String(inc && !dtg));
    setData(row[a], "dtg", String(!!dtg));
    setData(row[a], "selected", String(selected === a));
  }
  row.sum.hidden = !record.sum.on;
  if (record.sum.on) {
    setText(labelEl.sum, dro.sumLabel(record));
    showValue("sum", dro.sumValue(record, r));
  }
  // The modes in force, always in the header.
  setText(datumEl, dro.datumName(record.active));
  setData(datumEl, "datum", String(record.active));
  const tool = dro.toolOf(record);
  const toolText = tool ? "T" + tool.number + (tool.name ? " " + tool.name : "") : "T\u2013";
  if (toolEl.textContent !== toolText) {
    // The name is left out where the header has no room for it (phones).
    toolEl.textContent = tool ? "T" + tool.number : "T\u2013";
    if (tool && tool.name) toolEl.appendChild(Object.assign(document.createElement("span"), { className: "name-of-tool", textContent: " " + tool.name }));
  }
  setData(toolEl, "tool", String(tool ? tool.number : 0));
  sumEl.hidden = !record.sum.on;
  setText(sumEl, "\u03a3 " + dro.sumLabel(record));
  dtgEl.hidden = !hole;
  setText(dtgEl, hole ? "DTG " + (record.pattern.kind === "line" ? "line" : "circle") + " " + (record.pattern.hole + 1) + "/" +
    dro.holesOf(record.pattern).holes.length : "");
  renderHoles(r, hole);

  if (link === "down") setState("stale", "NO SIGNAL", "no connection to the readout server \u2013 reconnecting");
  else if (link === "connecting") setState("waiting", "WAITING FOR POSITIONS", "connecting");
  else if (!view || view.state === "waiting") setState("waiting", "WAITING FOR POSITIONS", [view && view.source ? "from " + view.source : "", view && view.interface].filter(Boolean).join(" \u2013 "));
  else if (view.state === "stale") setState("stale", "NO SIGNAL", "nothing from " + view.source + " for " + (view.age_ms / 1000).toFixed(1) + " s" + (view.interface ? " \u2013 " + view.interface : ""));
  else setState("live", "LIVE", "");
  if (view) {
    setText(sourceEl, view.source || "\u2013");
    setText(rateEl, String(view.rate));
    setText(ageEl, view.source && view.state !== "waiting" ? (view.age_ms / 1000).toFixed(1) + " s ago" : "\u2013");
    document.title = view.source ? "Position readout \u2013 " + view.source : "Position readout";
  }
  renderChooser();
}

let holesKey = "", drawingKey = "";
function renderHoles(r, hole) {
  holesEl.hidden = !hole;
  if (!hole) { holesKey = drawingKey = ""; return; }
  const x = dro.shownValue(record, r.x, "x"), y = dro.shownValue(record, r.y, "y");
  // The list is redrawn when the holes change, the drawing when the tool moves.
  const key = JSON.stringify([record.pattern, record.decimals, record.axes.x.label, record.axes.y.label]);
  if (key !== holesKey) {
    holesKey = key;
    const { holes, partial } = dro.holesOf(record.pattern);
    setText($('[data-info="pattern"]', holesEl), describePattern(record));
    $('[data-info="partial"]', holesEl).hidden = !partial;
    setText($('[data-info="hole"]', holesEl), "Hole " + (record.pattern.hole + 1) + " of " + holes.length + " at " +
      record.axes.x.label + " " + dro.format(hole.x, record.decimals) + ", " + record.axes.y.label + " " + dro.format(hole.y, record.decimals));
    fillHoleList(record, $('[data-info="holes"]', holesEl));
  }
  const drawing = key + "|" + x + "|" + y;
  if (drawing === drawingKey) return;
  drawingKey = drawing;
  drawHoles(record, $('[data-info="drawing"]', holesEl), x === null || y === null ? null : { x, y });
}

// ---- the sender: ?from=ADDRESS in the page's own address ---------------------

function ipOrder(a, b) {
  const n = (s) => s.split(".").reduce((acc, p) => acc * 256 + Number(p), 0);
  return n(a) - n(b);
}
let chooserKey = "";
function renderChooser() {
  const from = chosenSender();
  const others = view && Array.isArray(view.others) ? view.others.slice() : [];
  const heard = new Set(others);
  if (view && view.source) heard.add(view.source);
  const list = Array.from(heard).sort(ipOrder);
  const show = from !== "" || others.length > 0;
  chooser.hidden = !show;
  const key = from + "|" + list.join(",");
  if (!show || key === chooserKey) return;
  chooserKey = key;
  select.textContent = "";
  const first = document.createElement("option");
  first.value = "";
  first.textContent = "first heard";
  select.appendChild(first);
  for (const address of list) {
    const o = document.createElement("option");
    o.value = address;
    o.textContent = address;
    select.appendChild(o);
  }
  select.value = from;
}
select.addEventListener("change", () => {
  const url = new URL(location.href);
  if (select.value) url.searchParams.set("from", select.value);
  else url.searchParams.delete("from");
  history.replaceState(null, "", url);
  view = null;
  connection.restart();
});

function takeView(v) {
  view = v;
  if (typeof v.source === "string" && v.source && v.source !== sender) {
    sender = v.source;
    record = load(sender);
    closePanel();
  }
  render();
}

// ---- notices ----------------------------------------------------------------

let noticeTimer = 0;
function notice(text) {
  noticeEl.textContent = text;
  noticeEl.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { noticeEl.hidden = true; }, NOTICE_MS);
}
// Offsets stay as they are while distance to go is shown: it returns to them.
function offsetsLocked() {
  if (!record.pattern.on) return false;
  notice("Leave distance to go first (Escape)");
  return true;
}

// ---- the actions --------------------------------------------------------------

function presetAxis(a) {
  if (offsetsLocked()) return;
  if (raws()[a] === null) return notice("No position of " + record.axes[a].label + " yet");
  openKeypad("Preset " + record.axes[a].label + (record.active === 0 ? " (in " + dro.datumName(record.lastDatum) + ")" : ""), "", (v) => {
    update(dro.preset(record, raws(), a, v));
  });
}
function zeroAxis(a) { if (!offsetsLocked()) update(dro.zero(record, raws(), a)); }
function halfAxis(a) { if (!offsetsLocked()) update(dro.half(record, raws(), a)); }
function chooseDatum(d) { if (!offsetsLocked()) update(dro.selectDatum(record, d)); closePanel(); }
function chooseTool(n) {
  if (offsetsLocked()) return;
  if (n !== 0 && !record.tools.some((t) => t.number === n)) return notice("No tool T" + n + " in the table");
  update(dro.selectTool(record, n));
}
function undoLast() {
  if (offsetsLocked()) return;
  if (!record.undo.length) return notice("Nothing to undo");
  update(dro.undo(record));
}
function stepHole(step) {
  if (record.pattern.on) update({ ...record, pattern: dro.stepHole(record.pattern, step) });
}
function leaveHoles() {
  update({ ...record, pattern: { ...record.pattern, on: false } });
}

const actions = {
  undo: undoLast,
  abs: () => { if (!offsetsLocked()) update(dro.selectDatum(record, 0)); },
  datums: () => openPanel("datums"),
  tools: () => openPanel("tools"),
  settings: () => openPanel("settings"),
  help: () => openPanel("help"),
  circle: () => openPattern("circle"),
  line: () => openPattern("line"),
  close: () => closePanel(),
  "hole-next": () => stepHole(1),
  "hole-prev": () => stepHole(-1),
  "holes-leave": leaveHoles,
  "circle-go": () => startPattern("circle"),
  "line-go": () => startPattern("line"),
  "centre-here": () => here("circle", "cx", "cy"),
  "start-here": () => here("line", "x", "y"),
  "tool-add": addTool,
  "tool-none": () => chooseTool(0),
  "tool-remove": (b) => update(dro.removeTool(record, Number(b.closest("[data-tool-row]").dataset.toolRow))),
  export: exportFile,
  import: () => $('[data-role="import"]').click(),
};

document.addEventListener("click", (event) => {
  const b = event.target.closest("[data-action], [data-key]");
  if (!b) {
    // A tap beside a panel's box closes it, as Escape does.
    if (event.target.classList && event.target.classList.contains("panel")) closePanel();
    return;
  }
  if (b.dataset.key) return keypadKey(b.dataset.key);
  const action = b.dataset.action;
  const m = /^(preset|zero|half|datum|tool)-(\w+)$/.exec(action);
  if (m && m[1] === "datum") return chooseDatum(Number(m[2]));
  if (m && m[1] === "tool" && /^\d+$/.test(m[2])) return chooseTool(Number(m[2]));
  if (m && AXES.includes(m[2])) {
    selected = m[2];
    if (m[1] === "preset") presetAxis(m[2]);
    else if (m[1] === "zero") zeroAxis(m[2]);
    else halfAxis(m[2]);
    return render();
  }
  if (actions[action]) actions[action](b);
});

// ---- panels -------------------------------------------------------------------

function openPanel(name) {
  closePanel();
  const p = $('[data-panel="' + name + '"]');
  if (name === "tools") fillTools(record, $('[data-info="tool-head"]'), $('[data-info="tool-rows"]'));
  if (name === "settings") fillSettings(record, p);
  if (name === "datums") {
    for (const b of p.querySelectorAll('[data-action^="datum-"]'))
      b.dataset.state = b.dataset.action === "datum-" + record.active ? "active" : "";
    setText($('[data-info="import-error"]'), "");
  }
  p.hidden = false;
  panel = name;
  const first = name === "datums" ? p.querySelector('[data-action="datum-' + record.active + '"]') : p.querySelector("input, [data-action]");
  if (first && name !== "keypad") first.focus();
}
function closePanel() {
  if (!panel) return;
  $('[data-panel="' + panel + '"]').hidden = true;
  panel = null;
  keypad = null;
  if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
}

// ---- the keypad ------------------------------------------------------------------

function openKeypad(title, typed, done) {
  openPanel("keypad");
  keypad = { typed, done };
  setText($('[data-info="keypad-title"]'), title);
  showTyped("");
}
function showTyped(error) {
  setText($('[data-info="typed"]'), keypad.typed);
  setText($('[data-info="keypad-error"]'), error);
}
function keypadKey(k) {
  if (!keypad) return;
  if (k === "Escape") return closePanel();
  if (k === "Enter") {
    const got = dro.evaluate(keypad.typed);
    if (got.error) return showTyped(got.error);
    const done = keypad.done;
    closePanel();
    done(got.value);
    return;
  }
  if (k === "Backspace") keypad.typed = keypad.typed.slice(0, -1);
  else if (k === "sign") keypad.typed = toggleSign(keypad.typed);
  else if (keypad.typed.length < 40) keypad.typed += { "*": "\u00d7", "/": "\u00f7", "-": "\u2212" }[k] || k;
  showTyped("");
}
function toggleSign(t) {
  if (/^\u2212\(.*\)$/.test(t)) return t.slice(2, -1);
  if (/^\u2212?[\d.]*$/.test(t)) return t.startsWith("\u2212") ? t.slice(1) : "\u2212" + t;
  return "\u2212(" + t + ")";
}

// ---- datums and tools in a file ----------------------------------------------------

function exportFile() {
  const blob = new Blob([dro.exportRecord(record, sender)], { type: "application/json" });
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = "posweb-" + (sender || "readout").replace(/[^0-9a-z.]/gi, "_") + ".json";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}
$('[data-role="import"]').addEventListener("change", async (event) => {
  const file = event.target.files && event.target.files[0];
  event.target.value = "";
  if (!file) return;
  const got = file.size > 1 << 20 ? { error: "too large for a file of datums" } : dro.importRecord(await file.text());
  if (got.error) return setText($('[data-info="import-error"]'), got.error);
  update({ ...got.record, undo: [] });
  closePanel();
  notice("Imported " + file.name + (got.sender && got.sender !== sender ? " (made for " + got.sender + ")" : ""));
});

function addTool() {
  const n = dro.freeToolNumber(record);
  if (!n) return notice("The table holds 99 tools");
  update(dro.putTool(record, { number: n, name: "", offsets: {} }));
}
$("#tools").addEventListener("change", (event) => {
  const tr = event.target.closest("[data-tool-row]");
  if (!tr) return;
  const was = Number(tr.dataset.toolRow);
  const got = readToolRow(tr);
  if (got.error) return notice(got.error);
  if (got.number !== was && record.tools.some((t) => t.number === got.number)) return notice("T" + got.number + " is in the table already");
  let next = record;
  if (got.number !== was) {
    const inUse = record.tool === was;
    next = dro.removeTool(next, was);
    next = dro.putTool(next, got);
    if (inUse) next = { ...next, tool: got.number };
    // The row follows its new number; the table is not redrawn under the
    // fingers of one still typing in it.
    tr.dataset.toolRow = String(got.number);
    const pick = tr.querySelector('[data-action^="tool-"]');
    pick.dataset.action = "tool-" + got.number;
    pick.textContent = "T" + got.number;
  } else {
    next = dro.putTool(next, got);
  }
  update(next, false);
});

// ---- display settings --------------------------------------------------------------

$("#settings").addEventListener("change", (event) => {
  const t = event.target, s = t.dataset.setting;
  if (!s) return;
  const next = JSON.parse(JSON.stringify(record));
  if (s === "show") next.axes[t.dataset.for].show = t.checked;
  else if (s === "label") next.axes[t.dataset.for].label = t.value.trim() || t.dataset.for.toUpperCase();
  else if (s === "sum-on") next.sum.on = t.checked;
  else if (s === "sum-a" || s === "sum-b") next.sum[s.slice(4)] = t.value;
  else if (s === "sum-signA" || s === "sum-signB") next.sum[s.slice(4)] = Number(t.value);
  else if (s === "decimals") next.decimals = Number(t.value);
  else if (s === "large" || s === "contrast") next[s] = t.checked;
  if (next.sum.a === next.sum.b) next.sum.on = false;
  update(dro.cleanRecord(next));
  fillSettings(record, $("#settings"));
});

// ---- holes ----------------------------------------------------------------------------

function openPattern(kind) {
  openPanel(kind);
  const p = $('[data-panel="' + kind + '"]');
  const values = record.pattern[kind];
  for (const input of p.querySelectorAll("[data-field]")) input.value = String(values[input.dataset.field]);
  setText($('[data-info="' + kind + '-error"]'), "");
  const first = p.querySelector("input");
  first.focus();
  first.select();
}
function here(kind, fx, fy) {
  const r = raws(), p = $('[data-panel="' + kind + '"]');
  const x = dro.shownValue(record, r.x, "x"), y = dro.shownValue(record, r.y, "y");
  if (x === null || y === null) return notice("No position yet");
  $('[data-field="' + fx + '"]', p).value = String(Number(x.toFixed(6)));
  $('[data-field="' + fy + '"]', p).value = String(Number(y.toFixed(6)));
}
function startPattern(kind) {
  const p = $('[data-panel="' + kind + '"]');
  const params = { ...record.pattern[kind] };
  for (const input of p.querySelectorAll("[data-field]")) {
    if (input.dataset.field === "direction") { params.direction = input.value; continue; }
    // Of spacing and total length, the one left empty is 0 (not given).
    const optional = input.dataset.field === "length" || input.dataset.field === "spacing";
    const got = input.value.trim() === "" && optional ? { value: 0 } : dro.evaluate(input.value);
    if (got.error) return setText($('[data-info="' + kind + '-error"]'), input.dataset.field + ": " + got.error);
    params[input.dataset.field] = got.value;
  }
  const pattern = { ...record.pattern, kind, [kind]: params, hole: 0, on: true };
  const holes = dro.holesOf(pattern);
  if (holes.error) return setText($('[data-info="' + kind + '-error"]'), holes.error);
  closePanel();
  update({ ...record, pattern });
}

// ---- keys ---------------------------------------------------------------------------------

function keyAxis(k) {
  const byLabel = AXES.find((a) => record.axes[a].show && record.axes[a].label.toLowerCase().startsWith(k));
  // A hidden axis is never changed blindly.
  return byLabel || (AXES.includes(k) && record.axes[k].show ? k : "");
}

document.addEventListener("keydown", (event) => {
  if (event.altKey || event.metaKey) return;
  const k = event.key;
  if (event.ctrlKey) {
    if (k.toLowerCase() === "z" && !panel) { undoLast(); event.preventDefault(); }
    return;
  }
  if (panel === "keypad") {
    const map = { ",": ".", "x": "*", "X": "*", "=": "Enter", "\u00d7": "*", "\u00f7": "/" };
    const key = map[k] || k;
    if (/^[0-9.+\-*/()]$/.test(key) || ["Enter", "Escape", "Backspace"].includes(key)) {
      keypadKey(key);
      event.preventDefault();
    }
    return;
  }
  if (panel) {
    if (k === "Escape") { closePanel(); event.preventDefault(); return; }
    if (panel === "datums" && /^[0-9]$/.test(k)) { chooseDatum(Number(k)); event.preventDefault(); return; }
    if ((panel === "circle" || panel === "line") && k === "Enter") { startPattern(panel); event.preventDefault(); }
    return;
  }
  if (event.target === select) return;
  const lower = k.toLowerCase();
  const axis = k.length === 1 ? keyAxis(lower) : "";
  let done = true;
  if (axis && k !== lower) { selected = axis; zeroAxis(axis); }
  else if (axis) { selected = selected === axis ? "" : axis; render(); }
  else if (selected && (k === "Enter" || /^[0-9.\-+]$/.test(k))) {
    const a = selected;
    presetAxis(a);
    if (keypad && k !== "Enter") keypadKey(k);
  }
  else if (selected && lower === "h") halfAxis(selected);
  else if (lower === "a") actions.abs();
  else if (lower === "u") undoLast();
  else if (lower === "d") openPanel("datums");
  else if (lower === "t") {
    if (!offsetsLocked()) openKeypad("Tool number (0: none)", "", (v) => chooseTool(v));
  }
  else if (lower === "b") openPattern("circle");
  else if (lower === "l") openPattern("line");
  else if (lower === "s") openPanel("settings");
  else if (k === "?") openPanel("help");
  else if (lower === "n" || k === "ArrowRight" || k === "ArrowDown") stepHole(1);
  else if (lower === "p" || k === "ArrowLeft" || k === "ArrowUp") stepHole(-1);
  else if (k === "Escape") { if (selected) { selected = ""; render(); } else if (record.pattern.on) leaveHoles(); }
  else done = false;
  if (done) event.preventDefault();
});

// Enter on the digits (a box has the focus after a tap or Tab) presets.
for (const a of AXES)
  $('[data-action="preset-' + a + '"]').addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !panel) { event.stopPropagation(); event.preventDefault(); selected = a; presetAxis(a); }
  });

const connection = openLink(takeView, (state) => { link = state; if (state !== "up") render(); });
render();
