// SPDX-License-Identifier: MIT
// The keypad's arithmetic: what a typed entry such as "0.1+0.25" comes to,
// worked out by a small parser (never eval).
import { finite } from "./numbers.mjs";

const MOST_TYPED = 64;

// {value} or {error} for a typed entry such as "0.1+0.25", "-12.7÷2",
// "(10+2)×3". A leading sign on any number; ×, * and ÷, / alike; "−" is minus.
export function evaluate(text) {
  if (typeof text !== "string" || text.length > MOST_TYPED) return { error: "too long" };
  const src = text.replace(/\u2212/g, "-").replace(/\u00d7/g, "*").replace(/\u00f7/g, "/").replace(/\s+/g, "");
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

