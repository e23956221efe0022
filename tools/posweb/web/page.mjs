// SPDX-License-Identifier: MIT
// posweb's page bound to the document: the live positions from the link,
// shown through this browser's record of datums, tools and settings (kept in
// localStorage per sender), the controls by touch and by key, and NO SIGNAL
// over every mode. What each control and key does is readout.mjs's, the
// arithmetic dro.mjs's, the panels' drawing panels.mjs's, the link
// link.mjs's; this file finds the elements, keeps the state, and writes
// what readout.display() says. Nothing here changes what the server has.
import * as dro from "./dro.mjs";
import * as readout from "./readout.mjs";
import { chosenSender, openLink } from "./link.mjs";
import { cleanStamps, mergeRecords, stampChange } from "./record_merge.mjs";
import { describePattern, drawHoles, fillHoleList, fillSettings, fillTools, readToolRow } from "./panels.mjs";

const { AXES } = dro;
const STORE = "posweb.readout.";       // + the sender's address
const OLD_STORE = "posweb.offsets";     // the offsets of earlier pages: they become D1
const NOTICE_MS = 4000;
const TICK_MS = 250;                    // the header's age counts on between views

const find = (selector, root = document) => root.querySelector(selector);
const findPanel = (name) => find('[data-panel="' + name + '"]');

// Starts the page on `document`: its elements found, its events bound, the link opened.
export function startPage() {
  const page = readout.freshPage();
  const els = findElements();
  const drawn = { holes: "", drawing: "", chooser: "" };   // what was drawn last, to draw only changes
  let noticeTimer = 0;
  let connection = null;
  // This tab's name in the stamps of the fields it changes (record_merge.mjs).
  const tab = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
  let stamps = {};

  // ---- the record, kept in this browser per sender ----------------------------

  // The record kept for `address` ({record, stamps}), or a fresh one.
  function load(address) {
    let record = null, kept = {};
    try {
      const text = localStorage.getItem(STORE + address);
      if (text) {
        const data = JSON.parse(text);
        record = dro.cleanRecord(data);
        kept = cleanStamps(data && data.stamps);
      }
      const old = localStorage.getItem(OLD_STORE);
      if (!record && old) {
        record = dro.freshRecord();
        record.datums[1] = dro.cleanRecord({ datums: { 1: JSON.parse(old) } }).datums[1];
        localStorage.removeItem(OLD_STORE);
      }
    } catch (e) { /* unreadable: a fresh record */ }
    return { record: record || dro.freshRecord(), stamps: record ? kept : {} };
  }
  function save() {
    if (!page.sender) return;
    try { localStorage.setItem(STORE + page.sender, JSON.stringify({ ...page.record, stamps })); } catch (e) { /* private mode: this visit only */ }
  }
  // Another tab changed the record: both tabs' changes kept, field by field.
  function takeStored(text) {
    let data;
    try { data = JSON.parse(text); } catch (e) { return; }
    const theirs = { record: dro.cleanRecord(data), stamps: cleanStamps(data && data.stamps) };
    const merged = mergeRecords({ record: page.record, stamps }, theirs);
    page.record = dro.cleanRecord(merged.record);
    stamps = merged.stamps;
    if (JSON.stringify(page.record) !== JSON.stringify(theirs.record)) save();
    render();
  }
  // `refill` false: the tool table stays as typed (an edit of one of its fields).
  function update(next, refill = true) {
    if (!next || next === page.record) return;
    stamps = stampChange(page.record, next, stamps, tab);
    page.record = next;
    save();
    render();
    if (page.panel === "tools" && refill) fillTools(readout.shownRecord(page), find('[data-info="tool-head"]'), find('[data-info="tool-rows"]'));
  }
  // A command's result: a record to keep, a keypad or panel to open, a notice.
  function apply(result) {
    if (!result) return;
    if (result.notice) notice(result.notice);
    if (result.record) update(result.record);
    if (result.keypad) openKeypad(result.keypad);
    if (result.selected !== undefined) { page.selected = result.selected; render(); }
    if (result.taper) { page.taper = result.taper; renderTaper(); }
  }

  // ---- what is shown ----------------------------------------------------------

  function render() {
    const shown = readout.display(page, performance.now());
    const record = page.record;
    const body = document.body.classList;
    body.toggle("large", record.large);
    body.toggle("contrast", record.contrast);
    body.toggle("dtg", record.pattern.on);
    for (const a of AXES) {
      const row = shown.rows[a], el = els.rows[a];
      el.row.hidden = row.hidden;
      setText(el.label, row.label);
      showValue(el.value, row.text, record.decimals);
      setText(el.mode, row.mode);
      setData(el.mode, "inc", String(row.inc));
      setData(el.mode, "dtg", String(row.dtg));
      setData(el.row, "inc", String(row.inc));
      setData(el.row, "dtg", String(row.dtg));
      setData(el.row, "selected", String(row.selected));
      setData(el.row, "near", row.near);
      showUnit(el.unit, row.unit);
    }
    els.rows.sum.row.hidden = shown.rows.sum.hidden;
    if (!shown.rows.sum.hidden) {
      setText(els.rows.sum.label, shown.rows.sum.label);
      showValue(els.rows.sum.value, shown.rows.sum.text, record.decimals);
      setText(els.rows.sum.mode, shown.rows.sum.mode);
      setData(els.rows.sum.row, "near", shown.rows.sum.near);
      showUnit(els.rows.sum.unit, shown.rows.sum.unit);
    }
    els.restarted.hidden = !shown.restarted;
    setText(els.restartedText, shown.restarted);
    setText(els.units, shown.units);
    // The modes in force, always in the header.
    setText(els.datum, shown.datum.text);
    setData(els.datum, "datum", String(shown.datum.number));
    showTool(shown.tool);
    els.sum.hidden = !shown.sum;
    setText(els.sum, shown.sum || "");
    els.dtg.hidden = !shown.dtg;
    setText(els.dtg, shown.dtg || "");
    renderHoles();
    setState(shown.state);
    if (shown.sender) {
      setText(els.source, shown.sender.source);
      setText(els.rate, shown.sender.rate);
      setText(els.age, shown.sender.age);
      els.lost.hidden = !shown.sender.lost;
      document.title = page.view.source ? "Position readout \u2013 " + page.view.source : "Position readout";
    }
    renderChooser();
    if (page.keypad) setText(find('[data-info="keypad-preview"]'), readout.keypadPreview(page));
  }
  function setState({ state, big, why }) {
    setData(els.state, "state", state);
    const first = els.state.firstChild;
    if (first.nodeValue !== big) first.nodeValue = big;
    setText(els.state.lastChild, why);
    document.body.classList.toggle("dim", state !== "live");
  }
  function showTool(tool) {
    const text = tool ? "T" + tool.number + (tool.name ? " " + tool.name : "") : "T\u2013";
    if (els.tool.textContent !== text) {
      // The name is left out where the header has no room for it (phones).
      els.tool.textContent = tool ? "T" + tool.number : "T\u2013";
      if (tool && tool.name) els.tool.appendChild(Object.assign(document.createElement("span"), { className: "name-of-tool", textContent: " " + tool.name }));
    }
    setData(els.tool, "tool", String(tool ? tool.number : 0));
  }

  function renderHoles() {
    // The panel's numbers in the terms shown.
    const record = readout.shownRecord(page), hole = readout.isRestarted(page) ? null : readout.currentHole(page);
    els.holes.hidden = !hole;
    if (!hole) { drawn.holes = drawn.drawing = ""; return; }
    const positions = readout.rawPositions(page), scale = readout.scaleOf(page);
    const x = dro.shownValue(record, positions.x, "x", scale), y = dro.shownValue(record, positions.y, "y", scale);
    // The list is redrawn when the holes change, the drawing when the tool moves.
    const key = JSON.stringify([record.pattern, record.decimals, record.axes.x.label, record.axes.y.label]);
    if (key !== drawn.holes) {
      drawn.holes = key;
      const { holes, partial } = dro.holesOf(record.pattern);
      setText(find('[data-info="pattern"]', els.holes), describePattern(record));
      find('[data-info="partial"]', els.holes).hidden = !partial;
      setText(find('[data-info="hole"]', els.holes), "Hole " + (record.pattern.hole + 1) + " of " + holes.length + " at " +
        record.axes.x.label + " " + dro.format(hole.x, record.decimals) + ", " + record.axes.y.label + " " + dro.format(hole.y, record.decimals));
      fillHoleList(record, find('[data-info="holes"]', els.holes));
    }
    const drawing = key + "|" + x + "|" + y;
    if (drawing === drawn.drawing) return;
    drawn.drawing = drawing;
    drawHoles(record, find('[data-info="drawing"]', els.holes), x === null || y === null ? null : { x, y });
  }

  // ---- the sender: ?from=ADDRESS in the page's own address ---------------------

  function renderChooser() {
    const from = chosenSender(), view = page.view;
    const others = view && Array.isArray(view.others) ? view.others.slice() : [];
    const heard = new Set(others);
    if (view && view.source) heard.add(view.source);
    const list = Array.from(heard).sort(ipOrder);
    const show = from !== "" || others.length > 0;
    els.chooser.hidden = !show;
    const key = from + "|" + list.join(",");
    if (!show || key === drawn.chooser) return;
    drawn.chooser = key;
    els.senders.textContent = "";
    const first = document.createElement("option");
    first.value = "";
    first.textContent = "first heard";
    els.senders.appendChild(first);
    for (const address of list) {
      const o = document.createElement("option");
      o.value = address;
      o.textContent = address;
      els.senders.appendChild(o);
    }
    els.senders.value = from;
  }

  function takeView(view) {
    page.view = view;
    page.viewAt = performance.now();
    if (typeof view.source === "string" && view.source && view.source !== page.sender) {
      page.sender = view.source;
      ({ record: page.record, stamps } = load(page.sender));
      page.meaning = null;
      closePanel();
    }
    // What the sender's status says: the record taken into the machine's
    // terms, marked at a restart, and a notice of every change of meaning.
    const taken = readout.takeStatus(page);
    page.meaning = taken.meaning;
    if (taken.notice) notice(taken.notice);
    if (taken.record) update(taken.record);
    render();
  }

  // ---- notices ----------------------------------------------------------------

  function notice(text) {
    els.notice.textContent = text;
    els.notice.hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { els.notice.hidden = true; }, NOTICE_MS);
  }

  // ---- the commands, by touch and by key -----------------------------------------

  const commands = {
    select: (axis) => { page.selected = page.selected === axis ? "" : axis; render(); },
    zero: (axis) => { page.selected = axis; apply(readout.zeroAxis(page, axis)); render(); },
    half: (axis) => { page.selected = axis; apply(readout.halfAxis(page, axis)); render(); },
    preset: (axis, typed = "") => {
      page.selected = axis;
      apply(readout.openPreset(page, axis, typed ? readout.keypadTyped("", typed) : ""));
      render();
    },
    datum: (d) => { apply(readout.chooseDatum(page, d)); closePanel(); },
    tool: (n) => apply(readout.chooseTool(page, n)),
    undo: () => apply(readout.undoLast(page)),
    abs: () => apply(readout.chooseDatum(page, 0)),
    "tool-number": () => apply(readout.openToolNumber(page)),
    "touch-off": (axis) => { page.selected = axis; apply(readout.openTouchOff(page, axis)); render(); },
    "zero-sum": () => apply(readout.zeroSum(page)),
    "preset-sum": () => apply(readout.openSumPreset(page)),
    grid: () => openPattern("grid"),
    "grid-go": () => goPattern("grid"),
    "grid-here": () => fillFromPosition("grid", "x", "y"),
    taper: () => { openPanel("taper"); renderTaper(); },
    "taper-first": () => apply(readout.taperPoint(page, "first")),
    "taper-second": () => apply(readout.taperPoint(page, "second")),
    datums: () => openPanel("datums"),
    tools: () => openPanel("tools"),
    settings: () => openPanel("settings"),
    help: () => openPanel("help"),
    circle: () => openPattern("circle"),
    line: () => openPattern("line"),
    close: () => closePanel(),
    escape: () => apply(readout.escape(page)),
    keypad: (key) => keypadKey(key),
    "hole-next": () => apply(readout.stepHole(page, 1)),
    "hole-prev": () => apply(readout.stepHole(page, -1)),
    "holes-leave": () => apply(readout.leaveHoles(page)),
    "circle-go": () => goPattern("circle"),
    "line-go": () => goPattern("line"),
    "centre-here": () => fillFromPosition("circle", "cx", "cy"),
    "start-here": () => fillFromPosition("line", "x", "y"),
    "tool-add": () => apply(readout.addTool(page.record)),
    "restart-confirm": () => apply(readout.confirmRestart(page)),
    "restart-reset": () => apply(readout.resetAfterRestart(page)),
    "tool-none": () => apply(readout.chooseTool(page, 0)),
    "tool-remove": (button) => update(dro.removeTool(page.record, Number(button.closest("[data-tool-row]").dataset.toolRow))),
    export: exportFile,
    import: () => find('[data-role="import"]').click(),
  };

  // A button's data-action as a command: "zero-x" is ["zero", "x"].
  function commandOfAction(action, button) {
    const m = /^(preset|zero|half|datum|tool)-(\w+)$/.exec(action);
    if (m && m[1] === "datum") return ["datum", Number(m[2])];
    if (m && m[1] === "tool" && /^\d+$/.test(m[2])) return ["tool", Number(m[2])];
    if (m && AXES.includes(m[2])) return [m[1], m[2]];
    return commands[action] ? [action, button] : null;
  }
  function run(command) {
    if (command) commands[command[0]](...command.slice(1));
  }

  // ---- panels -------------------------------------------------------------------

  function openPanel(name) {
    closePanel();
    const p = findPanel(name);
    if (name === "tools") fillTools(readout.shownRecord(page), find('[data-info="tool-head"]'), find('[data-info="tool-rows"]'));
    if (name === "settings") fillSettings(page.record, p);
    if (name === "datums") {
      for (const b of p.querySelectorAll('[data-action^="datum-"]'))
        b.dataset.state = b.dataset.action === "datum-" + page.record.active ? "active" : "";
      setText(find('[data-info="import-error"]'), "");
    }
    // The datums and tools of a restarted sender are marked where they are listed.
    const marked = p.querySelector('[data-info="marked"]');
    if (marked) {
      marked.hidden = !readout.isRestarted(page);
      setText(marked, marked.hidden ? "" : readout.RESTARTED);
    }
    p.hidden = false;
    page.panel = name;
    const first = name === "datums" ? p.querySelector('[data-action="datum-' + page.record.active + '"]') : p.querySelector("input, [data-action]");
    if (first && name !== "keypad") first.focus();
  }
  function closePanel() {
    if (!page.panel) return;
    findPanel(page.panel).hidden = true;
    page.panel = null;
    page.keypad = null;
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
  }

  // ---- the keypad ------------------------------------------------------------------

  function openKeypad(keypad) {
    openPanel("keypad");
    page.keypad = keypad;
    setText(find('[data-info="keypad-title"]'), keypad.title);
    const tool = dro.toolOf(page.record);
    const touch = find('[data-key="touch"]');
    touch.hidden = !(keypad.purpose.kind === "preset" && tool && page.record.active !== 0);
    if (tool) setText(touch, "Touch off T" + tool.number);
    for (const b of document.querySelectorAll('[data-key="+r"], [data-key="-r"]')) b.hidden = !(page.record.radius > 0);
    showTyped("");
  }
  function showTyped(error) {
    setText(find('[data-info="typed"]'), page.keypad.typed);
    setText(find('[data-info="keypad-preview"]'), readout.keypadPreview(page));
    setText(find('[data-info="keypad-error"]'), error);
  }
  function keypadKey(key) {
    if (!page.keypad) return;
    if (key === "Escape") return closePanel();
    // The tool's touch-off in place of the datum's preset, for the axis and value typed.
    if (key === "touch") {
      if (page.keypad.purpose.kind !== "preset") return;
      page.keypad.purpose = { kind: "touch", axis: page.keypad.purpose.axis };
      key = "Enter";
    }
    if (key === "Enter") {
      const result = readout.keypadEnter(page);
      if (result.error) return showTyped(result.error);
      closePanel();
      return apply(result);
    }
    page.keypad.typed = readout.keypadTyped(page.keypad.typed, key, page.record.radius);
    showTyped("");
  }

  // ---- datums and tools in a file ----------------------------------------------------

  function exportFile() {
    const blob = new Blob([dro.exportRecord(page.record, page.sender)], { type: "application/json" });
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = "posweb-" + (page.sender || "readout").replace(/[^0-9a-z.]/gi, "_") + ".json";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }
  async function importFile(event) {
    const file = event.target.files && event.target.files[0];
    event.target.value = "";
    if (!file) return;
    const got = file.size > 1 << 20 ? { error: "too large for a file of datums" } : dro.importRecord(await file.text());
    const result = readout.importFile(page, got);
    if (result.error) return setText(find('[data-info="import-error"]'), result.error);
    update(result.record);
    closePanel();
    notice("Imported " + file.name + (got.sender && got.sender !== page.sender ? " (made for " + got.sender + ")" : ""));
  }

  function editToolRow(event) {
    const tr = event.target.closest("[data-tool-row]");
    if (!tr) return;
    const was = Number(tr.dataset.toolRow);
    const result = readout.editTool(page.record, was, readToolRow(tr), readout.scaleOf(page));
    if (result.notice) return notice(result.notice);
    if (result.renamed) {
      // The row follows its new number; the table is not redrawn under the
      // fingers of one still typing in it.
      const number = readToolRow(tr).number;
      tr.dataset.toolRow = String(number);
      const pick = tr.querySelector('[data-action^="tool-"]');
      pick.dataset.action = "tool-" + number;
      pick.textContent = "T" + number;
    }
    update(result.record, false);
  }

  function changeSetting(event) {
    const control = event.target;
    if (!control.dataset.setting) return;
    update(readout.changeSetting(page.record, { setting: control.dataset.setting, axis: control.dataset.for,
      value: control.value, checked: control.checked }));
    fillSettings(page.record, find("#settings"));
  }

  // ---- holes ----------------------------------------------------------------------------

  function openPattern(kind) {
    openPanel(kind);
    const p = findPanel(kind);
    const values = readout.shownRecord(page).pattern[kind];
    for (const input of p.querySelectorAll("[data-field]")) input.value = String(values[input.dataset.field]);
    setText(find('[data-info="' + kind + '-error"]'), "");
    const first = p.querySelector("input");
    first.focus();
    first.select();
  }
  function renderTaper() {
    if (page.panel !== "taper") return;
    const shown = readout.taperText(page);
    for (const k of ["first", "second", "result"]) setText(find('[data-info="taper-' + k + '"]'), shown[k]);
    find('[data-role="taper-diameter"]').checked = page.taper.diameter;
  }

  // "Here": the pattern's X and Y fields (named xField, yField) take the position shown now.
  function fillFromPosition(kind, xField, yField) {
    const here = readout.positionHere(page), p = findPanel(kind);
    if (here.notice) return notice(here.notice);
    find('[data-field="' + xField + '"]', p).value = String(here.x);
    find('[data-field="' + yField + '"]', p).value = String(here.y);
  }
  function goPattern(kind) {
    const typed = {};
    for (const input of findPanel(kind).querySelectorAll("[data-field]")) typed[input.dataset.field] = input.value;
    const result = readout.startPattern(page, kind, typed);
    if (result.error) return setText(find('[data-info="' + kind + '-error"]'), result.error);
    closePanel();
    update(result.record);
  }

  // ---- events ----------------------------------------------------------------------------

  document.addEventListener("click", (event) => {
    const b = event.target.closest("[data-action], [data-key]");
    if (!b) {
      // A tap beside a panel's box closes it, as Escape does.
      if (event.target.classList && event.target.classList.contains("panel")) closePanel();
      return;
    }
    if (b.dataset.key) return keypadKey(b.dataset.key);
    run(commandOfAction(b.dataset.action, b));
  });
  document.addEventListener("keydown", (event) => {
    if (event.target === els.senders && !page.panel && !event.ctrlKey) return;
    const command = readout.commandOfKey(page, { key: event.key, ctrl: event.ctrlKey, alt: event.altKey, meta: event.metaKey });
    if (!command) return;
    event.preventDefault();
    run(command);
  });
  // Enter on the digits (a box has the focus after a tap or Tab) presets.
  for (const a of AXES)
    find('[data-action="preset-' + a + '"]').addEventListener("keydown", (event) => {
      if (event.key === "Enter" && !page.panel) { event.stopPropagation(); event.preventDefault(); commands.preset(a); }
    });
  window.addEventListener("storage", (event) => {
    if (page.sender && event.key === STORE + page.sender && event.newValue) takeStored(event.newValue);
  });
  els.senders.addEventListener("change", () => {
    const url = new URL(location.href);
    if (els.senders.value) url.searchParams.set("from", els.senders.value);
    else url.searchParams.delete("from");
    history.replaceState(null, "", url);
    page.view = null;
    connection.restart();
  });
  find('[data-role="import"]').addEventListener("change", importFile);
  find("#tools").addEventListener("change", editToolRow);
  find("#settings").addEventListener("change", changeSetting);
  find('[data-role="taper-diameter"]').addEventListener("change", (event) => {
    page.taper = { ...page.taper, diameter: event.target.checked };
    renderTaper();
  });

  connection = openLink(takeView, (state) => { page.link = state; if (state !== "up") render(); });
  setInterval(render, TICK_MS);
  render();
}

// The elements the page writes to, found once.
function findElements() {
  const rows = {};
  for (const a of [...AXES, "sum"])
    rows[a] = { row: find('[data-row="' + a + '"]'), value: find('[data-axis="' + a + '"]'),
      mode: find('[data-mode="' + a + '"]'), label: find('[data-label="' + a + '"]'), unit: find('[data-unit="' + a + '"]') };
  return {
    rows, state: find("#state"),
    datum: find("[data-datum]"), tool: find("[data-tool]"), sum: find("[data-sum]"), dtg: find("[data-dtg]"),
    source: find('[data-info="source"]'), rate: find('[data-info="rate"]'), age: find('[data-info="age"]'),
    lost: find('[data-info="lost"]'),
    chooser: find("#choose"), senders: find('[data-role="sender"]'),
    holes: find("#holes"), notice: find("#notice"),
    units: find('[data-info="units"]'), restarted: find("#restarted"), restartedText: find('[data-info="restarted"]'),
  };
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function showUnit(node, text) {
  setText(node, text);
  setData(node, "dia", String(text.endsWith("DIA")));
  setData(node, "known", String(text !== "units unknown"));
}
function setData(node, key, value) {
  if (node.dataset[key] !== value) node.dataset[key] = value;
}
function showValue(node, text, decimals) {
  setText(node, text);
  node.style.setProperty("--chars", String(Math.max(decimals + 5, text.length)));
}
function ipOrder(a, b) {
  const n = (s) => s.split(".").reduce((acc, p) => acc * 256 + Number(p), 0);
  return n(a) - n(b);
}
