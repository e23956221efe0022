// SPDX-License-Identifier: MIT
// The check of a file of datums and tools before it is imported: every field
// an exported file holds must be there, of its type and in its range, or the
// whole file is refused with the first field that is not (an import that
// half fits would reset what the file leaves out). Pure, for node --test.
import { finite } from "./numbers.mjs";

const AXES = ["x", "y", "z", "w"];
const MOST_TOOLS = 99, MOST_DATUMS = 9, MOST_DECIMALS = 5, LABEL_CHARS = 4, TOOL_NAME_CHARS = 24;

class Refusal extends Error {}
const refuse = (field, why) => { throw new Refusal(field + ": " + why); };

function object(v, field) {
  if (!v || typeof v !== "object" || Array.isArray(v)) refuse(field, "missing or not a group of fields");
  return v;
}
function integer(v, field, lo, hi) {
  if (!Number.isInteger(v)) refuse(field, "missing or not a whole number");
  if (v < lo || v > hi) refuse(field, "out of range (" + lo + " to " + hi + ")");
  return v;
}
function number(v, field) {
  if (typeof v !== "number" || !Number.isFinite(v)) refuse(field, "missing or not a number");
  if (!finite(v)) refuse(field, "out of range (beyond \u00b11e9)");
  return v;
}
function boolean(v, field) {
  if (typeof v !== "boolean") refuse(field, "missing or not true/false");
}
function text(v, field, most, empty) {
  if (typeof v !== "string") refuse(field, "missing or not text");
  if (v.length > most) refuse(field, "longer than " + most + " characters");
  if (!empty && v.trim() === "") refuse(field, "empty");
}
function oneOf(v, field, choices) {
  if (!choices.includes(v)) refuse(field, "not one of " + choices.join(", "));
}
function onlyKeys(v, field, keys) {
  for (const k of Object.keys(v)) if (!keys.includes(k)) refuse(field + "." + k, "not a field of this file");
}
function offsets(v, field) {
  object(v, field);
  onlyKeys(v, field, AXES);
  for (const a of Object.keys(v)) number(v[a], field + "." + a);
}

// "" when `data` (a parsed file of format and version already checked) holds
// every field, each of its type and range; else the first that does not, named.
export function refusalOfFile(data) {
  try {
    integer(data.active, "active", 0, MOST_DATUMS);
    integer(data.lastDatum, "lastDatum", 1, MOST_DATUMS);
    const datums = object(data.datums, "datums");
    const names = Array.from({ length: MOST_DATUMS }, (_, i) => String(i + 1));
    onlyKeys(datums, "datums", names);
    for (const d of names) offsets(datums[d], "datums." + d);
    if (!Array.isArray(data.tools)) refuse("tools", "missing or not a list");
    if (data.tools.length > MOST_TOOLS) refuse("tools", "more than " + MOST_TOOLS + " tools");
    const seen = new Set();
    data.tools.forEach((t, i) => {
      const field = "tools[" + i + "]";
      object(t, field);
      integer(t.number, field + ".number", 1, MOST_TOOLS);
      if (seen.has(t.number)) refuse(field + ".number", "T" + t.number + " twice");
      seen.add(t.number);
      text(t.name, field + ".name", TOOL_NAME_CHARS, true);
      offsets(t.offsets, field + ".offsets");
    });
    integer(data.tool, "tool", 0, MOST_TOOLS);
    if (data.tool !== 0 && !seen.has(data.tool)) refuse("tool", "T" + data.tool + " is not in the tools");
    const axes = object(data.axes, "axes");
    for (const a of AXES) {
      const s = object(axes[a], "axes." + a);
      boolean(s.show, "axes." + a + ".show");
      text(s.label, "axes." + a + ".label", LABEL_CHARS, false);
    }
    const sum = object(data.sum, "sum");
    boolean(sum.on, "sum.on");
    oneOf(sum.a, "sum.a", AXES);
    oneOf(sum.b, "sum.b", AXES);
    oneOf(sum.signA, "sum.signA", [1, -1]);
    oneOf(sum.signB, "sum.signB", [1, -1]);
    // Fields that files of earlier pages lack: checked when there.
    if (sum.offset !== undefined) number(sum.offset, "sum.offset");
    if (data.radius !== undefined && number(data.radius, "radius") < 0) refuse("radius", "below 0");
    if (data.near !== undefined) {
      const near = object(data.near, "near");
      for (const k of ["outer", "inner"]) if (number(near[k], "near." + k) < 0) refuse("near." + k, "below 0");
    }
    integer(data.decimals, "decimals", 0, MOST_DECIMALS);
    boolean(data.large, "large");
    boolean(data.contrast, "contrast");
    const p = object(data.pattern, "pattern");
    boolean(p.on, "pattern.on");
    oneOf(p.kind, "pattern.kind", ["circle", "line", "grid"]);
    integer(p.hole, "pattern.hole", 0, 999);
    const c = object(p.circle, "pattern.circle");
    for (const k of ["cx", "cy", "diameter", "count", "start", "arc"]) number(c[k], "pattern.circle." + k);
    oneOf(c.direction, "pattern.circle.direction", ["ccw", "cw"]);
    const l = object(p.line, "pattern.line");
    for (const k of ["x", "y", "angle", "spacing", "length", "count"]) number(l[k], "pattern.line." + k);
    if (p.grid !== undefined || p.kind === "grid") {
      const g = object(p.grid, "pattern.grid");
      for (const k of ["x", "y", "angle", "rows", "columns", "dx", "dy"]) number(g[k], "pattern.grid." + k);
    }
    // Version 2: the machine's terms (numbers.mjs).
    if (data.frame !== undefined && data.frame !== "" && !/^[0-9a-f]{16}$/.test(String(data.frame))) refuse("frame", "not a sender's run");
    if (data.restarted !== undefined) boolean(data.restarted, "restarted");
    if (data.wUnit !== undefined) oneOf(data.wUnit, "wUnit", ["own", "in", "mm"]);
    if (data.display !== undefined) {
      const d = object(data.display, "display");
      oneOf(d.unit, "display.unit", ["sender", "in", "mm"]);
      oneOf(d.y, "display.y", ["sender", "radius", "diameter"]);
    }
    return "";
  } catch (e) {
    if (e instanceof Refusal) return e.message;
    throw e;
  }
}
