import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { handOverText, MAX_PLACES, parseHandOver, setOpenBefore, wasOpenBefore, type HandOver } from "../src/state/hand-over";

const ID = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f";
const NONE: HandOver = { vault: null, places: [] };

describe("what a page hands to the page that replaces it at a lock", () => {
  const cases: { what: string; text: string | null; want: HandOver }[] = [
    { what: "nothing handed over", text: null, want: NONE },
    { what: "not JSON", text: "{", want: NONE },
    { what: "another version", text: JSON.stringify({ v: 2, vault: "V1", places: [] }), want: NONE },
    {
      what: "a vault and a note's place",
      text: JSON.stringify({ v: 1, vault: "V1", places: [[ID, 3, 5, 1]] }),
      want: { vault: "V1", places: [[ID, { anchor: 3, head: 5, top: 1 }]] },
    },
    {
      what: "places of the wrong shape are left out, the others kept",
      text: JSON.stringify({ v: 1, vault: 7, places: [[ID, -1, 0, 0], [ID, 1.5, 0, 0], ["", 0, 0, 0], [ID, 0, 0], "x", [ID, 0, 0, 0]] }),
      want: { vault: null, places: [[ID, { anchor: 0, head: 0, top: 0 }]] },
    },
    {
      what: "no more places than the editor keeps: the last ones",
      text: JSON.stringify({ v: 1, vault: "V1", places: Array.from({ length: MAX_PLACES + 3 }, (_, i) => [`n${i}`, i, i, 0]) }),
      want: {
        vault: "V1",
        places: Array.from({ length: MAX_PLACES }, (_, i) => [`n${i + 3}`, { anchor: i + 3, head: i + 3, top: 0 }] as [string, { anchor: number; head: number; top: number }]),
      },
    },
  ];
  for (const c of cases)
    test(c.what, () => {
      const h = parseHandOver(c.text);
      assert.deepEqual(h, c.want);
      assert.deepEqual(parseHandOver(handOverText(h)), h, "read back as written");
    });

  test("the vault the page before had open is known as opened before, no other", () => {
    setOpenBefore("V1");
    assert.equal(wasOpenBefore("V1"), true);
    assert.equal(wasOpenBefore("V2"), false);
    setOpenBefore(null);
    assert.equal(wasOpenBefore("V1"), false);
  });
});
