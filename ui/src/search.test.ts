// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeApi } from "../tests/unit/fake_api";
import type { SearchHit } from "./rows";
import { Search } from "./search.svelte";

function hit(snippet: string): SearchHit {
  return { room: "r", roomName: "Garden", message: snippet, author: "Ann", at: 0, snippet };
}

// Answers that the test releases by hand, in any order.
function held_search(fake: FakeApi): Map<string, (hits: SearchHit[]) => void> {
  const answers = new Map<string, (hits: SearchHit[]) => void>();
  fake.on("search", (query) => new Promise((resolve) => answers.set(query as string, resolve)));
  return answers;
}

describe("Search", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("searches at once, one call at a time, and drops the answer for text typed over", async () => {
    const fake = new FakeApi();
    const answers = held_search(fake);
    const search = new Search(fake.api, () => "r");
    search.typed("p");
    expect(fake.called("search").map((c) => c.args)).toEqual([["p", null]]);
    for (const text of ["pl", "pla"]) search.typed(text);
    expect(fake.called("search")).toHaveLength(1);
    answers.get("p")!([hit("old")]);
    await vi.advanceTimersByTimeAsync(0);
    // the older answer landed after a newer query: never shown
    expect(search.results).toEqual([]);
    expect(search.searching).toBe(true);
    expect(fake.called("search").map((c) => c.args)).toEqual([
      ["p", null],
      ["pla", null],
    ]);
    answers.get("pla")!([hit("plan")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(search.results).toEqual([hit("plan")]);
    expect(search.searching).toBe(false);
  });

  it("keeps the shown hits until the newer answer replaces them", async () => {
    const fake = new FakeApi();
    const answers = held_search(fake);
    const search = new Search(fake.api, () => "r");
    search.typed("first");
    answers.get("first")!([hit("one")]);
    await vi.advanceTimersByTimeAsync(0);
    search.typed("second");
    expect(search.results).toEqual([hit("one")]);
    expect(search.searching).toBe(true);
    answers.get("second")!([hit("two")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(search.results).toEqual([hit("two")]);
  });

  it("asks once for text that differs only by blanks, and again after an end", async () => {
    const fake = new FakeApi();
    const answers = held_search(fake);
    const search = new Search(fake.api, () => "r");
    search.typed("plan");
    search.typed("plan ");
    expect(fake.called("search")).toHaveLength(1);
    // ended and typed again while the old call runs: the old answer is dropped, the same text asked anew
    search.end();
    search.typed("plan");
    answers.get("plan")!([hit("late")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(search.results).toEqual([]);
    expect(fake.called("search")).toHaveLength(2);
    answers.get("plan")!([hit("new")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(search.results).toEqual([hit("new")]);
    expect(search.searching).toBe(false);
  });

  it("drops what is in flight when the box is emptied", async () => {
    const fake = new FakeApi();
    const answers = held_search(fake);
    const search = new Search(fake.api, () => "r");
    search.typed("plan");
    await vi.advanceTimersByTimeAsync(250);
    search.typed("   ");
    expect(search.active).toBe(false);
    answers.get("plan")!([hit("late")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(search.results).toEqual([]);
    expect(search.query).toBe("");
    expect(search.searching).toBe(false);
  });

  it("searches the open room at once when 'this room only' is ticked, all rooms without one", async () => {
    const fake = new FakeApi({ search: () => [] });
    let room: string | null = "r";
    const search = new Search(fake.api, () => room);
    search.typed("plan");
    await vi.advanceTimersByTimeAsync(250);
    search.set_room_only(true);
    await vi.advanceTimersByTimeAsync(0);
    room = null;
    search.set_room_only(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.called("search").map((c) => c.args[1])).toEqual([null, "r", null]);
  });

  it("shows a failure's text and empties the results", async () => {
    const fake = new FakeApi({ search: () => [hit("a")] });
    const search = new Search(fake.api, () => "r");
    search.typed("a");
    await vi.advanceTimersByTimeAsync(250);
    fake.on("search", () => Promise.reject("the search index could not be read"));
    search.typed("ab");
    await vi.advanceTimersByTimeAsync(250);
    expect(search.error).toBe("the search index could not be read");
    expect(search.results).toEqual([]);
  });
});
