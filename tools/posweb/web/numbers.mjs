// SPDX-License-Identifier: MIT
// Checks and clean-ups of numbers shared by the page's arithmetic, and the
// units of the sender's numbers (below).

const MOST_OFFSET = 1e9;  // beyond any machine; a file holding more is refused

export function finite(v, lo = -MOST_OFFSET, hi = MOST_OFFSET) {
  return typeof v === "number" && Number.isFinite(v) && v >= lo && v <= hi;
}

// A computed value within a nanometre of zero is zero: the arithmetic's last
// bit must not show as "-0.0000".
export function tidy(v) {
  return Math.abs(v) < 1e-9 ? 0 : v;
}

// ---- units: what the sender's numbers mean, and the page's own terms for what it keeps ----
// (here, beside the checks of numbers, so that the page loads no more files).
//
// The sender's status (posreadout-status(5), in the view as "status", null
// without one) says the unit of X, Y and Z, Y's radius or diameter mode and
// what its own zero keys have taken away since its start. The page keeps
// every offset in the machine's terms: the position since the sender's
// start, X, Y and Z in millimetres with Y as a radius, W in its own unit (or
// in millimetres once the machinist says W's scale reads in inches or mm).
// A `u`, `d` or zero key at the sender then changes only how the same place
// is shown, never where a datum is.
//
// scale[axis]: machine units per unit shown. Without a status every scale is
// 1 and the page works on the numbers as they come (units unknown).
// Pure, for node --test.

export const MM_PER_INCH = 25.4;
const AXES = ["x", "y", "z", "w"];
const RUN = /^[0-9a-f]{16}$/;

// The parts of a status that give the numbers their meaning, checked
// (anything else: null, as no status at all).
export function meaningOf(status) {
  if (!status || typeof status !== "object") return null;
  const { run, unit, y, zeroed } = status;
  if (typeof run !== "string" || !RUN.test(run)) return null;
  if (unit !== "in" && unit !== "mm") return null;
  if (y !== "radius" && y !== "diameter") return null;
  if (!Array.isArray(zeroed) || zeroed.length !== 4 || !zeroed.every((v) => typeof v === "number" && Number.isFinite(v) && Math.abs(v) < 1e9))
    return null;
  return { run, unit, y, zeroed: zeroed.slice() };
}

// The page's display choices: "sender" follows the sender, else its own.
export const DISPLAY_UNITS = ["sender", "in", "mm"];
export const DISPLAY_MODES = ["sender", "radius", "diameter"];
// What W's scale reads in: "own" (unknown: W never mixes with X, Y, Z), "in" or "mm".
export const W_UNITS = ["own", "in", "mm"];

const perUnit = (unit) => (unit === "in" ? MM_PER_INCH : 1);

function scales(unit, yMode, wUnit) {
  const len = perUnit(unit);
  return { x: len, y: len * (yMode === "diameter" ? 0.5 : 1), z: len, w: wUnit === "own" ? 1 : len, len, wKnown: wUnit !== "own" };
}

// Machine units per unit the sender shows.
export function senderScale(meaning, wUnit = "own") {
  if (!meaning) return null;
  const s = scales(meaning.unit, meaning.y, "own");
  s.w = wUnit === "own" ? 1 : perUnit(wUnit);
  s.wKnown = wUnit !== "own";
  return s;
}

// The unit and mode the page shows in: {unit, y} ("in"/"mm", "radius"/"diameter"), null: unknown.
export function shownTerms(meaning, display) {
  if (!meaning) return null;
  return {
    unit: display && display.unit !== "sender" && DISPLAY_UNITS.includes(display.unit) ? display.unit : meaning.unit,
    y: display && display.y !== "sender" && DISPLAY_MODES.includes(display.y) ? display.y : meaning.y,
  };
}

export const ONE = Object.freeze({ x: 1, y: 1, z: 1, w: 1, len: 1, wKnown: true });

// Machine units per unit the page shows (ONE without a status). W declared
// in inches or mm is shown in the unit of X, Y and Z; W of its own unit as it comes.
export function displayScale(meaning, display, wUnit = "own") {
  const t = shownTerms(meaning, display);
  if (!t) return ONE;
  return scales(t.unit, t.y, wUnit);
}

// The positions since the sender's start in machine terms, from the
// positions it sent ({x, y, z, w}, null where none): (sent + zeroed) × scale.
export function machinePositions(sent, meaning, wUnit = "own") {
  if (!meaning) return { ...sent };
  const s = senderScale(meaning, wUnit), out = {};
  AXES.forEach((a, i) => {
    out[a] = typeof sent[a] === "number" && Number.isFinite(sent[a]) ? (sent[a] + meaning.zeroed[i]) * s[a] : null;
  });
  return out;
}

// What the sender's zero keys took away, in machine terms ({} without a status).
export function ownZero(meaning, wUnit = "own") {
  if (!meaning) return {};
  const s = senderScale(meaning, wUnit), out = {};
  AXES.forEach((a, i) => { out[a] = meaning.zeroed[i] * s[a]; });
  return out;
}

// The unit an axis shows in ("in", "mm", "" for W of its own unit) and
// whether Y shows a diameter; null: units unknown.
export function axisTerms(meaning, display, wUnit, axis) {
  const t = shownTerms(meaning, display);
  if (!t) return null;
  if (axis === "w") return { unit: wUnit === "own" ? "" : t.unit, dia: false };
  return { unit: t.unit, dia: axis === "y" && t.y === "diameter" };
}

// ---- what changed in the sender's meaning: a notice, so that a forged
// status is seen, not silently obeyed ------------------------------------------

export function meaningChange(before, after) {
  if (!before || !after) return "";
  if (before.run !== after.run) return "";
  const said = [];
  if (before.unit !== after.unit) said.push("the sender now shows X, Y, Z in " + after.unit);
  if (before.y !== after.y) said.push("the sender's Y now shows the " + after.y);
  // A zero at the sender changes zeroed in its own unit; a change of unit or
  // mode alone converts it. Compare in machine terms.
  const sb = senderScale(before), sa = senderScale(after);
  const moved = AXES.filter((a, i) => Math.abs(before.zeroed[i] * sb[a] - after.zeroed[i] * sa[a]) > 1e-6 * Math.max(1, Math.abs(before.zeroed[i] * sb[a])));
  if (moved.length) said.push("a zero was taken at the sender on " + moved.map((a) => a.toUpperCase()).join(", "));
  if (!said.length) return "";
  const text = said.join("; ");
  return "Status from the sender: " + text + " \u2013 the page converts; its datums stay where they were";
}

// ---- what the page keeps, between machine terms and the terms shown ----------

function mapOffsets(o, scale, into) {
  const out = {};
  for (const a of AXES) if (a in o) out[a] = into ? o[a] * scale[a] : o[a] / scale[a];
  return out;
}
// A tool's offsets (per axis) typed as shown, into machine terms, and back.
export const offsetsToMachine = (o, scale) => mapOffsets(o, scale, true);
export const offsetsShown = (o, scale) => mapOffsets(o, scale, false);

// The fields of a pattern of holes that are places or lengths in the XY plane.
const PLACES = { circle: { cx: "x", cy: "y", diameter: "len" }, line: { x: "x", y: "y", spacing: "len", length: "len" },
  grid: { x: "x", y: "y", dx: "len", dy: "len" } };

function mapPattern(pattern, scale, into) {
  const out = { ...pattern };
  for (const [kind, fields] of Object.entries(PLACES)) {
    if (!pattern[kind]) continue;
    out[kind] = { ...pattern[kind] };
    for (const [f, by] of Object.entries(fields))
      if (typeof pattern[kind][f] === "number") out[kind][f] = into ? pattern[kind][f] * scale[by] : pattern[kind][f] / scale[by];
  }
  return out;
}
// A pattern as typed (terms shown) into machine terms, and back.
export const patternToMachine = (p, scale) => mapPattern(p, scale, true);
export const patternShown = (p, scale) => mapPattern(p, scale, false);

// A record whose offsets were kept in the sender's numbers as they came (no
// status known then: an earlier page, an older file) in machine terms, taken
// as made in the meaning the sender states now: a datum's offset o becomes
// (o + zeroed) × scale, so that every axis shows what it showed.
export function recordToMachine(record, meaning, wUnit = "own") {
  const s = senderScale(meaning, wUnit);
  const next = JSON.parse(JSON.stringify(record));
  for (let d = 1; d <= 9; ++d) {
    const o = next.datums[d] || {};
    AXES.forEach((a, i) => { if (a in o) o[a] = (o[a] + meaning.zeroed[i]) * s[a]; });
  }
  for (const t of next.tools) t.offsets = offsetsToMachine(t.offsets, s);
  next.sum.offset = (next.sum.offset || 0) * s.len;
  next.pattern = patternToMachine(next.pattern, s);
  next.undo = [];
  return next;
}

// True when the record keeps any offset (a fresh record keeps none).
export function keepsOffsets(record) {
  for (let d = 1; d <= 9; ++d) if (Object.keys(record.datums[d] || {}).length) return true;
  return record.tools.some((t) => Object.keys(t.offsets).length) || !!record.sum.offset || record.pattern.on;
}
