// SPDX-License-Identifier: MIT
// The sender's status on the page (tools/posweb/web/numbers.mjs through
// readout.mjs): offsets kept in the machine's terms, so that the sender's u,
// d and zero keys convert what the page shows instead of shifting it.
// node --test tests/browser/units.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import * as dro from "../../tools/posweb/web/dro.mjs";
import * as readout from "../../tools/posweb/web/readout.mjs";
import * as units from "../../tools/posweb/web/numbers.mjs";

const RUN = "9f86d081884c7d65", OTHER_RUN = "0123456789abcdef";
const AXES = ["x", "y", "z", "w"];

// A sender as the readout loop keeps it: where each axis is since its start
// (X, Y, Z in inches, Y a radius; W in its own unit), the unit and mode it
// shows, and what its zero keys took (in the unit and mode shown).
function sender(since = { x: 1.2345, y: 0.8, z: -0.5, w: 3 }) {
  return { run: RUN, since: { ...since }, unit: "in", y: "radius", zeroed: [0, 0, 0, 0] };
}
function shownSince(s, a) {
  if (a === "w") return s.since.w;
  return s.since[a] * (s.unit === "mm" ? 25.4 : 1) * (a === "y" && s.y === "diameter" ? 2 : 1);
}
// Its keys: u and d convert what it took away; a zero takes what it shows.
function press(s, k) {
  const t = { ...s, zeroed: s.zeroed.slice() };
  if (k === "u") {
    const by = s.unit === "in" ? 25.4 : 1 / 25.4;
    t.unit = s.unit === "in" ? "mm" : "in";
    for (let i = 0; i < 3; ++i) t.zeroed[i] *= by;
  } else if (k === "d") {
    t.y = s.y === "radius" ? "diameter" : "radius";
    t.zeroed[1] *= t.y === "diameter" ? 2 : 0.5;
  } else if (AXES.includes(k.toLowerCase())) {
    const i = AXES.indexOf(k.toLowerCase());
    t.zeroed[i] = shownSince(s, AXES[i]);
  }
  return t;
}
function view(s) {
  const v = { source: "10.0.0.5", state: "live", age_ms: 3, rate: 100, others: [],
    status: { v: 1, run: s.run, seq: 1, title: "Mill", axes: "XYZW", unit: s.unit, w_unit: "own", y: s.y, zeroed: s.zeroed,
      counts_per_inch: [10000, 10000, 10000], w_counts_per_unit: 10, comp: ["-", "-", "-", "-"], max_rate: 0 } };
  AXES.forEach((a, i) => { v[a] = shownSince(s, a) - s.zeroed[i]; });
  return v;
}
// The page after a view came, as page.mjs takes it.
function see(page, s) {
  const next = { ...page, view: view(s) };
  const taken = readout.takeStatus(next);
  return { ...next, meaning: taken.meaning, record: taken.record || next.record, notice: taken.notice || "" };
}
function fresh(s) {
  return see({ ...readout.freshPage(), link: "up", sender: "10.0.0.5" }, s);
}
const keep = (page, result) => {
  assert.equal(result.notice, undefined, result.notice);
  return result.record ? { ...page, record: result.record } : page;
};
const text = (page, a) => readout.display(page).rows[a].text;

test("the sender's keys convert what the page shows; its offsets stay where they were", () => {
  const cases = [
    // what, the sender before, the page's change, keys at the sender, axis, expected, unit beside it
    ["preset X 1.0 in inch, then u", (s) => s, (p) => readout.presetAxis(p, "x", 1), ["u"], "x", "+25.4000", "mm"],
    ["and back to inch", (s) => s, (p) => readout.presetAxis(p, "x", 1), ["u", "u"], "x", "+1.0000", "in"],
    ["zero Y in radius, then d", (s) => s, (p) => readout.zeroAxis(p, "y"), ["d"], "y", "+0.0000", "in DIA"],
    ["preset Y 1.5 in diameter, back to radius", (s) => press(s, "d"), (p) => readout.presetAxis(p, "y", 1.5), ["d"], "y", "+0.7500", "in"],
    ["preset Y 1.5 in diameter, then mm", (s) => press(s, "d"), (p) => readout.presetAxis(p, "y", 1.5), ["u"], "y", "+38.1000", "mm DIA"],
    ["a zero at the sender moves no datum", (s) => s, (p) => readout.presetAxis(p, "z", 2), ["Z"], "z", "+2.0000", "in"],
    ["a zero at the sender in mm, then inch", (s) => press(s, "u"), (p) => readout.presetAxis(p, "z", 10), ["Z", "u"], "z", "+0.3937", "in"],
    ["ABS follows the sender's own zero", (s) => s, (p) => readout.chooseDatum(p, 0), ["X"], "x", "+0.0000", "in"],
    ["W keeps its own unit at u", (s) => s, (p) => readout.presetAxis(p, "w", 7), ["u"], "w", "+7.0000", "own"],
  ];
  for (const [what, before, change, keys, axis, expected, unit] of cases) {
    let s = before(sender());
    let page = keep(fresh(s), change(fresh(s)));
    for (const k of keys) {
      s = press(s, k);
      page = see(page, s);
    }
    assert.equal(text(page, axis), expected, what);
    assert.equal(readout.display(page).rows[axis].unit, unit, what);
  }
});

test("the notice of a changed meaning: unit, mode, a zero at the sender", () => {
  const s = sender();
  const page = fresh(s);
  assert.equal(page.notice, "");
  assert.match(see(page, press(s, "u")).notice, /now shows X, Y, Z in mm/);
  assert.match(see(page, press(s, "d")).notice, /Y now shows the diameter/);
  assert.match(see(page, press(s, "Y")).notice, /a zero was taken at the sender on Y/);
  // A change of unit alone converts what was zeroed: no zero is told.
  const zeroed = see(page, press(s, "X"));
  assert.doesNotMatch(see(zeroed, press(press(s, "X"), "u")).notice, /zero was taken/);
  assert.equal(see(page, s).notice, "");
});

test("the page's own unit and mode, whatever the sender shows", () => {
  const s = sender();
  let page = keep(fresh(s), readout.presetAxis(fresh(s), "x", 1));
  page = { ...page, record: readout.changeSetting(page.record, { setting: "display-unit", value: "mm" }) };
  assert.equal(text(page, "x"), "+25.4000");
  assert.equal(readout.display(page).rows.x.unit, "mm");
  // A preset typed in the page's unit.
  page = keep(page, readout.presetAxis(page, "z", 12.7));
  page = { ...page, record: readout.changeSetting(page.record, { setting: "display-unit", value: "in" }) };
  assert.equal(text(page, "z"), "+0.5000");
  page = { ...page, record: readout.changeSetting(page.record, { setting: "display-y", value: "diameter" }) };
  assert.equal(text(page, "y"), "+1.6000");
  assert.equal(readout.display(page).rows.y.unit, "in DIA");
  // The sender's own switch changes nothing the page chose.
  page = see(page, press(press(s, "u"), "d"));
  assert.deepEqual([text(page, "x"), text(page, "y"), text(page, "z")], ["+1.0000", "+1.6000", "+0.5000"]);
});

test("Z + W: summed in one unit, never inches with W's own", () => {
  const s = press(sender({ x: 0, y: 0, z: 10 / 25.4, w: 5 }), "u");   // the sender in mm
  let page = fresh(s);
  page = { ...page, record: { ...page.record, sum: { ...page.record.sum, on: true } } };
  assert.equal(readout.display(page).rows.sum.text, dro.noValue(4));
  assert.equal(readout.display(page).rows.sum.unit, "W unit?");
  assert.match(readout.zeroSum(page).notice || "", /W is in its own unit/);
  page = { ...page, record: readout.changeSetting(page.record, { setting: "w-unit", value: "mm" }) };
  assert.equal(readout.display(page).rows.sum.text, "+15.0000");
  assert.equal(readout.display(page).rows.sum.unit, "mm");
  page = keep(page, readout.zeroSum(page));
  page = see(page, press(s, "u"));                                  // the sender back in inch
  assert.equal(readout.display(page).rows.sum.text, "+0.0000");
  assert.equal(text(page, "w"), "+0.1969");                           // W's 5 mm, shown in inches
  // W's scale said to read in inches after all: the 25.4 it counted from
  // the datum (1 inch as millimetres) are 25.4 inches.
  page = keep(page, readout.presetAxis(page, "w", 1));
  page = { ...page, record: readout.changeSetting(page.record, { setting: "w-unit", value: "in" }) };
  assert.equal(text(page, "w"), "+25.4000");
});

test("a restarted sender: its datums marked, zero, preset and distance to go wait for the machinist", () => {
  let s = sender();
  let page = keep(fresh(s), readout.presetAxis(fresh(s), "x", 1));
  s = { ...sender({ x: 0, y: 0, z: 0, w: 0 }), run: OTHER_RUN };
  page = see(page, s);
  assert.equal(page.notice, readout.RESTARTED);
  assert.equal(page.record.restarted, true);
  assert.equal(readout.display(page).restarted, readout.RESTARTED);
  for (const [what, result] of [
    ["zero", readout.zeroAxis(page, "y")],
    ["preset", readout.presetAxis(page, "x", 2)],
    ["preset keypad", readout.openPreset(page, "x")],
    ["half", readout.halfAxis(page, "x")],
    ["sum", readout.zeroSum(page)],
  ]) assert.match(result.notice || "", /Sender restarted: .* waits until you confirm/, what);
  assert.match(readout.startPattern(page, "circle", { cx: "0", cy: "0", diameter: "2", count: "4" }).error, /Sender restarted/);
  // Another status of the new run: still marked, no second notice.
  assert.equal(see(page, s).notice, "");
  // Confirmed: the datum holds in the new run.
  const confirmed = keep(page, readout.confirmRestart(page));
  assert.equal(readout.display(confirmed).restarted, "");
  assert.equal(text(confirmed, "x"), "-0.2345");
  assert.equal(readout.zeroAxis(confirmed, "x").notice, undefined);
  // Or re-set: the datums gone.
  const reset = keep(page, readout.resetAfterRestart(page));
  assert.deepEqual(reset.record.datums[1], {});
  assert.equal(reset.record.frame, OTHER_RUN);
});

test("a record kept before any status is taken as made in the meaning stated now", () => {
  const old = dro.cleanRecord({ datums: { 1: { x: 0.5, y: 0.25 } }, tools: [{ number: 2, name: "", offsets: { z: -1 } }], tool: 2 });
  let s = press(press(sender(), "X"), "d");        // zeroed X at the sender, Y in diameter
  const before = { ...readout.freshPage(), link: "up", view: { ...view(s), status: null }, record: old };
  const shown = AXES.map((a) => text(before, a));
  assert.deepEqual(readout.display(before).rows.x.unit, "units unknown");
  const page = see(before, s);
  assert.match(page.notice, /Datums kept before the sender's status came are taken as in in, Y as diameter/);
  assert.equal(page.record.frame, RUN);
  assert.deepEqual(AXES.map((a) => text(page, a)), shown);
  // And from then on the sender's keys convert.
  assert.equal(text(see(page, press(s, "u")), "x"), "-12.7000");
});

test("a record in the machine's terms waits for the status to show anything", () => {
  const s = sender();
  const page = keep(fresh(s), readout.presetAxis(fresh(s), "x", 1));
  const lost = { ...page, view: { ...page.view, status: null } };
  assert.equal(text(lost, "x"), dro.noValue(4));
  assert.match(readout.display(lost).units, /units unknown/);
});

test("files: version 2 keeps the machine's terms; version 1 is read as before", () => {
  const s = sender();
  const page = keep(fresh(s), readout.presetAxis(fresh(s), "x", 1));
  const file = JSON.parse(dro.exportRecord(page.record, "10.0.0.5"));
  assert.equal(file.version, 2);
  assert.equal(file.frame, RUN);
  const back = dro.importRecord(JSON.stringify(file));
  assert.equal(back.error, undefined);
  assert.equal(back.record.frame, RUN);
  assert.ok(Math.abs(back.record.datums[1].x - (1.2345 - 1) * 25.4) < 1e-9);
  const v1 = dro.importRecord(JSON.stringify({ ...file, version: 1, frame: undefined }));
  assert.equal(v1.error, undefined);
  assert.equal(v1.record.frame, "");
  assert.match(dro.importRecord(JSON.stringify({ ...file, version: 3 })).error, /another version/);
  assert.match(dro.importRecord(JSON.stringify({ ...file, wUnit: "ft" })).error, /wUnit/);
  assert.match(dro.importRecord(JSON.stringify({ ...file, frame: "x" })).error, /frame/);
});

test("a status out of its form is no status", () => {
  const good = view(sender()).status;
  for (const bad of [null, "x", { ...good, run: "XYZ" }, { ...good, unit: "ft" }, { ...good, y: "dia" },
    { ...good, zeroed: [0, 0, 0] }, { ...good, zeroed: [0, 0, 0, 1e300] }, { ...good, zeroed: [0, "1", 0, 0] }])
    assert.equal(units.meaningOf(bad), null, JSON.stringify(bad));
  assert.deepEqual(units.meaningOf(good), { run: RUN, unit: "in", y: "radius", zeroed: [0, 0, 0, 0] });
});
