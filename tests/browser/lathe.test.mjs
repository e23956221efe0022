// SPDX-License-Identifier: MIT
// A lathe's taper from two points (tools/posweb/web/lathe.mjs):
// node --test tests/browser/lathe.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { taper } from "../../tools/posweb/web/lathe.mjs";

const near = (got, want, what) => assert.ok(Math.abs(got - want) <= 1e-9, what + ": " + got + " is not " + want);
const deg = (rad) => (rad * 180) / Math.PI;

test("the taper from two points, to 1e-9", () => {
  const cases = [
    // first, second, X a diameter, angle, diameter change per length
    [{ x: 20, z: 0 }, { x: 22, z: -10 }, true, deg(Math.atan(0.1)), -0.2],
    [{ x: 20, z: 0 }, { x: 22, z: -10 }, false, deg(Math.atan(0.2)), -0.4],
    [{ x: 50, z: -5 }, { x: 40, z: -105 }, true, deg(Math.atan(0.05)), 0.1],
    [{ x: 10, z: 0 }, { x: 10 + 2 * Math.tan(Math.PI / 6) * 7, z: 7 }, true, 30, 2 * Math.tan(Math.PI / 6)],
    [{ x: 10, z: 0 }, { x: 10, z: 25 }, true, 0, 0],
    [{ x: 0, z: 0 }, { x: 2, z: 1 }, false, 63.43494882292201, 4],
  ];
  for (const [a, b, diameter, angle, perLength] of cases) {
    const got = taper(a, b, diameter);
    near(got.angle, angle, JSON.stringify([a, b, diameter]) + " angle");
    near(got.perLength, perLength, JSON.stringify([a, b, diameter]) + " per length");
  }
  near(taper({ x: 20, z: 0 }, { x: 22, z: -10 }, true).ratio, 5, "1:5");
  assert.equal(taper({ x: 1, z: 3 }, { x: 2, z: 3 }, true).error, "the points are at the same Z: no taper");
  assert.equal(taper({ x: 1, z: 3 }, { x: NaN, z: 3 }, true).error, "take both points first");
});
