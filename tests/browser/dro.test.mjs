// SPDX-License-Identifier: MIT
// The page's arithmetic (tools/posweb/web/dro.mjs) under Node's own test
// runner: node --test tests/browser/dro.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import * as dro from "../../tools/posweb/web/dro.mjs";

const near = (got, want, what) => assert.ok(Math.abs(got - want) <= 1e-9, what + ": " + got + " is not " + want);
const shown = (r, raws) => Object.fromEntries(dro.AXES.map((a) => [a, dro.format(dro.shownValue(r, raws[a], a), r.decimals)]));

test("the digits: sign, decimals, ties to the even digit", () => {
  const cases = [
    [0, 4, "+0.0000"], [-0, 4, "-0.0000"], [0.03125, 4, "+0.0312"], [0.09375, 4, "+0.0938"],
    [-0.5, 4, "-0.5000"], [123.456, 4, "+123.4560"], [Math.fround(1.2345), 4, "+1.2345"],
    [2.5, 0, "+2"], [3.5, 0, "+4"], [-12.34567, 2, "-12.35"], [0.000015, 5, "+0.00002"], [1.25, 1, "+1.2"],
    [1e12, 3, "+1000000000000.000"], [null, 4, "---.----"], [NaN, 2, "---.--"], [Infinity, 0, "---"],
  ];
  for (const [v, d, want] of cases) assert.equal(dro.format(v, d), want, v + " at " + d);
});

test("the keypad's arithmetic, without eval", () => {
  const cases = [
    ["12.5", 12.5], ["-3", -3], ["0.1+0.25", 0.35], ["0.1+0.2", 0.3], ["10\u22122.5", 7.5], ["-12.7\u00f72", -6.35],
    ["3\u00d74", 12], ["2+3*4", 14], ["(2+3)*4", 20], ["--1", 1], [".5", 0.5], ["5.", 5], [" 1 + 1 ", 2], ["100/8", 12.5],
  ];
  for (const [text, want] of cases) assert.deepEqual(dro.evaluate(text), { value: want }, text);
  for (const text of ["", "1/0", "1+", "1..2", "(1", "1)", "alert(1)", "1e3", "2**3", "x", "9".repeat(70), "(".repeat(40) + "1"])
    assert.ok(dro.evaluate(text).error, "refused: " + text);
});

test("preset, zero and half change the active datum only", () => {
  const raws = { x: 10, y: -4, z: 2.5, w: 0 };
  let r = dro.freshRecord();
  assert.equal(r.active, 1);
  r = dro.preset(r, raws, "x", 1.5);
  r = dro.zero(r, raws, "y");
  assert.deepEqual(shown(r, raws), { x: "+1.5000", y: "+0.0000", z: "+2.5000", w: "+0.0000" });
  r = dro.half(r, { ...raws, x: 13 }, "x");                     // centre finding: 4.5 halved
  assert.equal(shown(r, { ...raws, x: 13 }).x, "+2.2500");
  assert.ok(dro.isOffset(r, "x") && !dro.isOffset(r, "z"));

  // Another datum keeps its own offsets, and the first keeps its own.
  r = dro.selectDatum(r, 2);
  assert.deepEqual(shown(r, raws), { x: "+10.0000", y: "-4.0000", z: "+2.5000", w: "+0.0000" });
  r = dro.preset(r, raws, "x", -1);
  assert.equal(shown(r, raws).x, "-1.0000");
  r = dro.selectDatum(r, 1);
  assert.equal(shown(r, { ...raws, x: 13 }).x, "+2.2500");

  // ABS shows the sender's own positions and is never changed: a preset made
  // in it goes to the datum last used, which becomes active.
  r = dro.selectDatum(r, 0);
  assert.deepEqual(shown(r, raws), { x: "+10.0000", y: "-4.0000", z: "+2.5000", w: "+0.0000" });
  r = dro.selectDatum(r, 3);
  r = dro.selectDatum(r, 0);
  r = dro.preset(r, raws, "z", 0.1);
  assert.equal(r.active, 3);
  assert.equal(shown(r, raws).z, "+0.1000");
  assert.deepEqual(r.datums[0], undefined);

  // Nothing known of an axis: nothing to preset.
  assert.equal(dro.zero(r, { x: null }, "x"), r);
});

test("presets after a datum switch, with a tool's offsets", () => {
  const cases = [
    // datum, tool X offset, raw X, preset, shown after
    [1, 0, 5, 0, "+0.0000"],
    [2, 0.5, 5, 2, "+2.0000"],
    [9, -1.25, -3.1, 0.35, "+0.3500"],
  ];
  for (const [d, tx, raw, value, want] of cases) {
    let r = dro.putTool(dro.freshRecord(), { number: 7, name: "boring bar", offsets: { x: tx } });
    r = dro.selectDatum(r, d);
    r = dro.selectTool(r, 7);
    r = dro.preset(r, { x: raw }, "x", value);
    assert.equal(dro.format(dro.shownValue(r, raw, "x")), want, "D" + d);
    // The tool's offset leaves the display with the tool, the datum's stays.
    r = dro.selectTool(r, 0);
    assert.equal(dro.format(dro.shownValue(r, raw, "x")), dro.format(value - tx), "D" + d + " without the tool");
  }
});

test("undo takes back the last ten changes, one at a time", () => {
  const raws = { x: 1, y: 2, z: 3, w: 4 };
  let r = dro.freshRecord();
  const states = [];
  for (let i = 0; i < 12; ++i) {
    states.push(shown(r, raws).x + " D" + r.active);
    r = i % 3 === 2 ? dro.selectDatum(r, (i % 9) + 1) : dro.preset(r, raws, "x", i);
  }
  assert.equal(r.undo.length, dro.UNDO_DEPTH);
  for (let i = 11; i >= 2; --i) {
    r = dro.undo(r);
    assert.equal(shown(r, raws).x + " D" + r.active, states[i], "undo to step " + i);
  }
  assert.equal(dro.undo(r), r, "nothing older kept");
  // A change that changes nothing is not one to undo.
  const same = dro.selectDatum(r, r.active);
  assert.equal(same.undo.length, r.undo.length);
});

test("summed axes, each with a sign", () => {
  const raws = { x: 1, y: -2, z: 10.25, w: -3.5 };
  const cases = [
    ["z", 1, "w", 1, "+6.7500", "Z + W"],
    ["z", 1, "w", -1, "+13.7500", "Z \u2212 W"],
    ["x", -1, "y", 1, "-3.0000", "\u2212X + Y"],
    ["y", -1, "w", -1, "+5.5000", "\u2212Y \u2212 W"],
  ];
  for (const [a, signA, b, signB, want, label] of cases) {
    const r = { ...dro.freshRecord(), sum: { on: true, a, signA, b, signB } };
    assert.equal(dro.format(dro.sumValue(r, raws)), want);
    assert.equal(dro.sumLabel(r), label);
  }
  // The sum is of the shown values: after a zero of W, Z alone.
  let r = { ...dro.freshRecord(), sum: { on: true, a: "z", signA: 1, b: "w", signB: 1 } };
  r = dro.zero(r, raws, "w");
  assert.equal(dro.format(dro.sumValue(r, raws)), "+10.2500");
  assert.equal(dro.sumValue(r, { ...raws, w: null }), null);
});

test("bolt-hole circles", () => {
  const h = 50 * Math.sqrt(3) / 2;
  const cases = [
    ["6 holes on 100 from 0°", { cx: 0, cy: 0, diameter: 100, count: 6, start: 0 },
      [[50, 0], [25, h], [-25, h], [-50, 0], [-25, -h], [25, -h]], false],
    ["4 holes on 20 about (10, -5) from 45° clockwise", { cx: 10, cy: -5, diameter: 20, count: 4, start: 45, direction: "cw" },
      [[10 + 10 * Math.SQRT1_2, -5 + 10 * Math.SQRT1_2], [10 + 10 * Math.SQRT1_2, -5 - 10 * Math.SQRT1_2],
        [10 - 10 * Math.SQRT1_2, -5 - 10 * Math.SQRT1_2], [10 - 10 * Math.SQRT1_2, -5 + 10 * Math.SQRT1_2]], false],
    ["3 holes on a 90° arc: first at the start, last at the end", { cx: 0, cy: 0, diameter: 10, count: 3, start: 0, arc: 90 },
      [[5, 0], [5 * Math.SQRT1_2, 5 * Math.SQRT1_2], [0, 5]], true],
    ["1 hole", { cx: 1, cy: 2, diameter: 2, count: 1, start: 180 }, [[0, 2]], false],
  ];
  for (const [name, params, want, partial] of cases) {
    const got = dro.boltHoles(params);
    assert.equal(got.holes.length, want.length, name);
    assert.equal(got.partial, partial, name);
    got.holes.forEach((p, i) => { near(p.x, want[i][0], name + " hole " + (i + 1) + " x"); near(p.y, want[i][1], name + " hole " + (i + 1) + " y"); });
  }
  // Quarter turns are exact: no -0.0000 over a hole at 90°.
  assert.equal(dro.format(dro.boltHoles({ cx: 0, cy: 0, diameter: 100, count: 4, start: 0 }).holes[1].x), "+0.0000");
  for (const bad of [{ diameter: 0 }, { count: 0 }, { count: 2.5 }, { arc: 0 }, { arc: 400 }, { cx: NaN }])
    assert.ok(dro.boltHoles({ cx: 0, cy: 0, diameter: 10, count: 3, start: 0, ...bad }).error, JSON.stringify(bad));
});

test("lines of holes, by spacing or by total length", () => {
  const cases = [
    [{ x: 0, y: 0, angle: 0, spacing: 10, length: 0, count: 3 }, [[0, 0], [10, 0], [20, 0]]],
    [{ x: 5, y: 5, angle: 90, spacing: 0, length: 30, count: 4 }, [[5, 5], [5, 15], [5, 25], [5, 35]]],
    [{ x: 0, y: 0, angle: 30, spacing: 2, length: 0, count: 2 }, [[0, 0], [Math.sqrt(3), 1]]],
    [{ x: 1, y: 1, angle: 225, spacing: Math.SQRT2, length: 0, count: 2 }, [[1, 1], [0, 0]]],
  ];
  for (const [params, want] of cases) {
    const got = dro.lineHoles(params);
    assert.equal(got.holes.length, want.length);
    got.holes.forEach((p, i) => { near(p.x, want[i][0], "x " + i); near(p.y, want[i][1], "y " + i); });
  }
  assert.ok(dro.lineHoles({ x: 0, y: 0, angle: 0, spacing: 0, length: 0, count: 3 }).error);
});

test("distance to go counts down to zero over the hole, Next and Previous go round", () => {
  const p = { ...dro.freshPattern(), on: true };
  const holes = dro.holesOf(p).holes;
  assert.equal(holes.length, 6);
  const raws = { x: 50, y: 0 };
  const r = dro.freshRecord();
  assert.equal(dro.format(dro.distanceToGo(dro.shownValue(r, raws.x, "x"), holes[0].x)), "+0.0000");
  assert.equal(dro.format(dro.distanceToGo(dro.shownValue(r, raws.y, "y"), holes[1].y)), "-43.3013");
  assert.equal(dro.stepHole(p, -1).hole, 5);
  assert.equal(dro.stepHole(dro.stepHole(p, 1), 1).hole, 2);
  assert.equal(dro.stepHole({ ...p, hole: 5 }, 1).hole, 0);
});

test("export then import gives the same record; other files are refused", () => {
  const raws = { x: 3, y: 4, z: 5, w: 6 };
  let r = dro.freshRecord();
  r = dro.preset(r, raws, "x", 1);
  r = dro.selectDatum(r, 4);
  r = dro.zero(r, raws, "y");
  r = dro.putTool(r, { number: 12, name: "parting", offsets: { z: -0.5 } });
  r = dro.selectTool(r, 12);
  r.axes.w = { show: false, label: "Q" };
  r.sum = { on: true, a: "z", signA: 1, b: "w", signB: -1, offset: 0.25 };
  r.near = { outer: 1, inner: 0.1, sound: true };
  r.decimals = 3;
  const text = dro.exportRecord(r, "10.0.0.5");
  const back = dro.importRecord(text);
  assert.equal(back.sender, "10.0.0.5");
  const { undo, ...want } = r;
  const { undo: none, ...got } = back.record;
  assert.deepEqual(got, want);
  assert.deepEqual(none, []);
  assert.deepEqual(shown(back.record, raws), shown(r, raws));

  for (const bad of ["", "{", "[]", '{"format":"other"}', '{"format":"posweb-readout","version":2}'])
    assert.ok(dro.importRecord(bad).error, bad);
  // A file that does not fit whole is refused, the field named.
  const good = JSON.parse(text);
  const cases = [
    // change of the good file, field named
    [(f) => ({ format: f.format, version: f.version }), "active"],
    [(f) => ({ ...f, datums: undefined }), "datums"],
    [(f) => { f.datums[1] = { x: 1e308 }; return f; }, "datums.1.x"],
    [(f) => { f.datums[4].y = "1"; return f; }, "datums.4.y"],
    [(f) => { f.datums[10] = {}; return f; }, "datums.10"],
    [(f) => { delete f.datums[9]; return f; }, "datums.9"],
    [(f) => { f.datums[2].q = 1; return f; }, "datums.2.q"],
    [(f) => ({ ...f, active: 12 }), "active"],
    [(f) => ({ ...f, decimals: 9 }), "decimals"],
    [(f) => ({ ...f, tools: Array.from({ length: 100 }, (_, i) => ({ number: (i % 99) + 1, name: "", offsets: {} })) }), "tools"],
    [(f) => { f.tools.push({ number: 12, name: "", offsets: {} }); return f; }, "tools[1].number"],
    [(f) => { f.tools[0].offsets.z = Infinity; return f; }, "tools[0].offsets.z"],
    [(f) => ({ ...f, tool: 13 }), "tool"],
    [(f) => { f.axes.x.label = "LONGLABEL"; return f; }, "axes.x.label"],
    [(f) => { f.axes.y.show = "yes"; return f; }, "axes.y.show"],
    [(f) => { f.sum.signA = 2; return f; }, "sum.signA"],
    [(f) => ({ ...f, large: 1 }), "large"],
    [(f) => { f.near.sound = "on"; return f; }, "near.sound"],
    [(f) => { f.pattern.circle.diameter = null; return f; }, "pattern.circle.diameter"],
    [(f) => { f.pattern.kind = "grid?"; return f; }, "pattern.kind"],
    [(f) => ({ ...f, garbage: 1, pattern: "x" }), "pattern"],
  ];
  for (const [change, field] of cases) {
    const got = dro.importRecord(JSON.stringify(change(JSON.parse(JSON.stringify(good)))));
    assert.ok(got.error && got.error.includes(field + ":"), field + ": " + JSON.stringify(got.error));
    assert.equal(got.record, undefined);
  }
});

test("an import is one change, undone as one", () => {
  const raws = { x: 3, y: 4, z: 5, w: 6 };
  let r = dro.preset(dro.freshRecord(), raws, "x", 1);
  r = dro.putTool(r, { number: 3, name: "drill", offsets: {} });
  const before = JSON.parse(JSON.stringify(r));
  let other = dro.selectDatum(dro.freshRecord(), 5);
  other.decimals = 2;
  other.axes.y.label = "Dia";
  const imported = dro.replaced(r, dro.importRecord(dro.exportRecord(other, "")).record);
  assert.equal(imported.active, 5);
  assert.equal(imported.decimals, 2);
  assert.equal(imported.undo.length, before.undo.length + 1);
  const back = dro.undo(imported);
  assert.deepEqual(back, before);
  // Kept in storage and read back, the whole entry stays whole.
  assert.deepEqual(dro.undo(dro.cleanRecord(JSON.parse(JSON.stringify(imported)))), before);
});

test("the calculator: functions in degrees, roots, pi, brackets", () => {
  const cases = [
    ["sin(30)", 0.5], ["sin30", 0.5], ["cos(60)", 0.5], ["tan(45)", 1], ["\u2212sin(30)", -0.5], ["asin(0.5)", 30], ["acos(0)", 90],
    ["atan(1)", 45], ["\u221a(16)+1", 5], ["\u221a2", 1.414213562373], ["2\u00d7\u03c0\u00d75", 31.415926535898], ["pi", 3.14159265359],
    ["25\u00d7tan(30)", 14.433756729741], ["(1+2)\u00d7sin(90)", 3], ["sqrt(2)\u00d7sqrt(2)", 2], ["cos(180)", -1], ["sin(45)^", null],
  ];
  for (const [text, want] of cases) {
    if (want === null) assert.ok(dro.evaluate(text).error, text);
    else assert.deepEqual(dro.evaluate(text), { value: want }, text);
  }
  for (const [text, why] of [["tan(90)", "out of range"], ["asin(2)", "out of range"], ["\u221a(\u22121)", "the root of a negative number"], ["sinx", "unexpected"]])
    assert.ok(dro.evaluate(text).error.startsWith(why), text);
});

test("grids of holes: row by row, turned about the first hole", () => {
  const r = Math.SQRT1_2;
  const cases = [
    [{ x: 0, y: 0, angle: 0, rows: 2, columns: 3, dx: 10, dy: 5 }, [[0, 0], [10, 0], [20, 0], [0, 5], [10, 5], [20, 5]]],
    [{ x: 1, y: 2, angle: 90, rows: 2, columns: 2, dx: 4, dy: 3 }, [[1, 2], [1, 6], [-2, 2], [-2, 6]]],
    [{ x: 0, y: 0, angle: 45, rows: 1, columns: 2, dx: 2, dy: 0 }, [[0, 0], [2 * r, 2 * r]]],
    [{ x: -5, y: -5, angle: 0, rows: 3, columns: 1, dx: 0, dy: -2.5 }, [[-5, -5], [-5, -7.5], [-5, -10]]],
  ];
  for (const [params, want] of cases) {
    const got = dro.gridHoles(params);
    assert.equal(got.holes.length, want.length, JSON.stringify(params));
    got.holes.forEach((p, i) => { near(p.x, want[i][0], "x " + i); near(p.y, want[i][1], "y " + i); });
  }
  for (const bad of [{ rows: 0 }, { columns: 1.5 }, { dx: 0 }, { rows: 40, columns: 40 }, { x: NaN }])
    assert.ok(dro.gridHoles({ x: 0, y: 0, angle: 0, rows: 2, columns: 2, dx: 1, dy: 1, ...bad }).error, JSON.stringify(bad));
  const pattern = { ...dro.freshPattern(), kind: "grid", on: true };
  assert.equal(dro.holesOf(pattern).holes.length, 12);
});

test("touch-off sets the tool's offset where it touches; near-zero bands; the sum's own zero", () => {
  let r = dro.putTool(dro.freshRecord(), { number: 4, name: "", offsets: {} });
  r = dro.preset(r, { x: 3 }, "x", 1);                     // D1: X shows raw - 2
  assert.equal(dro.touchOff(r, { x: 3 }, "x", 25).error, "Choose the tool first (t)");
  r = dro.selectTool(r, 4);
  const cases = [
    // raw X where the tool touches, what X is to read, then X shown at another raw
    [3, 25, 10, "+32.0000"],
    [-7.5, 0, -7.5, "+0.0000"],
    [12.25, -3.5, 13.25, "-2.5000"],
  ];
  for (const [raw, value, later, want] of cases) {
    const { record } = dro.touchOff(r, { x: raw }, "x", value);
    assert.equal(dro.format(dro.shownValue(record, raw, "x")), dro.format(value), "at the touch");
    assert.equal(dro.format(dro.shownValue(record, later, "x")), want);
    assert.equal(record.datums[1].x, r.datums[1].x, "the datum stays");
    assert.deepEqual(dro.undo(record).tools, r.tools, "undone as one");
  }
  assert.ok(dro.touchOff(dro.selectDatum(r, 0), { x: 1 }, "x", 0).error.includes("D1"));

  const bands = [[0.6, ""], [0.5, "outer"], [-0.3, "outer"], [0.02, "inner"], [-0.0001, "inner"], [0, "inner"], [null, ""]];
  for (const [v, want] of bands) assert.equal(dro.nearZero(dro.freshRecord(), v), want, String(v));
  assert.equal(dro.nearZero({ ...dro.freshRecord(), near: { outer: 0, inner: 0 } }, 0), "");

  let s = { ...dro.freshRecord(), sum: { on: true, a: "z", signA: 1, b: "w", signB: -1, offset: 0 } };
  const raws = { x: 0, y: 0, z: 10, w: 4 };
  s = dro.presetSum(s, raws, 0);
  assert.equal(dro.format(dro.sumValue(s, raws)), "+0.0000");
  assert.equal(dro.format(dro.sumValue(s, { ...raws, z: 11 })), "+1.0000");
  assert.deepEqual([dro.shownValue(s, 10, "z"), dro.shownValue(s, 4, "w")], [10, 4], "neither axis changes");
  s = dro.presetSum(s, raws, 2.5);
  assert.equal(dro.format(dro.sumValue(s, raws)), "+2.5000");
  assert.equal(dro.format(dro.sumValue(dro.undo(s), raws)), "+0.0000");
});
