import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { tick } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { MessageView, RoomRights, RoomSummary } from "../../src/rows";
import { FakeApi, fails, type Handler } from "./fake_api";
import { golden } from "./golden";

const kLinkRoom: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "room1", name: "Garden" };

async function show_links(text: string, over: Record<string, Handler> = {}) {
  const fake = new FakeApi({
    rooms: () => [kLinkRoom],
    messages: () => [{ ...golden<MessageView>("MessageView"), id: "m1", text }],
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

function mouse(el: Element, type: string, button = 0): boolean {
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, button });
  el.dispatchEvent(event);
  return event.defaultPrevented;
}

describe("link confirmation", () => {
  afterEach(() => vi.useRealTimers());

  it("asks before opening, warns in order and passes the whole address to open_link", async () => {
    const fake = await show_links("[the shop](https://user@xn--e1awd7f.test/)", { open_link: () => null });
    const link = await screen.findByText("the shop");
    expect(mouse(link, "click")).toBe(true);
    const dialog = await screen.findByRole("dialog", { name: "Open link" });
    expect([...dialog.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "Open this link?",
      "xn--e1awd7f.test",
      "https://user@xn--e1awd7f.test/",
      "This address hides its real host",
      "This host uses look-alike letters",
    ]);
    await fireEvent.click(within(dialog).getByText("Open"));
    expect(screen.queryByRole("dialog", { name: "Open link" })).toBeNull();
    await waitFor(() => expect(fake.called("open_link").map((c) => c.args)).toEqual([["https://user@xn--e1awd7f.test/"]]));
  });

  it("opens the dialog on a middle click, and a right click only loses its menu", async () => {
    const fake = await show_links("[mail](mailto:ann@example.org)", { open_link: fails("that address is refused") });
    const link = await screen.findByText("mail");
    expect(mouse(link, "contextmenu", 2)).toBe(true);
    expect(mouse(link, "auxclick", 2)).toBe(true);
    await tick();
    expect(screen.queryByRole("dialog", { name: "Open link" })).toBeNull();
    expect(mouse(link, "auxclick", 1)).toBe(true);
    const dialog = await screen.findByRole("dialog", { name: "Open link" });
    // a mailto shows no host line and no warning
    expect([...dialog.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["Open this link?", "ann@example.org"]);
    await fireEvent.click(within(dialog).getByText("Open"));
    expect(fake.called("open_link")[0].args).toEqual(["mailto:ann@example.org"]);
    expect(await screen.findByText("that address is refused")).toBeTruthy();
  });

  it("keeps the dialog on Escape and closes it with Cancel", async () => {
    const fake = await show_links("see https://example.org/a");
    await fireEvent.click(await screen.findByText("https://example.org/a"));
    await fireEvent.keyDown(window, { key: "Escape" });
    await fireEvent.click(within(screen.getByRole("dialog", { name: "Open link" })).getByText("Cancel"));
    expect(screen.queryByRole("dialog", { name: "Open link" })).toBeNull();
    expect(fake.called("open_link")).toHaveLength(0);
  });

  it("shows the notice for 4,000 ms for a relative link to no file here", async () => {
    await show_links("[top](#top) and [gone](gone.md)");
    vi.useFakeTimers();
    await fireEvent.click(screen.getByText("top"));
    const notice = "this link points to a file nolvane does not have here";
    expect(screen.getByText(notice)).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    await vi.advanceTimersByTimeAsync(3000);
    // a second notice starts the time again
    await fireEvent.click(screen.getByText("gone"));
    await vi.advanceTimersByTimeAsync(3000);
    expect(screen.getByText(notice)).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1000);
    expect(screen.queryByText(notice)).toBeNull();
  });
});
