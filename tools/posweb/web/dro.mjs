// SPDX-License-Identifier: MIT
// The readout's arithmetic, as pure functions over plain records: what each
// axis shows (datums, tool offsets, presets, zero, half), undo, summed axes,
// bolt-hole circles and lines of holes, distance to go, the typed arithmetic
// of the keypad, the digits, and the record kept in the browser and in an
// exported file. No DOM and no storage here, so that node --test can check it.
//
// A record belongs to one sender. Datum 0 is ABS, the sender's own positions,
// never changed; datums 1-9 hold an offset per axis:
//   shown = (raw - datum offset + tool offset) / scale
// raw and every offset in the machine's terms (numbers.mjs), scale the machine
// units per unit shown (1 for each axis while the sender's units are unknown).

import { boltHoles, cosDeg, distanceToGo, freshPattern, gridHoles, holesOf, lineHoles, sinDeg, stepHole } from "./holes.mjs";
import { evaluate } from "./arithmetic.mjs";
import { DISPLAY_MODES, DISPLAY_UNITS, ONE, W_UNITS, finite, tidy } from "./numbers.mjs";
import { refusalOfFile } from "./record_file.mjs";

// The holes and the keypad's arithmetic are the page's arithmetic too.
export { boltHoles, cosDeg, distanceToGo, evaluate, freshPattern, gridHoles, holesOf, lineHoles, sinDeg, stepHole };

export const AXES = ["x", "y", "z", "w"];
export const UNDO_DEPTH = 10;
export const MOST_TOOLS = 99;
export const MOST_DECIMALS = 5;
export const FILE_FORMAT = "posweb-readout";
// 1: offsets in the sender's numbers as they came; 2: with `frame`, in the
// machine's terms once a status was heard.
export const FILE_VERSION = 2;
const RUN = /^[0-9a-f]{16}$/;

const LABEL_CHARS = 4;
const TOOL_NAME_CHARS = 24;

// ---- the record -----------------------------------------------------------

export function freshRecord() {
  const datums = {};
  for (let d = 1; d <= 9; ++d) datums[d] = {};
  return {
    active: 1,        // 0 = ABS, 1-9 = D1-D9
    lastDatum: 1,     // the user datum a change made in ABS goes to
    datums,
    tool: 0,          // 0: none
    tools: [],        // {number 1-99, name, offsets {axis: value}}
    axes: Object.fromEntries(AXES.map((a) => [a, { show: true, label: a.toUpperCase() }])),
    sum: { on: false, a: "z", signA: 1, b: "w", signB: 1, offset: 0 },
    near: { outer: 0.5, inner: 0.02 },   // bands about zero where the digits change colour (0: none)
    radius: 0,        // of the edge finder or cutter, added or taken on the keypad (0: none)
    decimals: 4,
    large: false,
    contrast: false,
    pattern: freshPattern(),
    // The sender's run whose start the offsets count from, in the machine's
    // terms (numbers.mjs); "": in the sender's numbers as they came (no status).
    frame: "",
    restarted: false,  // the sender started again since: the offsets wait for the machinist
    wUnit: "own",      // what W's scale reads in: "own", "in" or "mm"
    display: { unit: "sender", y: "sender" },   // the page's own inch/mm and radius/diameter
    undo: [],
  };
}

function clone(v) {
  return JSON.parse(JSON.stringify(v));
}


function cleanText(v, most) {
  if (typeof v !== "string") return null;
  // No control characters; what is left is only ever shown as text.
  return v.replace(/[\u0000-\u001f\u007f]/g, "").slice(0, most);
}

function cleanOffsets(o) {
  const out = {};
  if (o && typeof o === "object")
    for (const a of AXES) if (finite(o[a])) out[a] = o[a];
  return out;
}

// A record from storage or from a file, checked field by field: what does not
// fit falls back to a fresh record's value. Never throws.
export function cleanRecord(input) {
  const r = freshRecord();
  if (!input || typeof input !== "object") return r;
  if (input.datums && typeof input.datums === "object")
    for (let d = 1; d <= 9; ++d) r.datums[d] = cleanOffsets(input.datums[d]);
  if (Number.isInteger(input.active) && input.active >= 0 && input.active <= 9) r.active = input.active;
  if (Number.isInteger(input.lastDatum) && input.lastDatum >= 1 && input.lastDatum <= 9) r.lastDatum = input.lastDatum;
  if (Array.isArray(input.tools)) {
    const seen = new Set();
    for (const t of input.tools) {
      if (r.tools.length >= MOST_TOOLS) break;
      if (!t || !Number.isInteger(t.number) || t.number < 1 || t.number > MOST_TOOLS || seen.has(t.number)) continue;
      seen.add(t.number);
      r.tools.push({ number: t.number, name: cleanText(t.name, TOOL_NAME_CHARS) || "", offsets: cleanOffsets(t.offsets) });
    }
    r.tools.sort((p, q) => p.number - q.number);
  }
  if (Number.isInteger(input.tool) && (input.tool === 0 || r.tools.some((t) => t.number === input.tool))) r.tool = input.tool;
  if (input.axes && typeof input.axes === "object")
    for (const a of AXES) {
      const s = input.axes[a];
      if (!s || typeof s !== "object") continue;
      if (typeof s.show === "boolean") r.axes[a].show = s.show;
      const label = cleanText(s.label, LABEL_CHARS);
      if (label) r.axes[a].label = label;
    }
  const s = input.sum;
  if (s && typeof s === "object") {
    if (typeof s.on === "boolean") r.sum.on = s.on;
    if (AXES.includes(s.a)) r.sum.a = s.a;
    if (AXES.includes(s.b)) r.sum.b = s.b;
    if (s.signA === -1 || s.signA === 1) r.sum.signA = s.signA;
    if (s.signB === -1 || s.signB === 1) r.sum.signB = s.signB;
    if (finite(s.offset)) r.sum.offset = s.offset;
    if (r.sum.a === r.sum.b) r.sum.on = false;
  }
  const near = input.near;
  if (near && typeof near === "object")
    for (const k of ["outer", "inner"]) if (finite(near[k], 0)) r.near[k] = near[k];
  if (finite(input.radius, 0)) r.radius = input.radius;
  if (Number.isInteger(input.decimals) && input.decimals >= 0 && input.decimals <= MOST_DECIMALS) r.decimals = input.decimals;
  if (typeof input.large === "boolean") r.large = input.large;
  if (typeof input.contrast === "boolean") r.contrast = input.contrast;
  const p = input.pattern;
  if (p && typeof p === "object") {
    if (p.kind === "circle" || p.kind === "line" || p.kind === "grid") r.pattern.kind = p.kind;
    for (const k of Object.keys(r.pattern.circle))
      if (p.circle && (k === "direction" ? ["cw", "ccw"].includes(p.circle[k]) : finite(p.circle?.[k]))) r.pattern.circle[k] = p.circle[k];
    for (const k of Object.keys(r.pattern.line))
      if (p.line && finite(p.line[k])) r.pattern.line[k] = p.line[k];
    for (const k of Object.keys(r.pattern.grid))
      if (p.grid && finite(p.grid[k])) r.pattern.grid[k] = p.grid[k];
    if (Number.isInteger(p.hole) && p.hole >= 0) r.pattern.hole = p.hole;
    if (typeof p.on === "boolean") r.pattern.on = p.on && !holesOf(r.pattern).error;
    const n = holesOf(r.pattern).holes?.length || 0;
    if (r.pattern.hole >= n) r.pattern.hole = 0;
  }
  if (typeof input.frame === "string" && RUN.test(input.frame)) {
    r.frame = input.frame;
    r.restarted = input.restarted === true;
  }
  if (W_UNITS.includes(input.wUnit)) r.wUnit = input.wUnit;
  const shown = input.display;
  if (shown && typeof shown === "object") {
    if (DISPLAY_UNITS.includes(shown.unit)) r.display.unit = shown.unit;
    if (DISPLAY_MODES.includes(shown.y)) r.display.y = shown.y;
  }
  if (Array.isArray(input.undo))
    for (const u of input.undo.slice(-UNDO_DEPTH)) {
      if (!u || typeof u !== "object") continue;
      // An import's entry holds the whole record before it.
      if (Array.isArray(u.tools)) { r.undo.push(wholeSnapshot(cleanRecord({ ...u, undo: [] }))); continue; }
      const c = cleanRecord({ active: u.active, lastDatum: u.lastDatum, datums: u.datums, tool: u.tool, tools: input.tools });
      r.undo.push(snapshot(c));
    }
  return r;
}

// The file a browser exports: everything but the undo history.
export function exportRecord(record, sender) {
  const { undo, ...rest } = record;
  return JSON.stringify({ format: FILE_FORMAT, version: FILE_VERSION, sender: sender || null, ...clone(rest) }, null, 2) + "\n";
}

// {record} or {error}: a file of another kind, not JSON at all, or with any
// field missing, of the wrong type or out of range is refused whole (the
// field named) and changes nothing.
export function importRecord(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch (e) {
    return { error: "not a JSON file" };
  }
  if (!data || data.format !== FILE_FORMAT) return { error: "not a file of posweb's datums" };
  if (data.version !== 1 && data.version !== FILE_VERSION) return { error: "a file of another version (" + data.version + ")" };
  const refusal = refusalOfFile(data);
  if (refusal) return { error: "refused, nothing changed: " + refusal };
  // A file of version 1 holds the sender's numbers as they came.
  const record = cleanRecord(data.version === 1 ? { ...data, frame: "", restarted: false } : data);
  record.undo = [];
  return { record, sender: typeof data.sender === "string" ? data.sender : null };
}

// ---- what an axis shows -----------------------------------------------------


export function toolOf(record) {
  return record.tool ? record.tools.find((t) => t.number === record.tool) || null : null;
}

function datumOffsets(record) {
  return record.active ? record.datums[record.active] || {} : {};
}

// True when the axis does not show the sender's own position: the active
// datum or the tool offsets it. ABS is always the sender's own position,
// whatever the tool (the tool's offsets apply in D1-D9).
export function isOffset(record, axis) {
  if (record.active === 0) return false;
  const tool = toolOf(record);
  return axis in datumOffsets(record) || !!(tool && tool.offsets[axis]);
}

// The position an axis shows for the raw position `raw` (null: none known).
export function shownValue(record, raw, axis, scale = ONE) {
  if (typeof raw !== "number" || !Number.isFinite(raw)) return null;
  if (!isOffset(record, axis)) return exact((raw - ownZero(axis, scale)) / scale[axis]);
  const tool = toolOf(record);
  return exact((raw - datumOf(record, axis, scale) + ((tool && tool.offsets[axis]) || 0)) / scale[axis]);
}

// A value converted into the machine's terms and back is the same to 12
// significant digits, not always to the last bit: taken to 12, so that a
// position on a tie of its last decimal shows as the sender's own does.
function exact(v) {
  return tidy(Number(v.toPrecision(12)));
}

// What the sender's own zero keys took, in the machine's terms (scale.own):
// ABS and an axis no datum offsets show the sender's own position.
function ownZero(axis, scale) {
  return (scale.own && scale.own[axis]) || 0;
}
function datumOf(record, axis, scale) {
  const d = datumOffsets(record);
  return axis in d ? d[axis] : ownZero(axis, scale);
}

// True when the summed row adds numbers of one unit: W of its own unit
// never mixes with X, Y or Z while the sender's units are known.
export function sumsOneUnit(record, scale = ONE) {
  const { a, b } = record.sum;
  return scale.wKnown || (a !== "w" && b !== "w");
}

// The summed row: the two axes as shown, each with its sign, less the sum's
// own offset (its zero or preset, which changes neither axis).
// The sum's offset is a length in the machine's terms (shown / scale.len).
export function sumValue(record, raws, scale = ONE) {
  const plain = plainSum(record, raws, scale);
  return plain === null ? null : exact(plain - (record.sum.offset || 0) / scale.len);
}

function plainSum(record, raws, scale) {
  const { a, b, signA, signB } = record.sum;
  if (!sumsOneUnit(record, scale)) return null;
  const va = shownValue(record, raws[a], a, scale), vb = shownValue(record, raws[b], b, scale);
  if (va === null || vb === null) return null;
  return signA * va + signB * vb;
}

// Makes the summed row show `value` from now on.
export function presetSum(record, raws, value, scale = ONE) {
  const plain = plainSum(record, raws, scale);
  if (plain === null || !finite(value)) return record;
  return changedWhole(record, (r) => { r.sum.offset = (plain - value) * scale.len; });
}

// Touch-off: the tool in use touches the work where `axis` is to read `value`
// (the diameter turned, the face at Z 0): its offset of that axis is set so,
// in the datum in use. {record} or {error}.
export function touchOff(record, raws, axis, value, scale = ONE) {
  const tool = toolOf(record);
  if (!tool) return { error: "Choose the tool first (t)" };
  if (record.active === 0) return { error: "A tool's offsets apply in D1\u2013D9: choose one first (d)" };
  const raw = raws[axis];
  if (!AXES.includes(axis) || !finite(raw, -Infinity, Infinity) || !finite(value)) return { error: "No position of " + axis.toUpperCase() + " yet" };
  const offset = tidy(value * scale[axis] - raw + datumOf(record, axis, scale));
  if (!finite(offset)) return { error: "out of range" };
  return { record: changedWhole(record, (r) => { r.tools.find((t) => t.number === tool.number).offsets[axis] = offset; }) };
}

// "inner" within the inner band about zero, "outer" within the outer, else "".
export function nearZero(record, value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  const a = Math.abs(value), { inner, outer } = record.near;
  if (inner > 0 && a <= inner) return "inner";
  if (outer > 0 && a <= outer) return "outer";
  return "";
}

export function sumLabel(record) {
  const { a, b, signA, signB } = record.sum;
  const la = record.axes[a].label, lb = record.axes[b].label;
  return (signA < 0 ? "\u2212" : "") + la + (signB < 0 ? " \u2212 " : " + ") + lb;
}

// ---- changes of offsets, each undoable ---------------------------------------

// The record `record` becomes by importing `imported`: one change, undone
// as one (back to the whole record before it).
export function replaced(record, imported) {
  const next = { ...clone(imported), undo: [...record.undo, wholeSnapshot(record)].slice(-UNDO_DEPTH) };
  if (next.tool && !next.tools.some((t) => t.number === next.tool)) next.tool = 0;
  return next;
}

// As changed(), for a change beyond the datums: undone to the whole record before it.
function changedWhole(record, change) {
  const next = clone(record);
  change(next);
  if (JSON.stringify({ ...next, undo: 0 }) === JSON.stringify({ ...record, undo: 0 })) return record;
  next.undo = [...record.undo, wholeSnapshot(record)].slice(-UNDO_DEPTH);
  return next;
}

function wholeSnapshot(record) {
  const { undo, ...rest } = record;
  return clone(rest);
}

function snapshot(record) {
  return { active: record.active, lastDatum: record.lastDatum, datums: clone(record.datums), tool: record.tool };
}

// A copy of the record with `change` applied to it, the state before kept for
// undo (the last UNDO_DEPTH of them).
function changed(record, change) {
  const next = clone(record);
  const before = snapshot(record);
  change(next);
  if (JSON.stringify(snapshot(next)) === JSON.stringify(before)) return record;
  next.undo = [...record.undo, before].slice(-UNDO_DEPTH);
  return next;
}

export function undo(record) {
  if (!record.undo.length) return record;
  const next = clone(record);
  const last = next.undo.pop();
  Object.assign(next, clone(last));
  // Undo takes back offsets, never what the page knows of the sender's run
  // or how it shows the numbers.
  for (const k of ["frame", "restarted", "wUnit", "display"]) next[k] = clone(record[k]);
  if (next.tool && !next.tools.some((t) => t.number === next.tool)) next.tool = 0;
  return next;
}

// Makes `axis` show `value` from now on, in the active datum; in ABS, which is
// never changed, in the user datum last used (which becomes active).
export function preset(record, raws, axis, value, scale = ONE) {
  const raw = raws[axis];
  if (!AXES.includes(axis) || !finite(raw, -Infinity, Infinity) || !finite(value)) return record;
  return changed(record, (r) => {
    if (r.active === 0) r.active = r.lastDatum;
    const tool = toolOf(r);
    r.datums[r.active][axis] = raw + ((tool && tool.offsets[axis]) || 0) - value * scale[axis];
  });
}

export function zero(record, raws, axis, scale = ONE) {
  return preset(record, raws, axis, 0, scale);
}

export function half(record, raws, axis, scale = ONE) {
  const v = shownValue(record, raws[axis], axis, scale);
  return v === null ? record : preset(record, raws, axis, v / 2, scale);
}

export function selectDatum(record, d) {
  if (!Number.isInteger(d) || d < 0 || d > 9) return record;
  return changed(record, (r) => {
    r.active = d;
    if (d > 0) r.lastDatum = d;
  });
}

export function selectTool(record, number) {
  if (number !== 0 && !record.tools.some((t) => t.number === number)) return record;
  return changed(record, (r) => { r.tool = number; });
}

// The tool table's edits (not undoable: they are typed in a table, not tapped).
export function putTool(record, tool) {
  if (!Number.isInteger(tool.number) || tool.number < 1 || tool.number > MOST_TOOLS) return record;
  const next = clone(record);
  const at = next.tools.findIndex((t) => t.number === tool.number);
  const clean = { number: tool.number, name: cleanText(tool.name, TOOL_NAME_CHARS) || "", offsets: cleanOffsets(tool.offsets) };
  if (at >= 0) next.tools[at] = clean;
  else if (next.tools.length < MOST_TOOLS) next.tools.push(clean);
  else return record;
  next.tools.sort((p, q) => p.number - q.number);
  return next;
}

export function removeTool(record, number) {
  const next = clone(record);
  next.tools = next.tools.filter((t) => t.number !== number);
  if (next.tool === number) next.tool = 0;
  return next;
}

export function freeToolNumber(record) {
  for (let n = 1; n <= MOST_TOOLS; ++n) if (!record.tools.some((t) => t.number === n)) return n;
  return 0;
}

// ---- the digits -------------------------------------------------------------

export function noValue(decimals = 4) {
  return decimals > 0 ? "---." + "-".repeat(decimals) : "---";
}

// The shown text: a sign and `decimals` decimals, as the terminal readout
// prints it (the exact value rounded, ties to the even digit).
export function format(v, decimals = 4) {
  if (typeof v !== "number" || !Number.isFinite(v)) return noValue(decimals);
  const negative = v < 0 || Object.is(v, -0);
  const a = Math.abs(v);
  const scale = 10 ** decimals;
  let text;
  if (a * scale < 2 ** 52) {
    const scaled = a * scale;          // exact for every float of the datagram
    let n = Math.floor(scaled);
    const rest = scaled - n;
    if (rest > 0.5 || (rest === 0.5 && n % 2 === 1)) n += 1;
    text = decimals > 0 ? Math.floor(n / scale) + "." + String(n % scale).padStart(decimals, "0") : String(n);
  } else if (a < 1e21) {
    text = a.toFixed(decimals);
  } else {
    text = BigInt(a).toString() + (decimals > 0 ? "." + "0".repeat(decimals) : "");
  }
  return (negative ? "-" : "+") + text;
}

// Distance to go: over the hole from either side reads +0.0000, never -0.0000.
export function formatDistance(v, decimals = 4) {
  const text = format(v, decimals);
  return /^-[0.]+$/.test(text) ? "+" + text.slice(1) : text;
}

// The header's name of a datum.
export function datumName(d) {
  return d === 0 ? "ABS" : "D" + d;
}
