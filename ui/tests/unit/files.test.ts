import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Frame } from "../../src/frame.svelte";
import MainWindow from "../../src/MainWindow.svelte";
import type { MessageFileView, MessageView, RoomRights, RoomSummary } from "../../src/rows";
import { FakeApi, type Handler } from "./fake_api";
import { golden } from "./golden";

const kFilesRoom: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "room1", name: "Garden" };
const kOtherRoom: RoomSummary = { ...kFilesRoom, id: "room2", name: "Other" };

function files_message(id: string, files: Partial<MessageFileView>[]): MessageView {
  return {
    ...golden<MessageView>("MessageView"),
    id,
    files: files.map((f, index) => ({ index, name: `f${index}.jpg`, size: 10, kind: "photo", state: "kept", ...f })),
  };
}

function files_handlers(messages: () => MessageView[], over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    rooms: () => [kFilesRoom, kOtherRoom],
    messages,
    pending_attachments: () => [],
    room_rights: () => golden<RoomRights>("RoomRights"),
    members: () => [],
    set_room_in_view: () => null,
    photo_data: (_room, message, index) => `data:image/png;base64,${message}${index}`,
    ...over,
  };
}

// An IntersectionObserver that the test drives: show(el) reports el in view.
class ViewWatcher {
  static watchers: ViewWatcher[] = [];
  private readonly seen: Element[] = [];
  constructor(private readonly fn: (entries: { isIntersecting: boolean; target: Element }[]) => void) {
    ViewWatcher.watchers.push(this);
  }
  observe(el: Element): void {
    this.seen.push(el);
  }
  disconnect(): void {}
  static show(el: Element): void {
    for (const w of ViewWatcher.watchers)
      if (w.seen.some((s) => s === el || s.contains(el))) w.fn([{ isIntersecting: true, target: el }]);
  }
}

describe("photos in the timeline", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    ViewWatcher.watchers = [];
  });

  it("loads a picture when its block comes into view, once per key", async () => {
    vi.stubGlobal("IntersectionObserver", ViewWatcher);
    const fake = new FakeApi(files_handlers(() => [files_message("m1", [{ state: "missing" }])]));
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    const placeholder = await screen.findByText("f0.jpg · loading…");
    expect(fake.called("photo_data")).toHaveLength(0);
    ViewWatcher.show(placeholder);
    ViewWatcher.show(placeholder);
    const picture = await screen.findByRole("button", { name: "Open f0.jpg larger" });
    ViewWatcher.show(picture);
    expect(fake.called("photo_data").map((c) => c.args)).toEqual([["room1", "m1", 0]]);
    await fireEvent.click(picture);
    const viewer = screen.getByRole("dialog", { name: "Picture" });
    expect(within(viewer).getByRole("img").getAttribute("src")).toBe("data:image/png;base64,m10");
    expect(fake.called("photo_data")).toHaveLength(1);
    await fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Picture" })).toBeNull();
  });

  it("without a way to watch the view, loads once at creation; a failure shows in place of the picture", async () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    const fake = new FakeApi(
      files_handlers(() => [files_message("m1", [{}, {}])], {
        photo_data: (_r, _m, index) => (index === 0 ? "data:image/png;base64,AA" : Promise.reject("the photo is broken")),
      }),
    );
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    expect(await screen.findByText("the photo is broken")).toBeTruthy();
    expect(await screen.findByRole("button", { name: "Open f0.jpg larger" })).toBeTruthy();
  });

  it("'Save' answered 'cancelled' keeps the timeline's error; the viewer's Save removes it", async () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    let answer: unknown = Promise.reject("the disk is full");
    const fake = new FakeApi(
      files_handlers(() => [files_message("m1", [{ kind: "file", name: "a.pdf" }, {}])], {
        save_file: () => answer,
        photo_data: () => new Promise(() => {}),
      }),
    );
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    const row = (await screen.findByText("a.pdf · 10 B")).closest(".filerow") as HTMLElement;
    await fireEvent.click(within(row).getByText("Save"));
    expect(await within(row).findByText("the disk is full")).toBeTruthy();
    answer = "cancelled";
    await fireEvent.click(within(row).getByText("Save"));
    await waitFor(() => expect(fake.called("save_file")).toHaveLength(2));
    expect(within(row).getByText("the disk is full")).toBeTruthy();
    answer = "/home/ann/a.pdf";
    await fireEvent.click(within(row).getByText("Save"));
    await waitFor(() => expect(within(row).queryByText("the disk is full")).toBeNull());
  });

  it("keeps or removes a file's error by the save's answer and where it was asked", async () => {
    const rows: { name: string; answer: Handler; inViewer: boolean; error: string | undefined }[] = [
      { name: "timeline, cancelled", answer: () => "cancelled", inViewer: false, error: "old" },
      { name: "timeline, saved", answer: () => "/home/ann/f0.jpg", inViewer: false, error: undefined },
      { name: "viewer, cancelled", answer: () => "cancelled", inViewer: true, error: undefined },
      { name: "viewer, failed", answer: () => Promise.reject("the folder is read-only"), inViewer: true, error: "the folder is read-only" },
    ];
    for (const row of rows) {
      const frame = new Frame(new FakeApi({ save_file: row.answer }).api);
      frame.timeline.fileErrors.set("room1/m1/0", "old");
      await frame.timeline.save_file("room1", "m1", 0, row.inViewer);
      expect(frame.timeline.fileErrors.get("room1/m1/0"), row.name).toBe(row.error);
    }
  });

  it("'Get it' fetches and reloads: a Markdown card then offers Open and Save", async () => {
    let state: MessageFileView["state"] = "missing";
    const fake = new FakeApi(
      files_handlers(() => [files_message("m1", [{ kind: "md", name: "plan.md", state }])], {
        fetch_file: () => {
          state = "kept";
          return null;
        },
      }),
    );
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    await fireEvent.click(await screen.findByText("Get it"));
    expect(await screen.findByText("Open")).toBeTruthy();
    expect(fake.called("fetch_file")[0].args).toEqual(["room1", "m1", 0]);
  });
});
