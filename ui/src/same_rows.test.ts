import { describe, expect, it } from "vitest";

import { keep_unchanged, same_json } from "./same_rows";

type Row = { kind: string; id: string; text: string; files: { index: number; state: string }[]; note?: string };

const row = (id: string, text = "hi", state = "kept"): Row => ({
  kind: "message",
  id,
  text,
  files: [{ index: 0, state }],
});

describe("same_json", () => {
  const rows: { name: string; a: unknown; b: unknown; same: boolean }[] = [
    {
      name: "equal objects in another key order",
      a: { x: 1, y: [1, { z: "a" }] },
      b: { y: [1, { z: "a" }], x: 1 },
      same: true,
    },
    // a key present on one side only, even as undefined, is a change
    { name: "an added key", a: { x: 1 }, b: { x: 1, y: undefined }, same: false },
    { name: "a nested value", a: { f: [{ state: "kept" }] }, b: { f: [{ state: "gone" }] }, same: false },
    { name: "a longer array", a: [1, 2], b: [1, 2, 3], same: false },
    { name: "an array against an object with index keys", a: [1], b: { 0: 1 }, same: false },
    { name: "null against an object", a: null, b: {}, same: false },
    { name: "a number against its text", a: { at: 1 }, b: { at: "1" }, same: false },
  ];
  for (const r of rows) {
    it(r.name, () => {
      expect(same_json(r.a, r.b)).toBe(r.same);
      expect(same_json(r.b, r.a)).toBe(r.same);
    });
  }
});

describe("keep_unchanged", () => {
  it("keeps the shown object of an equal row and takes every changed or new one", () => {
    const shown = [row("a"), row("b"), row("c")];
    const fresh = [row("a"), row("b", "hi", "gone"), row("c", "edited"), row("d")];
    const kept = keep_unchanged(shown, fresh);
    expect(kept.map((r) => r.id)).toEqual(["a", "b", "c", "d"]);
    expect(kept[0]).toBe(shown[0]);
    expect(kept[1]).toBe(fresh[1]);
    expect(kept[2]).toBe(fresh[2]);
    expect(kept[3]).toBe(fresh[3]);
  });

  it("matches rows by kind and id, never by place", () => {
    const shown = [row("a"), { ...row("a"), kind: "waiting" }];
    const fresh = [{ ...row("a"), kind: "waiting" }, row("a", "other")];
    const kept = keep_unchanged(shown, fresh);
    expect(kept[0]).toBe(shown[1]);
    expect(kept[1]).toBe(fresh[1]);
  });
});
