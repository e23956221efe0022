// SPDX-License-Identifier: MIT
// Checks and clean-ups of numbers shared by the page's arithmetic.

const MOST_OFFSET = 1e9;  // beyond any machine; a file holding more is refused

export function finite(v, lo = -MOST_OFFSET, hi = MOST_OFFSET) {
  return typeof v === "number" && Number.isFinite(v) && v >= lo && v <= hi;
}

// A computed value within a nanometre of zero is zero: the arithmetic's last
// bit must not show as "-0.0000".
export function tidy(v) {
  return Math.abs(v) < 1e-9 ? 0 : v;
}
