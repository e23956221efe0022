// SPDX-License-Identifier: MIT
// Holes to drill: a bolt-hole circle, a line of holes and a grid, their coordinates,
// the distance to go to the one chosen and the stepping through them. Pure
// functions of plain values (see dro.mjs, which keeps a pattern in its record).
import { finite, tidy } from "./numbers.mjs";

export function freshPattern() {
  return {
    on: false,        // distance to go shown
    kind: "circle",
    circle: { cx: 0, cy: 0, diameter: 100, count: 6, start: 0, arc: 360, direction: "ccw" },
    line: { x: 0, y: 0, angle: 0, spacing: 10, length: 0, count: 5 },
    grid: { x: 0, y: 0, angle: 0, rows: 3, columns: 4, dx: 10, dy: 10 },
    hole: 0,
  };
}

// Sine and cosine of degrees, exact at the quarter turns (so that a hole at 90°
// has x exactly at the centre).
export function cosDeg(deg) {
  const d = ((deg % 360) + 360) % 360;
  if (d === 0) return 1;
  if (d === 90 || d === 270) return 0;
  if (d === 180) return -1;
  return Math.cos((d * Math.PI) / 180);
}

export function sinDeg(deg) {
  return cosDeg(deg - 90);
}

const MOST_HOLES = 1000;

// The holes of a bolt-hole circle: `count` holes on a circle of `diameter`
// about (cx, cy), the first at `start` degrees (from +X, counter-clockwise),
// going `direction` ("ccw" or "cw"). On the whole circle (arc 360) they are
// spaced evenly; on a partial arc the first is at the start and the last at
// its end. {holes: [{x, y, angle}], partial} or {error}.
export function boltHoles({ cx, cy, diameter, count, start, arc = 360, direction = "ccw" }) {
  if (![cx, cy, diameter, start, arc].every((v) => finite(v))) return { error: "a value is missing" };
  if (!(diameter > 0)) return { error: "the diameter must be more than 0" };
  if (!Number.isInteger(count) || count < 1 || count > MOST_HOLES) return { error: "the holes must be 1 to " + MOST_HOLES };
  if (!(arc > 0 && arc <= 360)) return { error: "the arc must be more than 0° and at most 360°" };
  const partial = arc < 360;
  const step = partial ? (count > 1 ? arc / (count - 1) : 0) : 360 / count;
  const sign = direction === "cw" ? -1 : 1;
  const r = diameter / 2;
  const holes = [];
  for (let i = 0; i < count; ++i) {
    const angle = start + sign * step * i;
    holes.push({ x: tidy(cx + r * cosDeg(angle)), y: tidy(cy + r * sinDeg(angle)), angle: ((angle % 360) + 360) % 360 });
  }
  return { holes, partial };
}

// The holes of a line: `count` holes from (x, y) at `angle` degrees, `spacing`
// apart, or spread over `length` from the first to the last when length is
// given (more than 0). {holes: [{x, y}]} or {error}.
export function lineHoles({ x, y, angle, spacing, length, count }) {
  if (![x, y, angle].every((v) => finite(v))) return { error: "a value is missing" };
  if (!Number.isInteger(count) || count < 1 || count > MOST_HOLES) return { error: "the holes must be 1 to " + MOST_HOLES };
  let step;
  if (finite(length) && length > 0) step = count > 1 ? length / (count - 1) : 0;
  else if (finite(spacing) && spacing > 0) step = spacing;
  else return { error: "give the spacing or the total length" };
  const c = cosDeg(angle), s = sinDeg(angle);
  const holes = [];
  for (let i = 0; i < count; ++i) holes.push({ x: tidy(x + step * i * c), y: tidy(y + step * i * s) });
  return { holes };
}

// The holes of a grid: `rows` × `columns` from (x, y), `dx` apart along a
// row and `dy` between rows, the whole turned `angle` degrees about the first
// hole; row by row, each from its first column. {holes: [{x, y}]} or {error}.
export function gridHoles({ x, y, angle, rows, columns, dx, dy }) {
  if (![x, y, angle, dx, dy].every((v) => finite(v))) return { error: "a value is missing" };
  for (const [n, what] of [[rows, "rows"], [columns, "columns"]])
    if (!Number.isInteger(n) || n < 1) return { error: "the " + what + " must be 1 or more" };
  if (rows * columns > MOST_HOLES) return { error: "at most " + MOST_HOLES + " holes" };
  if ((columns > 1 && !(dx !== 0)) || (rows > 1 && !(dy !== 0))) return { error: "give the spacing of the rows and the columns" };
  const c = cosDeg(angle), s = sinDeg(angle);
  const holes = [];
  for (let i = 0; i < rows; ++i)
    for (let j = 0; j < columns; ++j) {
      const u = j * dx, v = i * dy;
      holes.push({ x: tidy(x + u * c - v * s), y: tidy(y + u * s + v * c) });
    }
  return { holes };
}

export function holesOf(pattern) {
  if (pattern.kind === "grid") return gridHoles(pattern.grid);
  return pattern.kind === "line" ? lineHoles(pattern.line) : boltHoles(pattern.circle);
}

// What X and Y show in distance to go: the way still to drive to the hole,
// 0 over it.
export function distanceToGo(shown, target) {
  if (shown === null || !finite(target, -Infinity, Infinity)) return null;
  return tidy(shown - target);
}

// The next (step +1) or previous (-1) hole, round the end.
export function stepHole(pattern, step) {
  const n = holesOf(pattern).holes?.length || 0;
  if (!n) return pattern;
  return { ...pattern, hole: (((pattern.hole + step) % n) + n) % n };
}

