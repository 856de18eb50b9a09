import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { MessageView, RoomRights, RoomSummary, SearchHit } from "../../src/rows";
import { FakeApi, type Handler, timeline_of } from "./fake_api";
import { golden } from "./golden";

const kRoomOne: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "one", name: "One" };
const kRoomTwo: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "two", name: "Two" };

function search_lines(room: string, n: number): MessageView[] {
  const base = golden<MessageView>("MessageView");
  return Array.from({ length: n }, (_, i) => ({ ...base, id: `${room}-${i}`, text: `line ${i}` }));
}

async function show_search(over: Record<string, Handler> = {}) {
  const fake = new FakeApi({
    rooms: () => [kRoomOne, kRoomTwo],
    messages: (room) => search_lines(room as string, room === "two" ? 600 : 2),
    pending_attachments: () => [],
    room_rights: () => golden<RoomRights>("RoomRights"),
    members: () => [],
    set_room_in_view: () => null,
    ...over,
  });
  render(MainWindow, { api: fake.api, error: "", connection: "" });
  await waitFor(() => expect(fake.names()).toContain("room_agents"));
  return fake;
}

describe("search in the main window", () => {
  afterEach(() => vi.useRealTimers());

  it("replaces the room view, tells the back end no room is in view, and Escape ends it", async () => {
    const hit = { ...golden<SearchHit>("SearchHit.full"), room: "two", message: "two-3" };
    const fake = await show_search({ search: () => [hit] });
    const box = screen.getByLabelText("Search messages") as HTMLInputElement;
    await fireEvent.input(box, { target: { value: "garden" } });
    const results = await screen.findByRole("region", { name: "Search" });
    expect(await within(results).findByText("1 result")).toBeTruthy();
    expect(within(results).getByText("the garden plan")).toBeTruthy();
    await waitFor(() => expect(fake.called("set_room_in_view").map((c) => c.args[0]).slice(-2)).toEqual(["one", null]));
    await fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("region", { name: "Search" })).toBeNull();
    expect(box.value).toBe("");
    await waitFor(() => expect(fake.called("set_room_in_view").map((c) => c.args[0]).slice(-3)).toEqual(["one", null, "one"]));
  });

  it("shows 0 results and No matches. once answered", async () => {
    let answer: (hits: SearchHit[]) => void = () => {};
    await show_search({ search: () => new Promise((resolve) => (answer = resolve)) });
    await fireEvent.input(screen.getByLabelText("Search messages"), { target: { value: "nothing" } });
    const results = await screen.findByRole("region", { name: "Search" });
    expect(within(results).getByText("0 results")).toBeTruthy();
    expect(within(results).getByText("Searching…")).toBeTruthy();
    answer([]);
    expect(await within(results).findByText("No matches.")).toBeTruthy();
  });

  it("opens a hit's room, renders down to the message and marks it found for 2,000 ms", async () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    // the hit lies before the newest 500 items of room two
    const hit = { ...golden<SearchHit>("SearchHit.full"), room: "two", message: "two-10" };
    await show_search({ search: () => [hit] });
    await fireEvent.input(screen.getByLabelText("Search messages"), { target: { value: "line" } });
    const button = await screen.findByRole("button", { name: /# Garden club/ });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await fireEvent.click(button);
    await vi.waitFor(() => expect(document.getElementById("message-two-10")).toBeTruthy());
    await vi.waitFor(() => expect(scrolled).toContain("message-two-10"));
    const card = document.querySelector("#message-two-10 article")!;
    expect(card.classList.contains("found")).toBe(true);
    expect(screen.getByRole("heading").textContent).toBe("# Two");
    await vi.advanceTimersByTimeAsync(2000);
    expect(card.classList.contains("found")).toBe(false);
  });

  // Room two: 600 posts a second apart; the hit 300 back.
  const kTwo = search_lines("two", 600).map((m, i) => ({ ...m, at: 1_000 * (i + 1) }));
  const kFarHit = { ...golden<SearchHit>("SearchHit.full"), room: "two", message: "two-300", at: kTwo[300].at };
  const ids_of = (from: number, to: number) => kTwo.slice(from, to).map((m) => `message-${m.id}`);
  const hits = [
    { name: "in the room shown", open: "# Two", reads: [[kFarHit.at, 50], [kFarHit.at, null, 100]] },
    { name: "in another room", open: null, reads: [[null, 100], [kFarHit.at, 50], [kFarHit.at, null, 100]] },
  ];
  for (const row of hits) {
    it(`draws a hit far back ${row.name} with its pages first, then the newest`, async () => {
      const read = timeline_of(() => kTwo);
      const fake = await show_search({
        search: () => [kFarHit],
        messages: (room, ...rest) => (room === "two" ? read(room, ...rest) : search_lines("one", 2)),
      });
      if (row.open !== null) {
        await fireEvent.click(screen.getByRole("button", { name: row.open }));
        await waitFor(() => expect(document.getElementById("message-two-599")).toBeTruthy());
      }
      const rendered = () => [...document.querySelectorAll(".messages > .item")].map((e) => e.id);
      // what is drawn when the hit's card is scrolled to
      let drawn: string[] = [];
      Element.prototype.scrollIntoView = function (this: Element) {
        if (this.id === "message-two-300") drawn = rendered();
      };
      await fireEvent.input(screen.getByLabelText("Search messages"), { target: { value: "line" } });
      const button = await screen.findByRole("button", { name: /# Garden club/ });
      fake.calls.length = 0;
      await fireEvent.click(button);
      await waitFor(() => expect(drawn).toContain("message-two-300"));
      expect(drawn).toEqual(ids_of(250, 350));
      expect(document.querySelector("#message-two-300 article")!.classList.contains("found")).toBe(true);
      await waitFor(() => expect(rendered()).toEqual([...ids_of(250, 400), ...ids_of(500, 600)]));
      expect(fake.called("messages").map((c) => c.args.slice(1))).toEqual(row.reads);
      // nothing drawn there is counted as new
      expect(screen.queryByRole("button", { name: /New messages/ })).toBeNull();
    });
  }

  // The hit's message was deleted since the search: the room shows at its
  // end, and what arrives there is not counted as new.
  for (const [name, index] of [
    ["on the newest page", 550],
    ["far back", 300],
  ] as const) {
    it(`shows the room at its end when the hit's message is gone: ${name}`, async () => {
      let rows = kTwo.filter((m) => m.id !== `two-${index}`);
      const read = timeline_of(() => rows);
      const fake = await show_search({
        search: () => [{ ...kFarHit, message: `two-${index}`, at: kTwo[index].at }],
        messages: (room, ...rest) => (room === "two" ? read(room, ...rest) : search_lines("one", 2)),
      });
      await fireEvent.click(screen.getByRole("button", { name: "# Two" }));
      await waitFor(() => expect(document.getElementById("message-two-599")).toBeTruthy());
      await fireEvent.input(screen.getByLabelText("Search messages"), { target: { value: "line" } });
      await fireEvent.click(await screen.findByRole("button", { name: /# Garden club/ }));
      await waitFor(() => expect(screen.queryByRole("region", { name: "Search" })).toBeNull());
      rows = [...rows, { ...kTwo[0], id: "two-new", at: 1_000_000 }];
      fake.emit("changed");
      await waitFor(() => expect(document.getElementById("message-two-new")).toBeTruthy());
      expect(screen.queryByRole("button", { name: /New messages/ })).toBeNull();
    });
  }
});
