// SPDX-License-Identifier: MIT
// Two tabs of one browser share a sender's record in localStorage. Each field
// of the record (a datum's offset of one axis, a tool, the active datum, a
// label, ...) carries a stamp [clock, tab] of its last change; a tab that
// hears of another's record takes, field by field, the newer of the two, so
// that changes made in two tabs at the same moment both survive and every
// tab ends with the same record. Pure, for node --test.
const AXES = ["x", "y", "z", "w"];
const WHOLE = ["active", "lastDatum", "tool", "sum", "near", "radius", "decimals", "large", "contrast", "pattern", "undo",
  "frame", "restarted", "wUnit", "display"];

// Every field of a record, named by its path, as JSON text (null: absent).
function fields(record) {
  const out = {};
  for (const k of WHOLE) out[k] = JSON.stringify(record[k]);
  for (let d = 1; d <= 9; ++d)
    for (const a of AXES) out["datums." + d + "." + a] = a in record.datums[d] ? JSON.stringify(record.datums[d][a]) : null;
  for (const a of AXES) {
    out["axes." + a + ".show"] = JSON.stringify(record.axes[a].show);
    out["axes." + a + ".label"] = JSON.stringify(record.axes[a].label);
  }
  const tools = new Map(record.tools.map((t) => [t.number, t]));
  for (let n = 1; n <= 99; ++n) out["tools." + n] = tools.has(n) ? JSON.stringify(tools.get(n)) : null;
  return out;
}

function fromFields(f) {
  const record = { datums: {}, axes: {}, tools: [] };
  for (const k of WHOLE) record[k] = JSON.parse(f[k]);
  for (let d = 1; d <= 9; ++d) {
    record.datums[d] = {};
    for (const a of AXES) if (f["datums." + d + "." + a] !== null) record.datums[d][a] = JSON.parse(f["datums." + d + "." + a]);
  }
  for (const a of AXES) record.axes[a] = { show: JSON.parse(f["axes." + a + ".show"]), label: JSON.parse(f["axes." + a + ".label"]) };
  for (let n = 1; n <= 99; ++n) if (f["tools." + n] !== null) record.tools.push(JSON.parse(f["tools." + n]));
  return record;
}

const ZERO = [0, ""];
function newer(p, q) {
  return p[0] !== q[0] ? p[0] > q[0] : p[1] > q[1];
}
function clockOf(stamps) {
  let most = 0;
  for (const s of Object.values(stamps)) most = Math.max(most, s[0]);
  return most;
}

// Stamps as kept in storage, checked: {path: [clock, tab]}.
export function cleanStamps(input) {
  const out = {};
  if (!input || typeof input !== "object") return out;
  for (const [path, s] of Object.entries(input))
    if (Array.isArray(s) && Number.isSafeInteger(s[0]) && s[0] > 0 && typeof s[1] === "string" && s[1].length <= 32) out[path] = [s[0], s[1]];
  return out;
}

// The stamps after this tab (`tab`) changed `before` into `after`: each field
// that differs stamped newer than any stamp this tab has seen.
export function stampChange(before, after, stamps, tab) {
  const was = fields(before), now = fields(after);
  const clock = clockOf(stamps) + 1;
  const out = { ...stamps };
  for (const path of Object.keys(now)) if (was[path] !== now[path]) out[path] = [clock, tab];
  return out;
}

// Mine and theirs ({record, stamps}) as one: each field from the newer stamp.
export function mergeRecords(mine, theirs) {
  const a = fields(mine.record), b = fields(theirs.record);
  const merged = {}, stamps = {};
  for (const path of Object.keys(a)) {
    const sa = mine.stamps[path] || ZERO, sb = theirs.stamps[path] || ZERO;
    const takeMine = newer(sa, sb) || (sa[0] === sb[0] && sa[1] === sb[1] && a[path] >= b[path]);
    merged[path] = takeMine ? a[path] : b[path];
    const s = takeMine ? sa : sb;
    if (s !== ZERO) stamps[path] = s;
  }
  const record = { ...mine.record, ...fromFields(merged) };
  record.tools.sort((p, q) => p.number - q.number);
  return { record, stamps };
}
