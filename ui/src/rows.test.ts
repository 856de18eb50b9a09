// @vitest-environment node
import { describe, expect, it } from "vitest";

import { rowShapes, type RowShape } from "./rows";

// Every golden file of the program's row writers: "<Record>[.<variant>].json".
const goldens = import.meta.glob("../../tests/fixtures/rows/*.json", {
  eager: true,
  query: "?raw",
  import: "default",
}) as Record<string, string>;

function recordOf(path: string): string {
  const file = path.slice(path.lastIndexOf("/") + 1);
  return file.slice(0, file.indexOf("."));
}

// The problems of one value against its record's shape, nested records included.
function shapeProblems(value: unknown, record: string, where: string): string[] {
  const shape: RowShape | undefined = rowShapes[record];
  if (!shape) return [`${where}: no shape for ${record}`];
  if (typeof value !== "object" || value === null || Array.isArray(value))
    return [`${where}: ${record} is not an object`];
  const problems: string[] = [];
  const keys = Object.keys(value);
  let at = -1;
  for (const key of keys) {
    const place = shape.keys.indexOf(key);
    if (place < 0) problems.push(`${where}: unknown key ${key}`);
    else if (place < at) problems.push(`${where}: key ${key} out of order`);
    else at = place;
  }
  for (const key of shape.keys)
    if (!shape.optional.includes(key) && !keys.includes(key)) problems.push(`${where}: missing key ${key}`);
  for (const [key, inner] of Object.entries(shape.items ?? {})) {
    const held = (value as Record<string, unknown>)[key];
    if (held === undefined || held === null) continue;
    const list = Array.isArray(held) ? held : [held];
    list.forEach((item, i) => problems.push(...shapeProblems(item, inner, `${where}.${key}[${i}]`)));
  }
  return problems;
}

describe("row shapes", () => {
  const files = Object.entries(goldens).sort(([a], [b]) => a.localeCompare(b));

  it("finds the golden files", () => {
    expect(files.length).toBeGreaterThan(0);
  });

  it.each(files.map(([path, text]) => [path.slice(path.lastIndexOf("/") + 1), path, text]))(
    "%s",
    (_name, path, text) => {
      const body = text.replace(/\n$/, "");
      const value: unknown = JSON.parse(body);
      // Written compactly, as the program writes rows.
      expect(JSON.stringify(value)).toBe(body);
      const record = recordOf(path);
      const lists = Array.isArray(value) ? value : [value];
      const problems = lists.flatMap((item, i) => shapeProblems(item, record, `${record}[${i}]`));
      expect(problems).toEqual([]);
    },
  );

  it("has each shape's keys once, its optional keys among them", () => {
    for (const [record, shape] of Object.entries(rowShapes)) {
      expect(new Set(shape.keys).size, record).toBe(shape.keys.length);
      for (const key of [...shape.optional, ...Object.keys(shape.items ?? {})])
        expect(shape.keys, `${record}.${key}`).toContain(key);
    }
  });

  it("has golden files for every record, showing each optional key present and absent", () => {
    const seen = new Map<string, object[]>();
    const collect = (value: unknown, record: string) => {
      if (typeof value !== "object" || value === null) return;
      for (const item of Array.isArray(value) ? value : [value]) {
        if (typeof item !== "object" || item === null) continue;
        seen.set(record, [...(seen.get(record) ?? []), item]);
        for (const [key, inner] of Object.entries(rowShapes[record]?.items ?? {}))
          collect((item as Record<string, unknown>)[key], inner);
      }
    };
    for (const [path, text] of Object.entries(goldens)) collect(JSON.parse(text), recordOf(path));
    for (const [record, shape] of Object.entries(rowShapes)) {
      const items = seen.get(record) ?? [];
      expect(items.length, `${record} has no golden file`).toBeGreaterThan(0);
      for (const key of shape.optional) {
        expect(
          items.some((item) => key in item),
          `${record}.${key} present`,
        ).toBe(true);
        expect(
          items.some((item) => !(key in item)),
          `${record}.${key} absent`,
        ).toBe(true);
      }
    }
  });
});
