// SPDX-License-Identifier: MIT
// The page's state and commands (tools/posweb/web/readout.mjs) under Node's
// own test runner: node --test tests/browser/readout.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import * as dro from "../../tools/posweb/web/dro.mjs";
import * as readout from "../../tools/posweb/web/readout.mjs";

const LIVE = { source: "10.0.0.5", x: 10, y: -4, z: 2.5, w: 0, state: "live", age_ms: 3, rate: 100, others: [] };

function livePage(record = dro.freshRecord()) {
  return { ...readout.freshPage(), link: "up", view: { ...LIVE }, sender: LIVE.source, record };
}
const key = (k, mods = {}) => ({ key: k, ...mods });

test("the key map: each key's command, by what is open and chosen", () => {
  const page = livePage();
  const holes = { ...page, record: { ...page.record, pattern: { ...page.record.pattern, on: true } } };
  const cases = [
    // page, key, command
    [page, key("x"), ["select", "x"]],
    [page, key("X"), ["zero", "x"]],
    [page, key("W"), ["zero", "w"]],
    [page, key("a"), ["abs"]],
    [page, key("A"), ["abs"]],
    [page, key("u"), ["undo"]],
    [page, key("z", { ctrl: true }), ["undo"]],
    [page, key("c", { ctrl: true }), null],
    [page, key("x", { alt: true }), null],
    [page, key("d"), ["datums"]],
    [page, key("t"), ["tool-number"]],
    [page, key("b"), ["circle"]],
    [page, key("l"), ["line"]],
    [page, key("s"), ["settings"]],
    [page, key("?"), ["help"]],
    [page, key("n"), ["hole-next"]],
    [page, key("ArrowRight"), ["hole-next"]],
    [page, key("ArrowUp"), ["hole-prev"]],
    [page, key("p"), ["hole-prev"]],
    [page, key("Escape"), ["escape"]],
    [page, key("1"), null],
    [page, key("Enter"), null],
    [page, key("h"), null],
    [{ ...page, selected: "y" }, key("Enter"), ["preset", "y", ""]],
    [{ ...page, selected: "y" }, key("7"), ["preset", "y", "7"]],
    [{ ...page, selected: "y" }, key("-"), ["preset", "y", "-"]],
    [{ ...page, selected: "y" }, key("h"), ["half", "y"]],
    [{ ...page, panel: "keypad" }, key("5"), ["keypad", "5"]],
    [{ ...page, panel: "keypad" }, key(","), ["keypad", "."]],
    [{ ...page, panel: "keypad" }, key("="), ["keypad", "Enter"]],
    [{ ...page, panel: "keypad" }, key("x"), ["keypad", "*"]],
    [{ ...page, panel: "keypad" }, key("Escape"), ["keypad", "Escape"]],
    [{ ...page, panel: "keypad" }, key("a"), null],
    [{ ...page, panel: "keypad" }, key("z", { ctrl: true }), null],
    [{ ...page, panel: "datums" }, key("4"), ["datum", 4]],
    [{ ...page, panel: "datums" }, key("Escape"), ["close"]],
    [{ ...page, panel: "settings" }, key("x"), null],
    [{ ...page, panel: "circle" }, key("Enter"), ["circle-go"]],
    [{ ...page, panel: "line" }, key("Enter"), ["line-go"]],
    [holes, key("n"), ["hole-next"]],
  ];
  for (const [p, k, want] of cases)
    assert.deepEqual(readout.commandOfKey(p, k), want, JSON.stringify(k) + " with " + (p.panel || "no panel") + ", " + (p.selected || "no axis"));
});

test("a hidden axis is never changed by its key", () => {
  const page = livePage();
  page.record.axes.w.show = false;
  assert.equal(readout.commandOfKey(page, key("W")), null);
  assert.equal(readout.commandOfKey(page, key("w")), null);
});

test("the keypad's typing: signs, the minus, backspace, a bound on length", () => {
  const cases = [
    ["", "5", "5"], ["5", "-", "5\u2212"], ["5", "*", "5\u00d7"], ["5", "/", "5\u00f7"], ["12", "Backspace", "1"],
    ["12", "sign", "\u221212"], ["\u221212", "sign", "12"], ["1+2", "sign", "\u2212(1+2)"], ["\u2212(1+2)", "sign", "1+2"],
    ["1".repeat(40), "2", "1".repeat(40)],
  ];
  for (const [typed, k, want] of cases) assert.equal(readout.keypadTyped(typed, k), want, typed + " " + k);
});

test("the keypad's Enter presets the axis it was opened for, from the position at Enter", () => {
  const page = livePage();
  const opened = readout.openPreset(page, "x", "1");
  assert.equal(opened.keypad.title, "Preset X");
  page.keypad = { ...opened.keypad, typed: "1+2" };
  page.view = { ...page.view, x: 20 };
  const { record } = readout.keypadEnter(page);
  assert.equal(dro.format(dro.shownValue(record, 20, "x")), "+3.0000");
  page.keypad = { ...opened.keypad, typed: "1/0" };
  assert.deepEqual(readout.keypadEnter(page), { error: "division by 0" });
});

test("distance to go keeps the offsets: zero, half, preset, datum, tool and undo refused with a notice", () => {
  const page = livePage();
  page.record = { ...page.record, pattern: { ...page.record.pattern, on: true } };
  for (const result of [readout.zeroAxis(page, "x"), readout.halfAxis(page, "x"), readout.openPreset(page, "x"),
    readout.chooseDatum(page, 2), readout.chooseTool(page, 0), readout.undoLast(page), readout.openToolNumber(page)])
    assert.deepEqual(result, { notice: "Leave distance to go first (Escape)" });
});

test("settings: each control's change of the record", () => {
  const r = dro.freshRecord();
  const cases = [
    [{ setting: "show", axis: "w", checked: false }, (n) => n.axes.w.show === false],
    [{ setting: "label", axis: "y", value: " Dia " }, (n) => n.axes.y.label === "Dia"],
    [{ setting: "label", axis: "y", value: "  " }, (n) => n.axes.y.label === "Y"],
    [{ setting: "sum-on", checked: true }, (n) => n.sum.on === true],
    [{ setting: "sum-a", value: "w" }, (n) => n.sum.a === "w" && n.sum.on === false],
    [{ setting: "sum-signB", value: "-1" }, (n) => n.sum.signB === -1],
    [{ setting: "decimals", value: "2" }, (n) => n.decimals === 2],
    [{ setting: "large", checked: true }, (n) => n.large === true],
    [{ setting: "contrast", checked: true }, (n) => n.contrast === true],
  ];
  for (const [change, holds] of cases) assert.ok(holds(readout.changeSetting(r, change)), JSON.stringify(change));
});

test("the tool table: a row renumbered keeps the tool in use, a number taken is refused", () => {
  let r = dro.putTool(dro.putTool(dro.freshRecord(), { number: 1, name: "", offsets: {} }), { number: 2, name: "", offsets: {} });
  r = dro.selectTool(r, 2);
  const moved = readout.editTool(r, 2, { number: 12, name: "bar", offsets: { x: 0.25 } });
  assert.equal(moved.renamed, true);
  assert.equal(moved.record.tool, 12);
  assert.deepEqual(moved.record.tools.map((t) => t.number), [1, 12]);
  assert.deepEqual(readout.editTool(r, 2, { number: 1, name: "", offsets: {} }), { notice: "T1 is in the table already" });
  assert.deepEqual(readout.editTool(r, 2, { error: "a tool number is 1 to 99" }), { notice: "a tool number is 1 to 99" });
});

test("the state shown: live, waiting, NO SIGNAL from the sender or from the link", () => {
  const cases = [
    [{ link: "connecting", view: null }, "waiting", "connecting"],
    [{ link: "up", view: { ...LIVE, state: "waiting", x: null } }, "waiting", "from 10.0.0.5"],
    [{ link: "up", view: { ...LIVE } }, "live", ""],
    [{ link: "up", view: { ...LIVE, state: "stale", age_ms: 2500 } }, "stale", "nothing from 10.0.0.5 for 2.5 s"],
    [{ link: "down", view: { ...LIVE } }, "stale", "no connection to the readout server \u2013 reconnecting"],
  ];
  for (const [p, state, why] of cases) {
    const shown = readout.display({ ...readout.freshPage(), ...p });
    assert.equal(shown.state.state, state);
    assert.equal(shown.state.why, why);
  }
});
