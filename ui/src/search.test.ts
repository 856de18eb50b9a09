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

  it("runs once, 250 ms after the last keystroke, for the whole text", async () => {
    const fake = new FakeApi({ search: () => [hit("plan")] });
    const search = new Search(fake.api, () => "r");
    for (const text of ["p", "pl", "pla"]) {
      search.typed(text);
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(fake.called("search")).toHaveLength(0);
    expect(search.searching).toBe(true);
    await vi.advanceTimersByTimeAsync(50);
    expect(fake.called("search").map((c) => c.args)).toEqual([["pla", null]]);
    expect(search.results).toEqual([hit("plan")]);
    expect(search.searching).toBe(false);
  });

  it("shows only the latest run's answer", async () => {
    const fake = new FakeApi();
    const answers = held_search(fake);
    const search = new Search(fake.api, () => "r");
    search.typed("first");
    await vi.advanceTimersByTimeAsync(250);
    search.typed("second");
    await vi.advanceTimersByTimeAsync(250);
    answers.get("second")!([hit("new")]);
    await vi.advanceTimersByTimeAsync(0);
    answers.get("first")!([hit("old")]);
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
