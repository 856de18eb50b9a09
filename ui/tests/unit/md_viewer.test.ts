import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it, vi } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { MarkdownFileRef } from "../../src/links";
import Markdown from "../../src/Markdown.svelte";
import type { MessageView, RoomRights, RoomSummary } from "../../src/rows";
import { build_outline, clear_marks, mark_matches, MdViewer } from "../../src/viewer.svelte";
import { FakeApi, type Handler } from "./fake_api";
import { golden } from "./golden";

const kViewerRoom: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "room1", name: "Garden" };

function viewer_ref(name: string, message = name): MarkdownFileRef {
  return { room: "room1", message, index: 0, name };
}

function viewer_message(id: string, name: string): MessageView {
  return {
    ...golden<MessageView>("MessageView"),
    id,
    text: `see [${name}](${name})`,
    files: [{ index: 0, name, size: 10, kind: "md", state: "kept" }],
  };
}

const kTexts: Record<string, string> = {
  "a.md": "# Ideas\n\nThe plan, the PLAN and **the** plan.\n\n## Later\n\nlink to [b](b.md) and [web](https://x.test/)",
  "b.md": "just b, no headings",
  "c.md": "c",
};

async function show_viewer(over: Record<string, Handler> = {}) {
  const fake = new FakeApi({
    rooms: () => [kViewerRoom],
    messages: () => ["a.md", "b.md", "c.md"].map((n) => viewer_message(n, n)),
    pending_attachments: () => [],
    room_rights: () => golden<RoomRights>("RoomRights"),
    members: () => [],
    set_room_in_view: () => null,
    md_file: (_room, message) => kTexts[message as string],
    ...over,
  });
  render(MainWindow, { api: fake.api, error: "", connection: "" });
  await waitFor(() => expect(fake.names()).toContain("room_agents"));
  return fake;
}

describe("MdViewer history", () => {
  it("goes back and forward, and an open after Back drops the entries after it", async () => {
    const viewer = new MdViewer(new FakeApi({ md_file: () => "" }).api);
    await viewer.open(viewer_ref("a.md"));
    await viewer.open(viewer_ref("b.md"));
    await viewer.back();
    expect([viewer.current?.name, viewer.canBack, viewer.canForward]).toEqual(["a.md", false, true]);
    await viewer.open(viewer_ref("c.md"));
    expect(viewer.history.map((f) => f.name)).toEqual(["a.md", "c.md"]);
    expect([viewer.canBack, viewer.canForward]).toEqual([true, false]);
    // a close keeps the history
    viewer.close();
    await viewer.open(viewer_ref("b.md"));
    expect(viewer.history.map((f) => f.name)).toEqual(["a.md", "c.md", "b.md"]);
  });

  it("shows only the answer for the entry loaded last", async () => {
    const answers: ((text: string) => void)[] = [];
    const viewer = new MdViewer(new FakeApi({ md_file: () => new Promise((r) => answers.push(r)) }).api);
    const first = viewer.open(viewer_ref("a.md"));
    const second = viewer.open(viewer_ref("b.md"));
    answers[1]("b text");
    answers[0]("a text");
    await Promise.all([first, second]);
    expect([viewer.current?.name, viewer.text]).toEqual(["b.md", "b text"]);
  });
});

describe("find marks and outline", () => {
  it("marks text pieces only, ignores case and never matches across a formatting edge", () => {
    const view = render(Markdown, { text: "# Head one\n\nplan *pl*an PLAN\n\n## Two\n\nplan" });
    const content = view.container.querySelector(".md")!;
    const rows: { query: string; marks: string[] }[] = [
      { query: "plan", marks: ["plan", "PLAN", "plan"] },
      { query: "  PLAN ", marks: ["plan", "PLAN", "plan"] },
      // "pl" is emphasised: the word across the edge is no match
      { query: "plan pl", marks: [] },
      { query: "", marks: [] },
    ];
    for (const row of rows) {
      clear_marks(content);
      const marks = mark_matches(content, row.query);
      expect(marks.map((m) => m.textContent), row.query).toEqual(row.marks);
    }
    clear_marks(content);
    expect(content.querySelector("mark")).toBeNull();
    expect(content.textContent).toContain("plan pl");
    expect(build_outline(content)).toEqual([
      { level: 1, text: "Head one", id: "md-h-0" },
      { level: 2, text: "Two", id: "md-h-1" },
    ]);
    expect(content.querySelector("h2")!.id).toBe("md-h-1");
  });
});

describe("MarkdownViewer", () => {
  it("opens from the timeline, finds 1 of 3 and wraps with Next and Enter", async () => {
    await show_viewer();
    const card = screen.getAllByRole("article")[0];
    await fireEvent.click(within(card).getByText("Open"));
    const dialog = await screen.findByRole("dialog", { name: "a.md, markdown viewer" });
    await within(dialog).findByRole("heading", { name: "Later" });
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent)).toContain("Ideas");
    const find = within(dialog).getByLabelText("Find in page");
    await fireEvent.input(find, { target: { value: "plan" } });
    await waitFor(() => expect(within(dialog).getByText("1 of 3")).toBeTruthy());
    await fireEvent.input(find, { target: { value: "the plan" } });
    // "**the** plan" crosses a formatting edge
    await waitFor(() => expect(within(dialog).getByText("1 of 2")).toBeTruthy());
    await fireEvent.input(find, { target: { value: "plan," } });
    expect(within(dialog).getByText("1 of 1")).toBeTruthy();
    await fireEvent.input(find, { target: { value: "plan" } });
    const counters: string[] = [];
    for (let i = 0; i < 3; i++) {
      await fireEvent.click(within(dialog).getByText("Next"));
      counters.push(within(dialog).getByText(/ of 3$/).textContent!);
    }
    await fireEvent.keyDown(find, { key: "Enter" });
    counters.push(within(dialog).getByText(/ of 3$/).textContent!);
    expect(counters).toEqual(["2 of 3", "3 of 3", "1 of 3", "2 of 3"]);
    expect(dialog.querySelectorAll("mark.md-find-active")).toHaveLength(1);
    await fireEvent.input(find, { target: { value: "" } });
    expect(dialog.querySelector("mark")).toBeNull();
    expect(within(dialog).queryByText(/ of |no matches/)).toBeNull();
  });

  it("switches to source keeping the query, without an outline", async () => {
    await show_viewer();
    await fireEvent.click(within(screen.getAllByRole("article")[0]).getByText("Open"));
    const dialog = await screen.findByRole("dialog", { name: "a.md, markdown viewer" });
    await within(dialog).findByRole("heading", { name: "Later" });
    await fireEvent.input(within(dialog).getByLabelText("Find in page"), { target: { value: "**the**" } });
    expect(within(dialog).getByText("no matches")).toBeTruthy();
    await fireEvent.click(within(dialog).getByText("Source"));
    await waitFor(() => expect(within(dialog).getByText("1 of 1")).toBeTruthy());
    expect(within(dialog).getByText("The outline is for the rendered view.")).toBeTruthy();
    expect((within(dialog).getByLabelText("Find in page") as HTMLInputElement).value).toBe("**the**");
    expect(dialog.querySelector("pre#viewer-content")).toBeTruthy();
  });

  it("follows a relative link to another file, goes Back, and copies the source", async () => {
    const writeText = vi.fn(async (_text: string) => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const fake = await show_viewer();
    await fireEvent.click(within(screen.getAllByRole("article")[0]).getByText("Open"));
    let dialog = await screen.findByRole("dialog", { name: "a.md, markdown viewer" });
    await fireEvent.click(await within(dialog).findByText("b"));
    dialog = await screen.findByRole("dialog", { name: "b.md, markdown viewer" });
    expect(await within(dialog).findByText("No headings.")).toBeTruthy();
    expect(fake.called("md_file").map((c) => c.args[1])).toEqual(["a.md", "b.md"]);
    await fireEvent.click(within(dialog).getByText("← Back"));
    dialog = await screen.findByRole("dialog", { name: "a.md, markdown viewer" });
    await within(dialog).findByRole("heading", { name: "Later" });
    expect((within(dialog).getByText("Forward →") as HTMLButtonElement).disabled).toBe(false);
    await fireEvent.click(within(dialog).getByText("Copy"));
    await waitFor(() => expect(within(dialog).getByText("Copied")).toBeTruthy());
    expect(writeText).toHaveBeenCalledWith(kTexts["a.md"]);
    // an absolute link opens the confirmation over the viewer; Escape closes the viewer only
    await fireEvent.click(within(dialog).getByText("web"));
    expect(screen.getByRole("dialog", { name: "Open link" })).toBeTruthy();
    await fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "a.md, markdown viewer" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Open link" })).toBeTruthy();
  });

  it("shows a failing copy and a failing load in its error line", async () => {
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: () => Promise.reject(new Error("not allowed")) },
      configurable: true,
    });
    await show_viewer({ md_file: (_r, m) => (m === "b.md" ? Promise.reject("the file could not be read") : kTexts["a.md"]) });
    await fireEvent.click(within(screen.getAllByRole("article")[0]).getByText("Open"));
    const dialog = await screen.findByRole("dialog", { name: "a.md, markdown viewer" });
    await within(dialog).findByRole("heading", { name: "Later" });
    await fireEvent.click(within(dialog).getByText("Copy"));
    expect(await within(dialog).findByText("the text could not be copied: not allowed")).toBeTruthy();
    await fireEvent.click(within(dialog).getByText("b"));
    const failed = await screen.findByRole("dialog", { name: "b.md, markdown viewer" });
    expect(await within(failed).findByText("the file could not be read")).toBeTruthy();
  });
});
