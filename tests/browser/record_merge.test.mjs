// SPDX-License-Identifier: MIT
// Two tabs' records merged field by field (tools/posweb/web/record_merge.mjs):
// node --test tests/browser/record_merge.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import * as dro from "../../tools/posweb/web/dro.mjs";
import { cleanStamps, mergeRecords, stampChange } from "../../tools/posweb/web/record_merge.mjs";

const raws = { x: 10, y: 20, z: 30, w: 40 };

// A tab: its record and stamps, changed as update() in the page does.
function tab(name, record = dro.freshRecord(), stamps = {}) {
  return {
    name, record, stamps,
    change(f) { const next = f(this.record); this.stamps = stampChange(this.record, next, this.stamps, name); this.record = next; return this.stored(); },
    stored() { return JSON.parse(JSON.stringify({ record: this.record, stamps: this.stamps })); },
    hear(other) { const m = mergeRecords({ record: this.record, stamps: this.stamps }, other); this.record = m.record; this.stamps = m.stamps; return this.stored(); },
  };
}
const shown = (r) => Object.fromEntries(dro.AXES.map((a) => [a, dro.shownValue(r, raws[a], a)]));

test("changes made in two tabs at the same moment both survive, in both", () => {
  const cases = [
    ["zero X here, Y there", (r) => dro.zero(r, raws, "x"), (r) => dro.zero(r, raws, "y"), { x: 0, y: 0, z: 30, w: 40 }],
    ["a tool added in each", (r) => dro.putTool(r, { number: 1, name: "a", offsets: {} }), (r) => dro.putTool(r, { number: 2, name: "b", offsets: {} }), null],
    ["a label here, decimals there", (r) => ({ ...r, axes: { ...r.axes, y: { show: true, label: "Dia" } } }), (r) => ({ ...r, decimals: 2 }), null],
  ];
  for (const [name, here, there, want] of cases) {
    const a = tab("a"), b = tab("b");
    const wroteA = a.change(here), wroteB = b.change(there);
    // Each hears the other's write; what it writes back the other hears too.
    const backA = a.hear(wroteB), backB = b.hear(wroteA);
    a.hear(backB);
    b.hear(backA);
    assert.deepEqual(a.record, b.record, name + ": the tabs agree");
    if (want) assert.deepEqual(shown(a.record), want, name);
  }
  const a = tab("a"), b = tab("b");
  a.change((r) => dro.putTool(r, { number: 1, name: "a", offsets: {} }));
  b.change((r) => ({ ...r, decimals: 2 }));
  b.hear(a.stored());
  assert.deepEqual([b.record.tools.map((t) => t.number), b.record.decimals], [[1], 2]);
});

test("a later change wins over an earlier one of the same field, whichever tab", () => {
  const a = tab("a"), b = tab("b");
  b.hear(a.change((r) => dro.preset(r, raws, "x", 1)));
  a.hear(b.change((r) => dro.preset(r, raws, "x", 2)));
  assert.equal(shown(a.record).x, 2);
  // An old write heard late changes nothing newer.
  const z = tab("z");
  const old = z.change((r) => dro.preset(r, raws, "x", 7));
  a.hear(a.change((r) => dro.preset(r, raws, "x", 3)));
  const before = a.stored();
  a.hear({ ...old, stamps: { "datums.1.x": [1, "z"] } });
  assert.equal(shown(a.record).x, 3);
  assert.deepEqual(a.stored().record, before.record);
});

test("stamps from storage are checked", () => {
  assert.deepEqual(cleanStamps({ "active": [3, "t"], bad: [0, "t"], worse: ["1", "t"], long: [1, "t".repeat(40)] }), { active: [3, "t"] });
  assert.deepEqual(cleanStamps("nonsense"), {});
});
