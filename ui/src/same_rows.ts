// A reload answers every row of the room anew. Rows equal to the shown ones
// keep their objects, so that the timeline's keyed items whose row did not
// change do no work at all: a reload that adds one message to a long room
// then costs what the new card costs.

// Deep equality of values read from JSON (no cycles, no functions, no dates).
export function same_json(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!same_json(a[i], b[i])) return false;
    return true;
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(right, key) || !same_json(left[key], right[key])) return false;
  }
  return true;
}

// The fresh rows, each replaced by the shown row of the same kind and id
// when the two are equal.
export function keep_unchanged<T extends { kind: string; id: string }>(shown: readonly T[], fresh: T[]): T[] {
  if (shown.length === 0) return fresh;
  const before = new Map(shown.map((row) => [`${row.kind}:${row.id}`, row]));
  return fresh.map((row) => {
    const old = before.get(`${row.kind}:${row.id}`);
    return old !== undefined && same_json(old, row) ? old : row;
  });
}
