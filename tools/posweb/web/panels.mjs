// SPDX-License-Identifier: MIT
// The page's panels drawn from a record: the tool table, the display
// settings, the holes' list and drawing. Each takes the record and the
// element to fill; the page reads the controls back through their data- hooks.
import { AXES, format, holesOf } from "./dro.mjs";

function el(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// ---- tools ---------------------------------------------------------------

export function fillTools(record, head, body) {
  head.textContent = "";
  const hr = el("tr");
  for (const t of ["", "number", "name", ...AXES.filter((a) => record.axes[a].show).map((a) => record.axes[a].label), ""])
    hr.appendChild(el("th", {}, t));
  head.appendChild(hr);
  body.textContent = "";
  for (const t of record.tools) {
    const tr = el("tr", { "data-tool-row": String(t.number) });
    const pick = el("button", { type: "button", "data-action": "tool-" + t.number }, "T" + t.number);
    if (record.tool === t.number) pick.dataset.state = "active";
    tr.appendChild(el("td")).appendChild(pick);
    tr.appendChild(el("td", { "data-head": "number" })).appendChild(el("input", { "data-field": "number", inputmode: "numeric", value: String(t.number), "aria-label": "tool number" }));
    tr.appendChild(el("td", { "data-head": "name" })).appendChild(el("input", { "data-field": "name", type: "text", value: t.name, maxlength: "24", "aria-label": "tool name" }));
    for (const a of AXES) {
      if (!record.axes[a].show) continue;
      tr.appendChild(el("td", { "data-head": record.axes[a].label })).appendChild(el("input", {
        "data-field": "offset", "data-for": a, inputmode: "decimal", "aria-label": record.axes[a].label + " offset",
        value: a in t.offsets ? String(t.offsets[a]) : "",
      }));
    }
    tr.appendChild(el("td")).appendChild(el("button", { type: "button", "data-action": "tool-remove", "aria-label": "remove T" + t.number }, "\u2715"));
    body.appendChild(tr);
  }
}

// The tool of a row as typed: {number, name, offsets} or {error}.
export function readToolRow(tr) {
  const number = Number(tr.querySelector('[data-field="number"]').value);
  if (!Number.isInteger(number) || number < 1 || number > 99) return { error: "a tool number is 1 to 99" };
  const offsets = {};
  for (const input of tr.querySelectorAll('[data-field="offset"]')) {
    if (input.value.trim() === "") continue;
    const v = Number(input.value);
    if (!Number.isFinite(v)) return { error: "an offset is a number" };
    offsets[input.dataset.for] = v;
  }
  return { number, name: tr.querySelector('[data-field="name"]').value, offsets };
}

// ---- display settings --------------------------------------------------------

export function fillSettings(record, panel) {
  const body = panel.querySelector('[data-info="setting-axes"]');
  body.textContent = "";
  for (const a of AXES) {
    const tr = el("tr");
    const show = el("input", { type: "checkbox", "data-setting": "show", "data-for": a, "aria-label": "show " + a });
    show.checked = record.axes[a].show;
    const label = el("label", {}, "axis " + a + " ");
    label.prepend(show);
    tr.appendChild(el("td")).appendChild(label);
    const name = el("input", { type: "text", "data-setting": "label", "data-for": a, maxlength: "4", value: record.axes[a].label, "aria-label": "label of " + a });
    tr.appendChild(el("td")).appendChild(name);
    body.appendChild(tr);
  }
  for (const which of ["a", "b"]) {
    const select = panel.querySelector('[data-setting="sum-' + which + '"]');
    select.textContent = "";
    for (const a of AXES) select.appendChild(el("option", { value: a }, record.axes[a].label));
    select.value = record.sum[which];
  }
  panel.querySelector('[data-setting="sum-on"]').checked = record.sum.on;
  panel.querySelector('[data-setting="sum-signA"]').value = String(record.sum.signA);
  panel.querySelector('[data-setting="sum-signB"]').value = String(record.sum.signB);
  panel.querySelector('[data-setting="decimals"]').value = String(record.decimals);
  panel.querySelector('[data-setting="large"]').checked = record.large;
  panel.querySelector('[data-setting="near-outer"]').value = String(record.near.outer);
  panel.querySelector('[data-setting="radius"]').value = String(record.radius);
  panel.querySelector('[data-setting="near-inner"]').value = String(record.near.inner);
  panel.querySelector('[data-setting="contrast"]').checked = record.contrast;
  panel.querySelector('[data-setting="display-unit"]').value = record.display.unit;
  panel.querySelector('[data-setting="display-y"]').value = record.display.y;
  panel.querySelector('[data-setting="w-unit"]').value = record.wUnit;
}

// ---- the holes -------------------------------------------------------------

export function describePattern(record) {
  const p = record.pattern, d = record.decimals;
  if (p.kind === "grid") {
    const g = p.grid;
    return "Grid: " + g.rows + " \u00d7 " + g.columns + " holes from " + format(g.x, d) + ", " + format(g.y, d) +
      ", " + format(g.dx, d) + " by " + format(g.dy, d) + " apart" + (g.angle ? " at " + g.angle + "\u00b0" : "");
  }
  if (p.kind === "line") {
    const l = p.line;
    return "Line: " + l.count + " holes from " + format(l.x, d) + ", " + format(l.y, d) + " at " + l.angle + "\u00b0, " +
      (l.length > 0 ? "over " + format(l.length, d) : format(l.spacing, d) + " apart");
  }
  const c = p.circle;
  return "Circle: " + c.count + " holes on \u2300" + format(c.diameter, d).slice(1) + " about " + format(c.cx, d) + ", " +
    format(c.cy, d) + " from " + c.start + "\u00b0" + (c.arc < 360 ? " over " + c.arc + "\u00b0" : "") +
    (c.direction === "cw" ? " clockwise" : " counter-clockwise");
}

export function fillHoleList(record, list) {
  const { holes = [] } = holesOf(record.pattern);
  list.textContent = "";
  const d = record.decimals;
  holes.forEach((h, i) => {
    const li = el("li", { "data-hole": String(i + 1) }, record.axes.x.label + " " + format(h.x, d) + "  " + record.axes.y.label + " " + format(h.y, d));
    if (i === record.pattern.hole) li.dataset.state = "current";
    list.appendChild(li);
  });
  const current = list.querySelector('[data-state="current"]');
  if (current && list.offsetParent !== null) current.scrollIntoView({ block: "nearest" });
}

const SVG = "http://www.w3.org/2000/svg";

function shape(svg, tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  svg.appendChild(e);
  return e;
}

// The holes, the circle (or line) through them, the current hole filled and
// the tool where it is now (x, y in the same datum; null when unknown).
// Y upwards, as on the machine.
export function drawHoles(record, svg, tool) {
  const { holes = [] } = holesOf(record.pattern);
  svg.textContent = "";
  if (!holes.length) return;
  const pts = holes.map((h) => [h.x, h.y]);
  if (record.pattern.kind === "circle") {
    const c = record.pattern.circle, r = c.diameter / 2;
    pts.push([c.cx - r, c.cy - r], [c.cx + r, c.cy + r]);
  }
  const xs = pts.map((p) => p[0]), ys = pts.map((p) => -p[1]);
  let minX = Math.min(...xs), maxX = Math.max(...xs), minY = Math.min(...ys), maxY = Math.max(...ys);
  const span = Math.max(maxX - minX, maxY - minY, 1e-6);
  const pad = span * 0.15;
  minX -= pad; minY -= pad; maxX += pad; maxY += pad;
  svg.setAttribute("viewBox", [minX, minY, maxX - minX, maxY - minY].join(" "));
  if (record.pattern.kind === "circle") {
    const c = record.pattern.circle;
    shape(svg, "circle", { class: "circle", cx: c.cx, cy: -c.cy, r: c.diameter / 2 });
  } else if (record.pattern.kind === "line" && holes.length > 1) {
    shape(svg, "line", { class: "circle", x1: holes[0].x, y1: -holes[0].y, x2: holes[holes.length - 1].x, y2: -holes[holes.length - 1].y });
  }
  const mark = Math.min(span * 0.04, span / Math.max(holes.length, 1) / 2.5);
  holes.forEach((h, i) => {
    shape(svg, "circle", { class: i === record.pattern.hole ? "hole current" : "hole", cx: h.x, cy: -h.y, r: mark, "data-hole": i + 1 });
  });
  if (tool) {
    // A tool outside the drawing is drawn at its edge, on the way to it.
    const tx = Math.min(Math.max(tool.x, minX), maxX), ty = Math.min(Math.max(-tool.y, minY), maxY);
    const cur = holes[record.pattern.hole];
    if (cur) shape(svg, "line", { class: "path", x1: tx, y1: ty, x2: cur.x, y2: -cur.y });
    const g = shape(svg, "g", { class: "tool", "data-info": "tool-mark" });
    const s = span * 0.06;
    shape(g, "line", { x1: tx - s, y1: ty, x2: tx + s, y2: ty });
    shape(g, "line", { x1: tx, y1: ty - s, x2: tx, y2: ty + s });
    shape(g, "circle", { cx: tx, cy: ty, r: s * 0.5 });
  }
}
