// SPDX-License-Identifier: MIT
// The keypad's arithmetic: what a typed entry such as "0.1+0.25" or
// "25×tan(30)" comes to, worked out by a small parser (never eval).
import { finite } from "./numbers.mjs";

// Angles in degrees, exact at the quarter turns (sin 30 is 0.5, tan 45 is 1).
const RAD = Math.PI / 180;
function cosDeg(deg) {
  const d = ((deg % 360) + 360) % 360;
  if (d === 0) return 1;
  if (d === 90 || d === 270) return 0;
  if (d === 180) return -1;
  return Math.cos(d * RAD);
}
const sinDeg = (deg) => cosDeg(deg - 90);
const inverse = (f) => (v) => {
  if (!(v >= -1 && v <= 1)) throw new Error("out of range");
  return f(v) / RAD;
};
const FUNCTIONS = {
  sin: sinDeg, cos: cosDeg,
  tan: (d) => { const c = cosDeg(d); if (c === 0) throw new Error("out of range"); return sinDeg(d) / c; },
  asin: inverse(Math.asin), acos: inverse(Math.acos), atan: (v) => Math.atan(v) / RAD,
  sqrt: (v) => { if (v < 0) throw new Error("the root of a negative number"); return Math.sqrt(v); },
};

const MOST_TYPED = 64;

// {value} or {error} for a typed entry such as "0.1+0.25", "-12.7÷2",
// "(10+2)×3", "√2", "2×π×5", "asin(0.5)". A leading sign on any number; ×, *
// and ÷, / alike; "−" is minus; sin, cos, tan and their inverses asin, acos,
// atan in degrees; √ (or sqrt) and π (or pi). A function takes the factor after it.
export function evaluate(text) {
  if (typeof text !== "string" || text.length > MOST_TYPED) return { error: "too long" };
  const src = text.replace(/\u2212/g, "-").replace(/\u00d7/g, "*").replace(/\u00f7/g, "/").replace(/\u221a/g, "sqrt")
    .replace(/\u03c0/g, "pi").replace(/\s+/g, "");
  if (src === "") return { error: "nothing typed" };
  let at = 0;
  const fail = (why) => { throw new Error(why); };
  const peek = () => src[at];
  function number() {
    const m = /^(\d+\.?\d*|\.\d+)/.exec(src.slice(at));
    if (!m) fail(at < src.length ? "unexpected \u201c" + src[at] + "\u201d" : "a number is missing");
    at += m[0].length;
    return Number(m[0]);
  }
  function factor(depth) {
    if (depth > 32) fail("too deep");
    const c = peek();
    if (c === "+" || c === "-") { ++at; const v = factor(depth + 1); return c === "-" ? -v : v; }
    const name = /^(asin|acos|atan|sin|cos|tan|sqrt|pi)/.exec(src.slice(at));
    if (name) {
      at += name[1].length;
      return name[1] === "pi" ? Math.PI : FUNCTIONS[name[1]](factor(depth + 1));
    }
    if (c === "(") {
      ++at;
      const v = sum(depth + 1);
      if (peek() !== ")") fail("a bracket is not closed");
      ++at;
      return v;
    }
    return number();
  }
  function product(depth) {
    let v = factor(depth);
    for (let c = peek(); c === "*" || c === "/"; c = peek()) {
      ++at;
      const w = factor(depth);
      if (c === "/" && w === 0) fail("division by 0");
      v = c === "*" ? v * w : v / w;
    }
    return v;
  }
  function sum(depth) {
    let v = product(depth);
    for (let c = peek(); c === "+" || c === "-"; c = peek()) {
      ++at;
      const w = product(depth);
      v = c === "+" ? v + w : v - w;
    }
    return v;
  }
  try {
    const v = sum(0);
    if (at !== src.length) fail("unexpected \u201c" + src[at] + "\u201d");
    if (!finite(v)) fail("out of range");
    // What decimal arithmetic would give, to 12 places: 0.1+0.2 is 0.3.
    return { value: Number(v.toFixed(12)) + 0 };
  } catch (e) {
    return { error: e.message };
  }
}

