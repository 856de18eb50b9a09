import { fireEvent, render, screen } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import { Frame } from "../../src/frame.svelte";
import type { MessageView } from "../../src/rows";
import Timeline from "../../src/Timeline.svelte";
import { FakeApi } from "./fake_api";
import { golden } from "./golden";

// System lines keep the DOM small; the windowing does not look at kinds.
function lines(n: number): MessageView[] {
  const base = golden<MessageView>("MessageView");
  return Array.from({ length: n }, (_, i) => ({ ...base, kind: "joined", id: `m${i}`, text: `line ${i}` }));
}

function rendered_ids(): string[] {
  return [...document.querySelectorAll(".messages > .item")].map((e) => e.id);
}

describe("Timeline", () => {
  it("renders the newest 500 items of a long room and adds older ones on request", async () => {
    const frame = new Frame(new FakeApi().api);
    frame.messages = lines(1200);
    render(Timeline, { frame });
    expect(rendered_ids()).toHaveLength(500);
    expect(rendered_ids()[0]).toBe("joined-m700");
    expect(rendered_ids().at(-1)).toBe("joined-m1199");
    await fireEvent.click(screen.getByText("Show earlier messages"));
    expect(rendered_ids()[0]).toBe("joined-m200");
    await fireEvent.click(screen.getByText("Show earlier messages"));
    expect(rendered_ids()).toHaveLength(1200);
    expect(screen.queryByText("Show earlier messages")).toBeNull();
  });

  it("keeps the elements of items that stay when a reload adds one", async () => {
    const frame = new Frame(new FakeApi().api);
    frame.messages = lines(3);
    render(Timeline, { frame });
    const kept = document.getElementById("joined-m1");
    frame.messages = [...lines(3).map((m) => ({ ...m })), ...lines(4).slice(3)];
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(rendered_ids()).toEqual(["joined-m0", "joined-m1", "joined-m2", "joined-m3"]);
    expect(document.getElementById("joined-m1")).toBe(kept);
  });

  it("renders down to a found message older than the newest 500", async () => {
    const frame = new Frame(new FakeApi().api);
    frame.messages = lines(1200);
    render(Timeline, { frame });
    frame.foundMessage = "m10";
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(rendered_ids()[0]).toBe("joined-m10");
  });
});
