// SPDX-License-Identifier: MIT
// The page's state and what each control and key does to it, as pure
// functions: the state is one plain object (the newest view, the link, the
// sender whose record is shown, the record, the axis chosen by its key, the
// open panel, the keypad); a command takes it and gives back the record to
// keep, a panel to open or a notice that says why nothing changed. No DOM
// and no storage here (page.mjs binds this to the document), so that
// node --test can check every key and every refusal.
import * as dro from "./dro.mjs";
import { taper } from "./lathe.mjs";
import * as units from "./numbers.mjs";

const { AXES } = dro;
const MOST_TYPED = 40;
const W_UNIT_UNKNOWN = "W is in its own unit: say what its scale reads in (settings, s) to sum it with X, Y or Z";

export function freshPage() {
  return {
    view: null,            // the newest view from the server
    viewAt: 0,             // when it came (ms, the page's clock)
    link: "connecting",    // "connecting", "up", "down"
    sender: "",            // whose record is shown
    record: dro.freshRecord(),
    selected: "",          // the axis chosen by its key
    panel: null,           // the open panel's name
    keypad: null,          // {title, typed, purpose: {kind: "preset" or "touch", axis}, {kind: "sum"} or {kind: "tool"}}
    taper: { first: null, second: null, diameter: true },   // two points {x, z} touched on a lathe
    meaning: null,         // the meaning of the sender's numbers last taken (units.meaningOf)
  };
}

// The sender's own positions in the newest view, as it sent them (null: none known).
export function sentPositions(view) {
  const positions = {};
  for (const a of AXES) positions[a] = view && typeof view[a] === "number" ? view[a] : null;
  return positions;
}

// What the newest view's status says the numbers mean (null: units unknown).
export function meaningNow(page) {
  return units.meaningOf(page.view && page.view.status);
}

// The positions in the terms of the record: the machine's once a status was
// heard, the sender's numbers as they came before. A record kept in the
// machine's terms while no status is known has no position to show.
export function rawPositions(page) {
  const sent = sentPositions(page.view), meaning = meaningNow(page);
  if (meaning) return units.machinePositions(sent, meaning, page.record.wUnit);
  if (page.record.frame) return { x: null, y: null, z: null, w: null };
  return sent;
}

// Machine units per unit shown, per axis.
// With `own`: what the sender's zero keys took, in the machine's terms.
export function scaleOf(page) {
  const meaning = meaningNow(page), wUnit = page.record.wUnit;
  return { ...units.displayScale(meaning, page.record.display, wUnit), own: units.ownZero(meaning, wUnit) };
}

// The record with its tools and pattern in the terms shown (for the panels).
export function shownRecord(page) {
  const record = page.record, scale = scaleOf(page);
  return { ...record, pattern: units.patternShown(record.pattern, scale),
    tools: record.tools.map((t) => ({ ...t, offsets: units.offsetsShown(t.offsets, scale) })) };
}

// The hole distance to go leads to, in the terms shown.
export function currentHole(page) {
  const record = page.record;
  if (!record.pattern.on) return null;
  return dro.holesOf(units.patternShown(record.pattern, scaleOf(page))).holes?.[record.pattern.hole] || null;
}

// ---- the sender's status: taken with each view ----------------------------------

// What a view's status does to the page: {record} to keep, {notice} to show,
// and the meaning to remember. A record kept before any status (an earlier
// page, a file of version 1) is taken into the machine's terms as made in
// the meaning stated now; a new run of the sender marks the record
// restarted; a changed unit, mode or zero at the sender is told.
export function takeStatus(page) {
  const meaning = meaningNow(page), out = { meaning };
  if (!meaning) return out;
  const record = page.record, said = [];
  const change = units.meaningChange(page.meaning, meaning);
  if (change) said.push(change);
  if (!record.frame) {
    if (units.keepsOffsets(record)) {
      out.record = { ...units.recordToMachine(record, meaning, record.wUnit), frame: meaning.run, restarted: false };
      said.push("Datums kept before the sender's status came are taken as in " + meaning.unit + ", Y as " + meaning.y + " (as it shows now)");
    } else out.record = { ...record, frame: meaning.run, restarted: false };
  } else if (record.frame !== meaning.run && !record.restarted) {
    out.record = { ...record, restarted: true };
    said.push(RESTARTED);
  }
  if (said.length) out.notice = said.join(". ");
  return out;
}

export const RESTARTED = "sender restarted: datums refer to its last start";

// True while the record's offsets count from a start of the sender that is not its present one.
export function isRestarted(page) {
  const meaning = meaningNow(page);
  return !!page.record.restarted || !!(meaning && page.record.frame && page.record.frame !== meaning.run);
}

// The machinist says the axes were started at their reference: the offsets
// hold in the new run as they did.
export function confirmRestart(page) {
  const meaning = meaningNow(page);
  if (!meaning) return { notice: "No status from the sender: nothing to confirm" };
  return { record: { ...page.record, frame: meaning.run, restarted: false } };
}

// Or sets them again: every datum cleared, the summed row's offset and
// distance to go left (the tools' offsets, lengths between tools, stay).
export function resetAfterRestart(page) {
  const meaning = meaningNow(page);
  if (!meaning) return { notice: "No status from the sender: nothing to confirm" };
  const r = JSON.parse(JSON.stringify(page.record));
  for (let d = 1; d <= 9; ++d) r.datums[d] = {};
  r.sum.offset = 0;
  r.pattern.on = false;
  return { record: { ...r, frame: meaning.run, restarted: false } };
}

// ---- refusals -----------------------------------------------------------------

// Offsets stay as they are while distance to go is shown: it returns to them.
function holesRefusal(page) {
  return page.record.pattern.on ? "Leave distance to go first (Escape)" : "";
}

// True while the positions shown are current: the link up and the sender
// heard within its stale limit (posweb says which).
export function isLive(page) {
  return page.link === "up" && !!page.view && page.view.state === "live";
}

// An offset taken from a position that is not live is wrong by however far
// the axis has moved since: zero, preset, half and "here" wait for live positions.
function liveRefusal(page, what) {
  if (isLive(page)) return "";
  return "NO SIGNAL: " + what + " waits for live positions" + (page.link === "up" ? "" : " (posweb is out of reach)");
}

// Offsets taken while the record does not know where the sender counts
// from, or in what unit, would be taken in the wrong frame.
function meaningRefusal(page, what) {
  if (isRestarted(page)) return "Sender restarted: " + what + " waits until you confirm its axes were started at their reference, or re-set the datums";
  if (page.record.frame && !meaningNow(page)) return "Units unknown: " + what + " waits for the sender's status";
  return "";
}

function offsetRefusal(page, what) {
  return holesRefusal(page) || liveRefusal(page, what) || meaningRefusal(page, what);
}

// ---- the commands: each gives {record}, {notice}, {keypad} or {panel} ----------

function changed(page, next) {
  return next === page.record ? {} : { record: next };
}

export function zeroAxis(page, axis) {
  const why = offsetRefusal(page, "zero");
  return why ? { notice: why } : changed(page, dro.zero(page.record, rawPositions(page), axis, scaleOf(page)));
}

export function halfAxis(page, axis) {
  const why = offsetRefusal(page, "\u00bd");
  return why ? { notice: why } : changed(page, dro.half(page.record, rawPositions(page), axis, scaleOf(page)));
}

export function presetAxis(page, axis, value) {
  const why = offsetRefusal(page, "a preset");
  return why ? { notice: why } : changed(page, dro.preset(page.record, rawPositions(page), axis, value, scaleOf(page)));
}

// The keypad opened to preset `axis`, with `typed` in it already.
export function openPreset(page, axis, typed = "") {
  const why = offsetRefusal(page, "a preset");
  if (why) return { notice: why };
  const record = page.record;
  if (rawPositions(page)[axis] === null) return { notice: "No position of " + record.axes[axis].label + " yet" };
  const title = "Preset " + record.axes[axis].label + (record.active === 0 ? " (in " + dro.datumName(record.lastDatum) + ")" : "");
  return { keypad: { title, typed, purpose: { kind: "preset", axis } } };
}

// Touch-off: the keypad opened for what `axis` reads where the tool touches.
export function openTouchOff(page, axis, typed = "") {
  const why = offsetRefusal(page, "a touch-off");
  if (why) return { notice: why };
  const record = page.record, tool = dro.toolOf(record);
  if (!tool) return { notice: "Choose the tool first (t)" };
  if (record.active === 0) return { notice: "A tool's offsets apply in D1\u2013D9: choose one first (d)" };
  return { keypad: { title: "Touch off T" + tool.number + ": " + record.axes[axis].label + " here is", typed, purpose: { kind: "touch", axis } } };
}

// The summed row's own zero and preset (neither axis changes).
export function zeroSum(page) {
  const why = offsetRefusal(page, "zero") || (dro.sumsOneUnit(page.record, scaleOf(page)) ? "" : W_UNIT_UNKNOWN);
  return why ? { notice: why } : changed(page, dro.presetSum(page.record, rawPositions(page), 0, scaleOf(page)));
}
export function openSumPreset(page) {
  const why = offsetRefusal(page, "a preset");
  if (why) return { notice: why };
  if (!page.record.sum.on) return { notice: "No summed row (settings, s)" };
  if (!dro.sumsOneUnit(page.record, scaleOf(page))) return { notice: W_UNIT_UNKNOWN };
  return { keypad: { title: "Preset " + dro.sumLabel(page.record), typed: "", purpose: { kind: "sum" } } };
}

// A point of a taper taken where the tool is now (X and Z as shown).
export function taperPoint(page, which) {
  const why = liveRefusal(page, "a taper point");
  if (why) return { notice: why };
  const positions = rawPositions(page), scale = scaleOf(page);
  const x = dro.shownValue(page.record, positions.x, "x", scale), z = dro.shownValue(page.record, positions.z, "z", scale);
  if (x === null || z === null) return { notice: "No position yet" };
  return { taper: { ...page.taper, [which]: { x, z } } };
}

// The taper panel's text for the points taken.
export function taperText(page) {
  const { first, second, diameter } = page.taper, d = page.record.decimals;
  const point = (p) => p ? page.record.axes.x.label + " " + dro.format(p.x, d) + ", " + page.record.axes.z.label + " " + dro.format(p.z, d) : "\u2013";
  const got = first && second ? taper(first, second, diameter) : { error: "take both points" };
  return {
    first: point(first), second: point(second),
    result: got.error ? got.error : "angle " + got.angle.toFixed(4) + "\u00b0 \u00b7 taper " + dro.format(got.perLength, d).replace(/^\+/, "") +
      " per unit" + (Number.isFinite(got.ratio) ? " (1:" + Number(got.ratio.toFixed(3)) + ")" : ""),
  };
}

export function openToolNumber(page) {
  const why = holesRefusal(page);
  return why ? { notice: why } : { keypad: { title: "Tool number (0: none)", typed: "", purpose: { kind: "tool" } } };
}

export function chooseDatum(page, d) {
  const why = holesRefusal(page);
  return why ? { notice: why } : changed(page, dro.selectDatum(page.record, d));
}

export function chooseTool(page, n) {
  const why = holesRefusal(page);
  if (why) return { notice: why };
  if (n !== 0 && !page.record.tools.some((t) => t.number === n)) return { notice: "No tool T" + n + " in the table" };
  return changed(page, dro.selectTool(page.record, n));
}

export function undoLast(page) {
  const why = holesRefusal(page);
  if (why) return { notice: why };
  if (!page.record.undo.length) return { notice: "Nothing to undo" };
  return changed(page, dro.undo(page.record));
}

export function stepHole(page, step) {
  const record = page.record;
  return record.pattern.on ? changed(page, { ...record, pattern: dro.stepHole(record.pattern, step) }) : {};
}

export function leaveHoles(page) {
  const record = page.record;
  return record.pattern.on ? { record: { ...record, pattern: { ...record.pattern, on: false } } } : {};
}

// The shown X and Y, for a field of a pattern ("Here"): {x, y} or {notice}.
export function positionHere(page) {
  const why = liveRefusal(page, "\u201cHere\u201d");
  if (why) return { notice: why };
  const positions = rawPositions(page), scale = scaleOf(page);
  const x = dro.shownValue(page.record, positions.x, "x", scale), y = dro.shownValue(page.record, positions.y, "y", scale);
  if (x === null || y === null) return { notice: "No position yet" };
  return { x: Number(x.toFixed(6)), y: Number(y.toFixed(6)) };
}

// A pattern's fields as typed ({field: text}) started: {record} or {error}.
export function startPattern(page, kind, typed) {
  const record = page.record, scale = scaleOf(page);
  const why = meaningRefusal(page, "distance to go");
  if (why) return { error: why };
  const shown = units.patternShown(record.pattern, scale);
  const params = { ...shown[kind] };
  for (const [field, text] of Object.entries(typed)) {
    if (field === "direction") { params.direction = text; continue; }
    // Of spacing and total length, the one left empty is 0 (not given).
    const optional = field === "length" || field === "spacing";
    const got = text.trim() === "" && optional ? { value: 0 } : dro.evaluate(text);
    if (got.error) return { error: field + ": " + got.error };
    params[field] = got.value;
  }
  const pattern = { ...shown, kind, [kind]: params, hole: 0, on: true };
  const holes = dro.holesOf(pattern);
  if (holes.error) return { error: holes.error };
  return { record: { ...record, pattern: units.patternToMachine(pattern, scale) } };
}

// ---- the keypad -----------------------------------------------------------------

function toggleSign(t) {
  if (/^\u2212\(.*\)$/.test(t)) return t.slice(2, -1);
  if (/^\u2212?[\d.]*$/.test(t)) return t.startsWith("\u2212") ? t.slice(1) : "\u2212" + t;
  return "\u2212(" + t + ")";
}

// What is typed after one more key of the keypad (not Enter or Escape);
// "+r" and "-r" add or take `radius` (the edge finder's or cutter's), as its number.
export function keypadTyped(typed, key, radius = 0) {
  if (key === "Backspace") return typed.slice(0, -1);
  if (key === "+r" || key === "-r") return radius > 0 ? keypadTyped(typed, key[0]) + String(radius) : typed;
  if (key === "sign") return toggleSign(typed);
  if (typed.length >= MOST_TYPED) return typed;
  return typed + ({ "*": "\u00d7", "/": "\u00f7", "-": "\u2212", ...KEYPAD_WORDS }[key] || key);
}

// What the keypad shows above its keys: the axis being preset, what it shows
// now and what it will show after Enter (the typed expression worked out).
export function keypadPreview(page) {
  const { typed, purpose } = page.keypad;
  const got = typed ? dro.evaluate(typed) : { error: "" };
  if (purpose.kind === "tool") return got.error === undefined ? "\u2192 T" + got.value : "";
  const record = page.record, axis = purpose.axis;
  if (purpose.kind === "sum") {
    const now = dro.sumValue(record, rawPositions(page), scaleOf(page));
    return dro.sumLabel(record) + " now " + dro.format(now, record.decimals) + (got.error === undefined ? " \u2192 " + dro.format(got.value, record.decimals) : "");
  }
  const now = dro.shownValue(record, rawPositions(page)[axis], axis, scaleOf(page));
  return record.axes[axis].label + " now " + dro.format(now, record.decimals) +
    (got.error === undefined ? " \u2192 " + dro.format(got.value, record.decimals) : "");
}

// Enter on the keypad: {error} (the keypad stays) or the result of its purpose.
export function keypadEnter(page) {
  const { typed, purpose } = page.keypad;
  const got = dro.evaluate(typed);
  if (got.error) return { error: got.error };
  if (purpose.kind === "tool") return chooseTool(page, got.value);
  // Not live at Enter: the keypad stays, saying why.
  const what = purpose.kind === "touch" ? "a touch-off" : "a preset";
  const why = liveRefusal(page, what) || meaningRefusal(page, what);
  if (why) return { error: why };
  if (purpose.kind === "sum") return changed(page, dro.presetSum(page.record, rawPositions(page), got.value, scaleOf(page)));
  if (purpose.kind === "touch") {
    const touched = dro.touchOff(page.record, rawPositions(page), purpose.axis, got.value, scaleOf(page));
    return touched.error ? { error: touched.error } : changed(page, touched.record);
  }
  return presetAxis(page, purpose.axis, got.value);
}

// ---- display settings -------------------------------------------------------------

// The record after one control of the settings changed: `setting` its
// data-setting, `axis` its data-for, `value` or `checked` what it holds.
export function changeSetting(record, { setting, axis, value, checked }) {
  const next = JSON.parse(JSON.stringify(record));
  if (setting === "show") next.axes[axis].show = checked;
  else if (setting === "label") next.axes[axis].label = value.trim() || axis.toUpperCase();
  else if (setting === "sum-on") next.sum.on = checked;
  else if (setting === "sum-a" || setting === "sum-b") next.sum[setting.slice(4)] = value;
  else if (setting === "sum-signA" || setting === "sum-signB") next.sum[setting.slice(4)] = Number(value);
  else if (setting === "decimals") next.decimals = Number(value);
  else if (setting === "large" || setting === "contrast") next[setting] = checked;
  else if (setting === "display-unit") next.display.unit = value;
  else if (setting === "display-y") next.display.y = value;
  else if (setting === "w-unit" && units.W_UNITS.includes(value) && value !== next.wUnit) {
    // W's offsets kept in the machine's terms follow what its scale reads in.
    const per = (u) => (u === "in" ? units.MM_PER_INCH : 1), by = per(value) / per(next.wUnit);
    if (next.frame) {
      for (let d = 1; d <= 9; ++d) if ("w" in next.datums[d]) next.datums[d].w *= by;
      for (const t of next.tools) if ("w" in t.offsets) t.offsets.w *= by;
    }
    next.wUnit = value;
  }
  else if (setting === "radius") {
    const got = dro.evaluate(value);
    if (!got.error && got.value >= 0) next.radius = got.value;
  }
  else if (setting === "near-outer" || setting === "near-inner") {
    const got = dro.evaluate(value);
    if (!got.error && got.value >= 0) next.near[setting.slice(5)] = got.value;
  }
  if (next.sum.a === next.sum.b) next.sum.on = false;
  return dro.cleanRecord({ ...next, undo: record.undo });
}

// A row of the tool table typed over: `was` the number it had, `got` the tool
// as typed now ({number, name, offsets} or {error}). {record, renamed} or {notice}.
export function editTool(record, was, typed, scale = units.ONE) {
  if (typed.error) return { notice: typed.error };
  // Typed in the terms shown, kept in the machine's.
  const got = { ...typed, offsets: units.offsetsToMachine(typed.offsets, scale) };
  if (got.number === was) return { record: dro.putTool(record, got), renamed: false };
  if (record.tools.some((t) => t.number === got.number)) return { notice: "T" + got.number + " is in the table already" };
  const inUse = record.tool === was;
  let next = dro.putTool(dro.removeTool(record, was), got);
  if (inUse) next = { ...next, tool: got.number };
  return { record: next, renamed: true };
}

export function addTool(record) {
  const n = dro.freeToolNumber(record);
  if (!n) return { notice: "The table holds 99 tools" };
  return { record: dro.putTool(record, { number: n, name: "", offsets: {} }) };
}

// ---- keys ---------------------------------------------------------------------------

// The axis a letter chooses: x, y, z and w, each its own axis whatever its
// label (a label never takes a command's key); a hidden axis is never
// changed blindly.
function axisOfKey(record, letter) {
  return AXES.includes(letter) && record.axes[letter].show ? letter : "";
}

// With no panel open and no axis needed: the key's command.
const KEYS = {
  a: "abs", u: "undo", d: "datums", t: "tool-number", b: "circle", l: "line", g: "grid", s: "settings", "?": "help",
  k: "taper", m: "preset-sum", M: "zero-sum",
  n: "hole-next", ArrowRight: "hole-next", ArrowDown: "hole-next",
  p: "hole-prev", ArrowLeft: "hole-prev", ArrowUp: "hole-prev",
  Escape: "escape",
};
// Keys of the keyboard that stand for the keypad's own.
const KEYPAD_KEYS = { ",": ".", x: "*", X: "*", "=": "Enter", "\u00d7": "*", "\u00f7": "/", "]": "+r", "[": "-r",
  s: "sin", c: "cos", t: "tan", S: "asin", C: "acos", T: "atan", r: "sqrt", p: "pi" };
const KEYPAD_WORDS = { sin: "sin(", cos: "cos(", tan: "tan(", asin: "asin(", acos: "acos(", atan: "atan(", sqrt: "\u221a(", pi: "\u03c0" };

// The command of a key pressed: [name, ...arguments], or null (the key is
// left to the browser). `key` is KeyboardEvent.key.
export function commandOfKey(page, { key, ctrl = false, alt = false, meta = false }) {
  if (alt || meta) return null;
  if (ctrl) return key.toLowerCase() === "z" && !page.panel ? ["undo"] : null;
  if (page.panel === "keypad") {
    const k = KEYPAD_KEYS[key] || key;
    return /^[0-9.+\-*/()]$/.test(k) || k in KEYPAD_WORDS || ["Enter", "Escape", "Backspace", "+r", "-r"].includes(k) ? ["keypad", k] : null;
  }
  if (page.panel) {
    if (key === "Escape") return ["close"];
    if (page.panel === "datums" && /^[0-9]$/.test(key)) return ["datum", Number(key)];
    if (["circle", "line", "grid"].includes(page.panel) && key === "Enter") return [page.panel + "-go"];
    return null;
  }
  const single = key.length === 1;
  const lower = single ? key.toLowerCase() : key;
  const axis = single ? axisOfKey(page.record, lower) : "";
  if (axis) return key !== lower ? ["zero", axis] : ["select", axis];
  if (page.selected && (key === "Enter" || /^[0-9.\-+]$/.test(key))) return ["preset", page.selected, key === "Enter" ? "" : key];
  if (page.selected && lower === "h") return ["half", page.selected];
  if (page.selected && lower === "o") return ["touch-off", page.selected];
  if (KEYS[key]) return [KEYS[key]];
  return KEYS[lower] ? [KEYS[lower]] : null;
}

// Escape with no panel open: distance to go left and the axis chosen let go, at once.
export function escape(page) {
  return { ...leaveHoles(page), selected: "" };
}

// A file of datums and tools read in ({record, sender} or {error} from
// dro.importRecord): the whole record replaced, as one undoable change.
export function importFile(page, got) {
  if (got.error) return { error: got.error };
  // A file of the sender's numbers as they came (version 1), taken into the
  // machine's terms as made in the meaning the sender states now.
  const meaning = meaningNow(page);
  const record = !got.record.frame && meaning
    ? { ...units.recordToMachine(got.record, meaning, got.record.wUnit), frame: meaning.run, restarted: false } : got.record;
  return { record: dro.replaced(page.record, record) };
}

// ---- what is shown --------------------------------------------------------------------

// The unit beside an axis: "in", "mm", "mm DIA" on Y in diameter, "own" for
// W of its own unit; "units unknown" without a status.
function unitText(meaning, record, axis) {
  const t = units.axisTerms(meaning, record.display, record.wUnit, axis);
  if (!t) return "units unknown";
  return (t.unit || "own") + (t.dia ? " DIA" : "");
}

const seconds = (ms) => (ms / 1000).toFixed(1);

// Every row's text and mode, the header's modes and the state, for `page`
// at `now` (the page's clock, as viewAt).
export function display(page, now = page.viewAt) {
  const { record, view, link } = page;
  const positions = rawPositions(page), scale = scaleOf(page), meaning = meaningNow(page);
  const restarted = isRestarted(page);
  // Distance to go waits while the sender's start is not confirmed.
  const hole = restarted ? null : currentHole(page);
  const rows = {};
  for (const a of AXES) {
    const shown = dro.shownValue(record, positions[a], a, scale);
    const dtg = !!hole && (a === "x" || a === "y");
    const inc = dro.isOffset(record, a) && !dtg;
    const value = dtg ? dro.distanceToGo(shown, hole[a]) : shown;
    rows[a] = {
      near: dtg || inc ? dro.nearZero(record, value) : "",
      hidden: !record.axes[a].show, label: record.axes[a].label,
      text: dtg ? dro.formatDistance(dro.distanceToGo(shown, hole[a]), record.decimals) : dro.format(shown, record.decimals),
      // An axis the datum does not offset is named by the datum: "ABS" only in ABS.
      mode: dtg ? "DTG" : inc ? "INC" : dro.datumName(record.active), inc, dtg, selected: page.selected === a,
      unit: unitText(meaning, record, a),
    };
  }
  const sum = record.sum.on ? dro.sumValue(record, positions, scale) : null;
  const sumUnit = !record.sum.on ? "" : !dro.sumsOneUnit(record, scale) ? "W unit?" : unitText(meaning, record, record.sum.a === "w" ? record.sum.b : record.sum.a).replace(" DIA", "");
  rows.sum = { hidden: !record.sum.on, label: dro.sumLabel(record), text: record.sum.on ? dro.format(sum, record.decimals) : "",
    near: record.sum.offset ? dro.nearZero(record, sum) : "", mode: record.sum.offset ? "SUM INC" : "SUM", unit: sumUnit };
  const tool = dro.toolOf(record);
  const holes = hole ? dro.holesOf(record.pattern).holes.length : 0;
  const terms = units.shownTerms(meaning, record.display);
  const age = view ? view.age_ms + Math.max(0, now - page.viewAt) : 0;
  let state;
  // Why, beside it, when the server's receiving interface is not usable ("interface eth0 is gone").
  const why = view && view.interface ? " \u2013 " + view.interface : "";
  if (link === "down") state = ["stale", "NO SIGNAL", "no connection to the readout server \u2013 reconnecting"];
  else if (link === "connecting") state = ["waiting", "WAITING FOR POSITIONS", "connecting"];
  else if (!view || view.state === "waiting") state = ["waiting", "WAITING FOR POSITIONS", (view && view.source ? "from " + view.source : "") + why];
  else if (view.state === "stale") state = ["stale", "NO SIGNAL", "nothing from " + view.source + " for " + seconds(age) + " s" + why];
  else state = ["live", "LIVE", ""];
  return {
    rows,
    datum: { text: dro.datumName(record.active), number: record.active },
    tool: tool ? { number: tool.number, name: tool.name } : null,
    sum: record.sum.on ? "\u03a3 " + dro.sumLabel(record) : null,
    dtg: hole ? "DTG " + record.pattern.kind + " " + (record.pattern.hole + 1) + "/" + holes : null,
    state: { state: state[0], big: state[1], why: state[2] },
    // Until the machinist confirms or re-sets: the header says the datums refer to the sender's last start.
    restarted: restarted ? RESTARTED : "",
    units: terms ? "X Y Z in " + terms.unit + ", Y " + (terms.y === "diameter" ? "diameter" : "radius") +
      (record.wUnit === "own" ? ", W own unit" : ", W in " + terms.unit) : record.frame ? "units unknown: waiting for the sender's status" : "units unknown",
    // The age counts on while nothing comes: from the newest view's age and the time since it came.
    sender: view ? {
      source: view.source || "\u2013",
      rate: link === "up" ? String(view.rate) : "\u2013",
      age: view.source && view.state !== "waiting" ? seconds(age) + " s ago" : "\u2013",
      lost: link !== "up",
    } : null,
  };
}
