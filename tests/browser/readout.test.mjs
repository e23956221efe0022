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
    // The server's receiving interface not usable: the reason beside it.
    [{ link: "up", view: { ...LIVE, state: "stale", age_ms: 2500, interface: "interface eth0 is gone" } }, "stale",
      "nothing from 10.0.0.5 for 2.5 s \u2013 interface eth0 is gone"],
    [{ link: "up", view: { ...LIVE, state: "waiting", x: null, interface: "interface eth0 is down" } }, "waiting",
      "from 10.0.0.5 \u2013 interface eth0 is down"],
  ];
  for (const [p, state, why] of cases) {
    const shown = readout.display({ ...readout.freshPage(), ...p });
    assert.equal(shown.state.state, state);
    assert.equal(shown.state.why, why);
  }
});

test("not live: zero, preset, half and Here refused with a notice, the record unchanged", () => {
  const notLive = [
    ["the sender stale", { link: "up", view: { ...LIVE, state: "stale", age_ms: 2500 } }, ""],
    ["posweb out of reach", { link: "down", view: { ...LIVE } }, " (posweb is out of reach)"],
    ["connecting again", { link: "connecting", view: { ...LIVE } }, " (posweb is out of reach)"],
  ];
  for (const [name, state, why] of notLive) {
    const page = { ...livePage(), ...state };
    const cases = [
      [readout.zeroAxis(page, "x"), "zero"],
      [readout.halfAxis(page, "y"), "\u00bd"],
      [readout.openPreset(page, "z"), "a preset"],
      [readout.presetAxis(page, "z", 1), "a preset"],
      [readout.positionHere(page), "\u201cHere\u201d"],
    ];
    for (const [result, what] of cases)
      assert.deepEqual(result, { notice: "NO SIGNAL: " + what + " waits for live positions" + why }, name + ": " + what);
    // The keypad opened while live, Enter pressed after the signal went: it stays, saying why.
    page.keypad = { title: "Preset X", typed: "5", purpose: { kind: "preset", axis: "x" } };
    assert.deepEqual(readout.keypadEnter(page), { error: "NO SIGNAL: a preset waits for live positions" + why }, name);
    // What takes no position still works: a datum, a tool, undo.
    assert.ok(readout.chooseDatum(page, 3).record, name + ": datum");
  }
  const live = livePage();
  assert.ok(readout.zeroAxis(live, "x").record);
  assert.deepEqual(readout.positionHere(live), { x: 10, y: -4 });
});

test("ABS is the sender's own value whatever the tool; the tool's offsets apply in a datum", () => {
  let r = dro.putTool(dro.freshRecord(), { number: 1, name: "", offsets: { x: 0.5, z: -2 } });
  r = dro.selectTool(r, 1);
  const cases = [
    // datum, X shown, X mode, Z shown
    [0, "+1.7345", "ABS", "+3.0000"],
    [1, "+2.2345", "INC", "+1.0000"],
    [9, "+2.2345", "INC", "+1.0000"],
  ];
  for (const [d, x, mode, z] of cases) {
    const page = { ...livePage(dro.selectDatum(r, d)), view: { ...LIVE, x: 1.7345, z: 3 } };
    const shown = readout.display(page);
    assert.deepEqual([shown.rows.x.text, shown.rows.x.mode, shown.rows.z.text], [x, mode, z], dro.datumName(d));
  }
  // An axis D9 does not offset is named D9, not ABS (which would read as the ABS datum).
  const d9 = readout.display(livePage(dro.selectDatum(dro.freshRecord(), 9)));
  assert.deepEqual(["x", "y", "z", "w"].map((a) => d9.rows[a].mode), ["D9", "D9", "D9", "D9"]);
});

test("commands keep their keys whatever the axis labels", () => {
  const labels = [["w", "A"], ["y", "Dia"], ["x", "U"], ["z", "T"], ["y", "S"], ["x", "B"], ["w", "Nx"], ["y", "Z"]];
  for (const [axis, label] of labels) {
    const page = livePage();
    page.record.axes[axis].label = label;
    const letter = label[0].toLowerCase();
    const want = readout.commandOfKey(livePage(), key(letter));
    assert.deepEqual(readout.commandOfKey(page, key(letter)), want, axis + " labelled " + label);
    assert.deepEqual(readout.commandOfKey(page, key(axis)), ["select", axis], axis + " labelled " + label + " keeps its key");
  }
  // d 1 Enter with Y labelled Dia: the datums, D1, and nothing preset.
  const page = livePage();
  page.record.axes.y.label = "Dia";
  assert.deepEqual(readout.commandOfKey(page, key("d")), ["datums"]);
  assert.deepEqual(readout.commandOfKey({ ...page, panel: "datums" }, key("1")), ["datum", 1]);
  assert.equal(readout.commandOfKey(page, key("Enter")), null);
});

test("the header's age counts on while nothing comes, and says posweb is out of reach", () => {
  const view = { ...LIVE, rate: 94, age_ms: 0 };
  const cases = [
    // link, ms since the view came, age, rate, lost
    ["up", 0, "0.0 s ago", "94", false],
    ["down", 3400, "3.4 s ago", "\u2013", true],
    ["down", 12000, "12.0 s ago", "\u2013", true],
    ["connecting", 600, "0.6 s ago", "\u2013", true],
  ];
  for (const [link, since, age, rate, lost] of cases) {
    const shown = readout.display({ ...readout.freshPage(), link, view, viewAt: 1000 }, 1000 + since);
    assert.deepEqual(shown.sender, { source: "10.0.0.5", rate, age, lost }, link + " " + since);
  }
  const stale = readout.display({ ...readout.freshPage(), link: "up", view: { ...view, state: "stale", age_ms: 2000 }, viewAt: 0 }, 700);
  assert.equal(stale.state.why, "nothing from 10.0.0.5 for 2.7 s");
});

test("Escape after an axis key leaves distance to go at once; over the hole from below reads +0.0000", () => {
  const page = livePage();
  page.record = { ...page.record, pattern: { ...page.record.pattern, on: true, kind: "line",
    line: { x: 10.00004, y: -4, angle: 0, spacing: 1, length: 0, count: 2 } } };
  page.selected = "x";
  const left = readout.escape(page);
  assert.equal(left.selected, "");
  assert.equal(left.record.pattern.on, false);
  const shown = readout.display(page);
  assert.deepEqual([shown.rows.x.text, shown.rows.x.mode, shown.rows.y.text], ["+0.0000", "DTG", "+0.0000"]);
  const cases = [[-0.00004, 4, "+0.0000"], [-0.00005, 4, "+0.0000"], [-0.00006, 4, "-0.0001"], [-0.004, 2, "+0.00"], [-0, 4, "+0.0000"], [0.5, 0, "+0"]];
  for (const [v, d, want] of cases) assert.equal(dro.formatDistance(v, d), want, String(v));
});

test("the keypad shows the axis, its value now and the result before Enter", () => {
  const page = livePage();
  const cases = [
    ["", "X now +10.0000"],
    ["1+", "X now +10.0000"],
    ["(1+2)\u00d73", "X now +10.0000 \u2192 +9.0000"],
    ["\u221212.7\u00f72", "X now +10.0000 \u2192 -6.3500"],
  ];
  for (const [typed, want] of cases) {
    page.keypad = { title: "", typed, purpose: { kind: "preset", axis: "x" } };
    assert.equal(readout.keypadPreview(page), want, typed);
  }
});

test("the keys of touch-off, the sum, the grid, the taper and the calculator", () => {
  const page = livePage();
  const cases = [
    [{ ...page, selected: "x" }, key("o"), ["touch-off", "x"]],
    [page, key("o"), null],
    [page, key("g"), ["grid"]],
    [page, key("k"), ["taper"]],
    [page, key("m"), ["preset-sum"]],
    [page, key("M"), ["zero-sum"]],
    [{ ...page, panel: "grid" }, key("Enter"), ["grid-go"]],
    [{ ...page, panel: "keypad" }, key("s"), ["keypad", "sin"]],
    [{ ...page, panel: "keypad" }, key("T"), ["keypad", "atan"]],
    [{ ...page, panel: "keypad" }, key("r"), ["keypad", "sqrt"]],
    [{ ...page, panel: "keypad" }, key("p"), ["keypad", "pi"]],
  ];
  for (const [p, k, want] of cases) assert.deepEqual(readout.commandOfKey(p, k), want, JSON.stringify(k));
  assert.equal(readout.keypadTyped("25\u00d7", "tan"), "25\u00d7tan(");
  assert.equal(readout.keypadTyped("2", "sqrt"), "2\u221a(");
});

test("touch-off and the sum's preset through the keypad; the taper's text", () => {
  let record = dro.putTool(dro.freshRecord(), { number: 2, name: "", offsets: {} });
  const page = livePage(record);
  assert.deepEqual(readout.openTouchOff(page, "x"), { notice: "Choose the tool first (t)" });
  page.record = dro.selectTool(page.record, 2);
  const opened = readout.openTouchOff(page, "x");
  assert.equal(opened.keypad.title, "Touch off T2: X here is");
  page.keypad = { ...opened.keypad, typed: "25" };
  const touched = readout.keypadEnter(page);
  assert.equal(dro.format(dro.shownValue(touched.record, LIVE.x, "x")), "+25.0000");
  assert.deepEqual(readout.openTouchOff({ ...page, link: "down" }, "x"), { notice: "NO SIGNAL: a touch-off waits for live positions (posweb is out of reach)" });

  page.record = { ...page.record, sum: { ...page.record.sum, on: true } };
  page.keypad = readout.openSumPreset(page).keypad;
  page.keypad.typed = "1";
  const summed = readout.keypadEnter(page);
  assert.equal(readout.display({ ...page, record: summed.record }).rows.sum.text, "+1.0000");
  assert.equal(readout.display({ ...page, record: summed.record }).rows.sum.mode, "SUM INC");

  const taper = readout.taperPoint(page, "first").taper;
  assert.deepEqual(taper.first, { x: 10, z: 2.5 });
  const shown = readout.taperText({ ...page, taper: { first: { x: 20, z: 0 }, second: { x: 22, z: -10 }, diameter: true } });
  assert.deepEqual(shown, { first: "X +20.0000, Z +0.0000", second: "X +22.0000, Z -10.0000", result: "angle 5.7106\u00b0 \u00b7 taper -0.2000 per unit (1:5)" });
});

test("the keypad's +r and -r: the edge finder's radius from the settings, as its number", () => {
  const cases = [
    ["", "+r", 2.5, "+2.5"], ["10", "-r", 2.5, "10\u22122.5"], ["10", "+r", 0, "10"], ["", "-r", 0.125, "\u22120.125"],
  ];
  for (const [typed, k, radius, want] of cases) assert.equal(readout.keypadTyped(typed, k, radius), want, typed + " " + k);
  assert.deepEqual(readout.commandOfKey({ ...livePage(), panel: "keypad" }, key("]")), ["keypad", "+r"]);
  assert.equal(readout.changeSetting(dro.freshRecord(), { setting: "radius", value: "3/2" }).radius, 1.5);
  assert.equal(readout.changeSetting(dro.freshRecord(), { setting: "radius", value: "-1" }).radius, 0);
});

test("the calculator's result as where an axis goes: its distance to go, no offset changed, Escape leaves it", () => {
  const page = livePage();
  page.panel = "keypad";
  page.keypad = { title: "", typed: "25\u00d7tan(45)", purpose: { kind: "preset", axis: "x" } };
  const keys = [[key("g"), ["keypad", "go"]], [key("G"), ["keypad", "go"]], [key("Enter"), ["keypad", "Enter"]]];
  for (const [k, want] of keys) assert.deepEqual(readout.commandOfKey(page, k), want, k.key);
  const sent = readout.keypadEnter(page, true);
  assert.deepEqual(Object.keys(sent), ["targets"]);
  assert.ok(Math.abs(sent.targets.x - 25) < 1e-9);
  const going = { ...page, panel: null, keypad: null, targets: sent.targets };
  // X at +10.0000 goes to +25: 15 to go, counted down (shown minus target); Y stays as it was.
  const cases = [[10, "-15.0000", ""], [24.6, "-0.4000", "outer"], [25.01, "+0.0100", "inner"], [25, "+0.0000", "inner"]];
  for (const [x, text, near] of cases) {
    const shown = readout.display({ ...going, view: { ...LIVE, x } });
    assert.deepEqual([shown.rows.x.text, shown.rows.x.mode, shown.rows.x.near, shown.rows.y.text, shown.rows.y.dtg, shown.dtg],
      [text, "DTG", near, "-4.0000", false, "DTG X"], String(x));
  }
  assert.equal(going.record, page.record);
  // The offsets stay while it is shown; Escape leaves it.
  assert.deepEqual(readout.zeroAxis(going, "x"), { notice: "Leave distance to go first (Escape)" });
  assert.deepEqual(readout.escape(going).targets, {});
  // Only an axis has a distance to go; a bad expression keeps the keypad.
  assert.ok(readout.keypadEnter({ ...page, keypad: { ...page.keypad, purpose: { kind: "sum" } } }, true).error);
  assert.deepEqual(readout.keypadEnter({ ...page, keypad: { ...page.keypad, typed: "1/0" } }, true), { error: "division by 0" });
});

test("the near-zero beep: once on entering the inner band, only when set, live and shown", () => {
  const on = readout.changeSetting(dro.freshRecord(), { setting: "near-sound", checked: true });
  assert.equal(dro.freshRecord().near.sound, false);
  assert.equal(on.near.sound, true);
  const row = (near, hidden = false) => ({ near, hidden });
  const live = { ...livePage(on) }, stale = { ...live, view: { ...LIVE, state: "stale" } };
  const cases = [
    // page, before, now, axes that beep
    [live, { x: "outer", y: "" }, { x: row("inner"), y: row("") }, ["x"]],
    [live, { x: "inner" }, { x: row("inner") }, []],                       // still inside: no second beep
    [live, { x: "" }, { x: row("inner") }, ["x"]],                          // straight into the inner band
    [live, { x: "inner" }, { x: row("outer") }, []],                        // leaving it
    [live, null, { x: row("inner") }, []],                                  // inside already at the start
    [live, { x: "outer", sum: "outer" }, { x: row("inner", true), sum: row("inner") }, ["sum"]],   // a hidden row is silent
    [stale, { x: "outer" }, { x: row("inner") }, []],                       // NO SIGNAL: silent
    [{ ...live, link: "down" }, { x: "outer" }, { x: row("inner") }, []],
    [livePage(), { x: "outer" }, { x: row("inner") }, []],                  // the sound is off by default
  ];
  for (const [page, before, now, want] of cases)
    assert.deepEqual(readout.nearEntered(page, before, now), want, JSON.stringify([before, now]));
});
