import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import { number_mentions } from "../../src/markdown";
import {
  find_mention_query,
  matching_candidates,
  mention_candidates,
  next_mention_number,
  write_mention,
} from "../../src/mentions";
import type { MemberView, PendingAttachment, RoomAgentView, RoomRights, RoomSummary } from "../../src/rows";
import { FakeApi, type Handler } from "./fake_api";
import { golden } from "./golden";

const kRoom: RoomSummary = golden<RoomSummary>("RoomSummary");
const kMember: MemberView = golden<MemberView>("MemberView.full");
const kAnn: MemberView = { ...kMember, name: "Ann", handle: "ann.123" };
const kBob: MemberView = { ...kMember, name: "Bob", handle: "bob.456" };
const kNoNick: MemberView = golden<MemberView>("MemberView");
const kAnnalist: RoomAgentView = { ...golden<RoomAgentView>("RoomAgentView"), id: "a1", name: "Annalist" };
const kCandidates = mention_candidates([kAnn, kBob, kNoNick], [kAnnalist]);

describe("find_mention_query", () => {
  const rows: { text: string; caret?: number; want: { start: number; query: string } | null }[] = [
    { text: "@", want: { start: 0, query: "" } },
    { text: "a@", want: null },
    { text: "@al ex", want: null },
    { text: "hi @an", want: { start: 3, query: "an" } },
    { text: "(@an", want: null },
    { text: "@ann. more", caret: 5, want: { start: 0, query: "ann." } },
  ];
  for (const row of rows) {
    it(JSON.stringify(row.text), () => {
      expect(find_mention_query(row.text, row.caret ?? row.text.length)).toEqual(row.want);
    });
  }
});

describe("candidates", () => {
  const rows: { query: string; labels: string[] }[] = [
    { query: "", labels: ["Ann", "Bob", "Annalist"] },
    { query: "an", labels: ["Ann", "Annalist"] },
    { query: "ann.", labels: ["Ann"] },
    { query: "BOB", labels: ["Bob"] },
  ];
  for (const row of rows) {
    it(JSON.stringify(row.query), () => {
      expect(matching_candidates(kCandidates, row.query).map((c) => c.label)).toEqual(row.labels);
    });
  }

  it("after numbers 0 and 3 picks 4, and sends the links as 0 and 1", () => {
    const table = new Map([
      [0, "bob.456"],
      [3, "ann.123"],
    ]);
    const n = next_mention_number(table);
    expect(n).toBe(4);
    table.set(n, "agent:a1");
    const written = write_mention("[@Ann](mention:3) @an", 21, 18, "Annalist", n);
    expect(number_mentions(written.text, table)).toEqual({
      text: "[@Ann](mention:0) [@Annalist](mention:1)",
      mentions: ["ann.123", "agent:a1"],
    });
  });

  it("writes a label that cannot close the link, with the next number", () => {
    expect(next_mention_number(new Map([[0, "a"], [3, "b"]]))).toBe(4);
    expect(next_mention_number(new Map())).toBe(0);
    expect(write_mention("hi @an!", 6, 3, "Ann [x]", 4)).toEqual({
      text: "hi [@Ann ［x］](mention:4)!",
      caret: 24,
    });
  });
});

async function composer(over: Record<string, Handler> = {}) {
  const fake = new FakeApi({
    rooms: () => [kRoom],
    messages: () => [],
    pending_attachments: () => [],
    room_rights: () => golden<RoomRights>("RoomRights"),
    members: () => [kAnn, kBob, kNoNick],
    room_agents: () => [kAnnalist],
    drafts: () => [],
    set_room_in_view: () => null,
    send_with_attachments: () => null,
    ...over,
  });
  render(MainWindow, { api: fake.api, error: "", connection: "" });
  await waitFor(() => expect(fake.names()).toContain("room_agents"));
  const field = screen.getByLabelText("Message") as HTMLTextAreaElement;
  return { fake, field };
}

async function type(field: HTMLTextAreaElement, value: string): Promise<void> {
  await fireEvent.input(field, { target: { value } });
}

function picker_labels(): string[] {
  return within(screen.getByRole("listbox", { name: "Mention someone" }))
    .getAllByRole("option")
    .map((o) => o.querySelector("b")!.textContent!);
}

describe("Composer", () => {
  it("opens the picker on @ with people, then agents, and Enter picks the highlighted one", async () => {
    const { fake, field } = await composer();
    await type(field, "@");
    expect(picker_labels()).toEqual(["Ann", "Bob", "Annalist"]);
    await fireEvent.keyDown(field, { key: "ArrowDown" });
    await fireEvent.keyDown(field, { key: "Enter" });
    expect(field.value).toBe("[@Bob](mention:0)");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(fake.called("send_with_attachments")).toHaveLength(0);
  });

  it("shows the preview only while a picked mention is live", async () => {
    const { field } = await composer();
    await type(field, "hello");
    expect(screen.queryByLabelText("Message preview")).toBeNull();
    await type(field, "hello @ann");
    await fireEvent.keyDown(field, { key: "Tab" });
    const preview = screen.getByLabelText("Message preview");
    expect(preview.querySelector(".mention")?.textContent).toBe("@Ann ann.123");
    await type(field, "hello ");
    expect(screen.queryByLabelText("Message preview")).toBeNull();
  });

  it("never reuses a number and sends the links renumbered in order", async () => {
    const { fake, field } = await composer();
    await type(field, "@bob");
    await fireEvent.keyDown(field, { key: "Enter" });
    await type(field, `${field.value} @ann`);
    await fireEvent.keyDown(field, { key: "Enter" });
    // the first link is deleted; its number stays taken
    await type(field, field.value.replace("[@Bob](mention:0) ", ""));
    await type(field, `${field.value} @annal`);
    await fireEvent.keyDown(field, { key: "Enter" });
    expect(field.value).toBe("[@Ann](mention:1) [@Annalist](mention:2)");
    await fireEvent.click(screen.getByText("Post"));
    await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(1));
    expect(fake.called("send_with_attachments")[0].args.slice(0, 4)).toEqual([
      kRoom.id,
      "[@Ann](mention:0) [@Annalist](mention:1)",
      ["ann.123", "agent:a1"],
      [],
    ]);
    expect(field.value).toBe("");
  });

  it("blocks posting on a picture with a warning until it is sent as a file", async () => {
    const heic = golden<PendingAttachment>("PendingAttachment.full");
    const plain: PendingAttachment = { ...heic, warning: undefined };
    const { fake, field } = await composer({
      pending_attachments: () => [heic],
      confirm_attachment_as_file: () => [plain],
    });
    await type(field, "look");
    const post = screen.getByText("Post") as HTMLButtonElement;
    expect(post.disabled).toBe(true);
    expect(
      screen.getByText("IMG_0001.HEIC must be confirmed as a file, or removed, before the message can go."),
    ).toBeTruthy();
    await fireEvent.keyDown(field, { key: "Enter" });
    expect(fake.called("send_with_attachments")).toHaveLength(0);
    await fireEvent.click(screen.getByText("Send as file anyway"));
    await waitFor(() => expect(post.disabled).toBe(false));
    expect(fake.called("confirm_attachment_as_file")[0].args).toEqual([kRoom.id, heic.id]);
  });

  it("sends a pending file with a blank text on Enter", async () => {
    const cat = golden<PendingAttachment>("PendingAttachment");
    const { fake, field } = await composer({ pending_attachments: () => [cat] });
    await type(field, "  ");
    await fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(1));
    expect(fake.called("send_with_attachments")[0].args.slice(0, 4)).toEqual([kRoom.id, "  ", [], [cat.id]]);
  });

  it("keeps the keys typed while a message is on its way, with their mentions, and hands each over at its Enter, in order", async () => {
    let answer: (value: null) => void = () => {};
    const { fake, field } = await composer({
      send_with_attachments: () => new Promise<null>((resolve) => (answer = resolve)),
    });
    await type(field, "first @bob");
    await fireEvent.keyDown(field, { key: "Enter" });
    await fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(1));
    expect(field.disabled).toBe(false);
    await type(field, `${field.value} then @ann`);
    await fireEvent.keyDown(field, { key: "Tab" });
    expect(field.value).toBe(" then [@Ann](mention:1)");
    // a second Enter while the first message is on its way goes at once, behind that one
    await fireEvent.keyDown(field, { key: "Enter" });
    expect(field.value).toBe("");
    await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(2));
    expect(fake.called("send_with_attachments")[0].args.slice(0, 4)).toEqual([kRoom.id, "first [@Bob](mention:0)", ["bob.456"], []]);
    expect(fake.called("send_with_attachments")[1].args.slice(0, 4)).toEqual([kRoom.id, " then [@Ann](mention:0)", ["ann.123"], []]);
    answer(null);
  });

  it("takes the message out of the field at Enter, so a fix typed meanwhile goes only once, by its own Enter", async () => {
    let answer: (value: null) => void = () => {};
    const { fake, field } = await composer({
      send_with_attachments: () => new Promise<null>((resolve) => (answer = resolve)),
    });
    await type(field, "see you at 5");
    await fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(1));
    expect(field.value).toBe("");
    await type(field, "see you at 6");
    // handed over behind the first, not refused
    await fireEvent.keyDown(field, { key: "Enter" });
    expect(field.value).toBe("");
    await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(2));
    answer(null);
    await fireEvent.keyDown(field, { key: "Enter" });
    expect(fake.called("send_with_attachments").map((c) => c.args[1])).toEqual(["see you at 5", "see you at 6"]);
    expect(field.value).toBe("");
  });

  it("puts a failed message back in front of what was typed meanwhile, with the mentions of both", async () => {
    const rows = [
      { name: "nothing typed meanwhile", later: "", field: "first [@Bob](mention:0)" },
      { name: "a line typed meanwhile", later: "then @ann", field: "first [@Bob](mention:0)\nthen [@Ann](mention:1)" },
      { name: "a space typed first", later: " then @ann", field: "first [@Bob](mention:0) then [@Ann](mention:1)" },
    ];
    for (const row of rows) {
      let fail: () => void = () => {};
      const { fake, field } = await composer({
        send_with_attachments: () => new Promise<null>((_, reject) => (fail = () => reject("the message could not be posted: x"))),
      });
      await type(field, "first @bob");
      await fireEvent.keyDown(field, { key: "Tab" });
      await fireEvent.keyDown(field, { key: "Enter" });
      await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(1));
      if (row.later !== "") {
        await type(field, row.later);
        await fireEvent.keyDown(field, { key: "Tab" });
      }
      fail();
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("the message could not be posted: x"));
      expect(field.value, row.name).toBe(row.field);
      fake.on("send_with_attachments", () => null);
      await fireEvent.keyDown(field, { key: "Enter" });
      await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(2));
      const mentions = row.later === "" ? ["bob.456"] : ["bob.456", "ann.123"];
      expect(fake.called("send_with_attachments")[1].args[2], row.name).toEqual(mentions);
      cleanup();
    }
  });

  it("leaves the room's buttons, the paper clip and Post to use while a message is on its way", async () => {
    let answer: (value: null) => void = () => {};
    const { fake, field } = await composer({
      send_with_attachments: () => new Promise<null>((resolve) => (answer = resolve)),
    });
    await type(field, "on its way");
    await fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(1));
    // and the next message can go
    await type(field, "next");
    for (const name of ["Rename", "Members", "Select", "Sync", "Room actions", "Attach files", "Post"]) {
      const button = screen.getByRole("button", { name }) as HTMLButtonElement;
      expect(button.disabled, name).toBe(false);
    }
    answer(null);
  });

  it("keeps the text when sending fails and shows the failure in the banner", async () => {
    const { field } = await composer({ send_with_attachments: () => Promise.reject("the message could not be posted: x") });
    await type(field, "keep me");
    await fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("the message could not be posted: x"));
    expect(field.value).toBe("keep me");
  });

  it("attaches through the picker and removes with ×, errors in its own line", async () => {
    const cat = golden<PendingAttachment>("PendingAttachment");
    const { fake } = await composer({
      pick_attachments: () => ({ room: kRoom.id, pending: [cat], refused: ["big.iso: file larger than 20 MB"] }),
      remove_attachment: () => Promise.reject("the attachment list is locked by a failed task"),
    });
    await fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
    expect(await screen.findByText("cat.png")).toBeTruthy();
    // a refusal the person can mend: in the composer, with no fault report offered
    expect(screen.getByText("big.iso: file larger than 20 MB")).toBeTruthy();
    expect(screen.queryByText("Report this")).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: "Remove cat.png" }));
    expect(await screen.findByText("the attachment list is locked by a failed task")).toBeTruthy();
    expect(fake.called("pick_attachments")[0].args).toEqual([kRoom.id]);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
