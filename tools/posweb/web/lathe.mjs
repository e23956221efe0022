// SPDX-License-Identifier: MIT
// A lathe's taper from two points touched on it: the angle to set the
// compound to (half the included angle) and the taper as the change of
// diameter per length. Pure, for node --test.
import { finite } from "./numbers.mjs";

// Points {x, z}; `diameter` true when X reads a diameter (a radius otherwise).
// {angle (degrees, from the Z axis), perLength (diameter change per unit of
// Z), ratio (1 : length per unit of diameter)} or {error}.
export function taper(first, second, diameter) {
  if (![first.x, first.z, second.x, second.z].every((v) => finite(v))) return { error: "take both points first" };
  const dx = second.x - first.x, dz = second.z - first.z;
  if (dz === 0) return { error: "the points are at the same Z: no taper" };
  const radial = diameter ? dx / 2 : dx;
  const perLength = (diameter ? dx : 2 * dx) / dz;
  return {
    angle: (Math.atan(Math.abs(radial) / Math.abs(dz)) * 180) / Math.PI,
    perLength,
    ratio: perLength === 0 ? Infinity : Math.abs(1 / perLength),
  };
}
