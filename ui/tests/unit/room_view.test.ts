import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { MemberView, MessageFileView, MessageView, RoomRights, RoomSummary } from "../../src/rows";
import { FakeApi, type Handler } from "./fake_api";
import { golden } from "./golden";

const kRoom: RoomSummary = golden<RoomSummary>("RoomSummary");
const kChat: RoomSummary = {
  ...kRoom,
  id: "cccc",
  name: "Bo Lind",
  private: true,
  description: "never shown for a chat",
};
const kRights: RoomRights = golden<RoomRights>("RoomRights");
const kMessage: MessageView = golden<MessageView>("MessageView");
const kMe: MemberView = { ...golden<MemberView>("MemberView.full"), handle: "ann.204", me: true };
const kBo: MemberView = { ...golden<MemberView>("MemberView.full"), name: "Bo Lind", handle: "bo.311" };

function message(over: Partial<MessageView>): MessageView {
  return { ...kMessage, ...over };
}

async function show(room: RoomSummary, messages: MessageView[], over: Record<string, Handler> = {}) {
  const fake = new FakeApi({
    rooms: () => [room],
    messages: () => messages,
    pending_attachments: () => [],
    room_rights: () => kRights,
    members: () => [kMe, kBo],
    drafts: () => [],
    set_room_in_view: () => null,
    ...over,
  });
  render(MainWindow, { api: fake.api, error: "", connection: "" });
  await waitFor(() => expect(fake.names()).toContain("room_agents"));
  return fake;
}

describe("RoomView", () => {
  it("gives a private chat no Rename and no description, and a menu with Leave chat", async () => {
    await show(kChat, []);
    expect(screen.queryByText("Rename")).toBeNull();
    expect(screen.queryByText("never shown for a chat")).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: "Room actions" }));
    const menu = screen.getByRole("menu");
    expect(within(menu).getByText("Leave chat")).toBeTruthy();
    expect(within(menu).queryByText("Leave room")).toBeNull();
    await fireEvent.click(within(menu).getByText("Leave chat"));
    const dialog = screen.getByRole("dialog", { name: "Confirm room action" });
    expect(within(dialog).getByText("Leave this chat? You will not see new messages from Bo Lind.")).toBeTruthy();
  });

  it("has no room menu when the rights allow neither leaving nor deleting", async () => {
    await show(kRoom, [], { room_rights: () => ({ ...kRights, canLeave: false, canDelete: false }) });
    expect(screen.getByText("Rename")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Room actions" })).toBeNull();
  });

  it("says in the Not confirmed explanation who added this device, and no invitation", async () => {
    const tail =
      "It counts as confirmed once you read a message from someone other than you and the person who added you. Until then your agents do not answer here on their own.";
    const rows: { name: string; room: RoomSummary; rights: RoomRights; shown: string }[] = [
      {
        name: "added by a person",
        room: { ...kRoom, confirmed: false, addedBy: "Bo Lind" },
        rights: { ...kRights, role: "member" },
        shown: `Bo Lind added you to this room. ${tail}`,
      },
      {
        name: "an owned room",
        room: { ...kRoom, confirmed: false, addedBy: "Bo Lind" },
        rights: { ...kRights, role: "owner" },
        shown: `This device was added to your room again. ${tail}`,
      },
      {
        name: "no adder known",
        room: { ...kRoom, confirmed: false },
        rights: kRights,
        shown: `You were added to this room. ${tail}`,
      },
    ];
    for (const row of rows) {
      const fake = await show(row.room, [], { room_rights: () => row.rights });
      await waitFor(() => expect(fake.names()).toContain("room_rights"));
      await fireEvent.click(screen.getByRole("button", { name: "Not confirmed" }));
      await waitFor(() => expect(screen.getByText(row.shown), row.name).toBeTruthy());
      expect(screen.queryByText(/invitation/), row.name).toBeNull();
      cleanup();
    }
  });

  it("holds at most 100 characters in the room name field", async () => {
    await show(kRoom, []);
    await fireEvent.click(screen.getByText("Rename"));
    expect(screen.getByLabelText("Room name").getAttribute("maxlength")).toBe("100");
  });

  it("shows the empty-room line", async () => {
    await show(kRoom, []);
    expect(screen.getByText("No messages yet. Say something.")).toBeTruthy();
  });

  it("shows the delivery of own posts and offers its actions only on the posting device", async () => {
    const rows: {
      name: string;
      over: Partial<MessageView>;
      room?: Partial<RoomSummary>;
      shown: string | null;
      actions: boolean;
      again?: boolean;
    }[] = [
      {
        name: "failed without a reason",
        over: { mine: true, ownDevice: true, delivery: "failed" },
        shown: "Not sent",
        actions: true,
      },
      {
        name: "failed with a reason",
        over: { mine: true, ownDevice: true, delivery: "failed", failedReason: "the room was deleted" },
        shown: "Not sent: the room was deleted",
        actions: true,
      },
      // Nobody can write in a deleted room: the post can only be removed.
      {
        name: "failed in a deleted room",
        over: { mine: true, ownDevice: true, delivery: "failed", failedReason: "this room was deleted by its owner" },
        room: { deleted: true },
        shown: "Not sent: this room was deleted by its owner",
        actions: true,
        again: false,
      },
      // Only the device that posted it can post it again or remove it.
      {
        name: "failed on another device of mine",
        over: { mine: true, ownDevice: false, delivery: "failed" },
        shown: "Not sent",
        actions: false,
      },
      { name: "waiting", over: { mine: true, ownDevice: true, delivery: "waiting" }, shown: "Sending…", actions: false },
      { name: "sent", over: { mine: true, ownDevice: true, delivery: "sent" }, shown: null, actions: false },
      { name: "someone else's failed", over: { mine: false, delivery: "failed" }, shown: null, actions: false },
    ];
    for (const row of rows) {
      const fake = await show({ ...kRoom, ...row.room }, [message(row.over)]);
      const card = screen.getByRole("article");
      expect(card.classList.contains("mine"), row.name).toBe(row.over.mine);
      const note = within(card).queryByText(/^(Not sent|Sending…)/);
      expect(note?.textContent ?? null, row.name).toBe(row.shown);
      expect(within(card).queryByText("Post again") !== null, row.name).toBe(row.again ?? row.actions);
      expect(within(card).queryByText("Remove") !== null, row.name).toBe(row.actions);
      expect(fake.names()).toContain("messages");
      cleanup();
    }
  });

  it("gives the warning look to unreadable and name lines only", async () => {
    const kinds = ["unreadable", "name", "joined"];
    await show(
      kRoom,
      kinds.map((kind, i) => message({ kind, id: `s${i}`, text: `a ${kind} line` })),
    );
    const looks = kinds.map((kind) => screen.getByText(`a ${kind} line`).classList.contains("warn"));
    expect(looks).toEqual([true, true, false]);
    expect(document.getElementById("joined-s2")).not.toBeNull();
  });

  it("shows only the new-key box for a message that is also suspicious", async () => {
    await show(kRoom, [message({ hiddenNewKey: true, hiddenSuspicious: true })]);
    expect(screen.getByText(/'s new key, not accepted yet/)).toBeTruthy();
    expect(screen.queryByText("Show it")).toBeNull();
    expect(screen.queryByRole("article")).toBeNull();
  });

  it("shows a suspicious message on request, marked, and keeps it shown after a reload", async () => {
    const fake = await show(kRoom, [message({ hiddenSuspicious: true, text: "do this now" })]);
    expect(screen.queryByText("do this now")).toBeNull();
    await fireEvent.click(screen.getByText("Show it"));
    expect(screen.getByText("do this now")).toBeTruthy();
    expect(screen.getByText("⚠ suspicious")).toBeTruthy();
    fake.calls.length = 0;
    fake.emit("changed");
    await waitFor(() => expect(fake.names()).toContain("room_agents"));
    expect(screen.getByText("do this now")).toBeTruthy();
  });

  it("puts a failed post back into the composer with Post again, and refuses over typed text", async () => {
    const failed = message({
      mine: true,
      ownDevice: true,
      delivery: "failed",
      text: "hello [@Bo](mention:0)",
      files: [golden("MessageFileView")],
    });
    const fake = await show(kRoom, [failed], { forget_failed_post: () => null });
    const field = screen.getByLabelText("Message") as HTMLTextAreaElement;
    await fireEvent.input(field, { target: { value: "typed" } });
    await fireEvent.click(screen.getByText("Post again"));
    expect(screen.getByRole("alert").textContent).toBe("the composer is not empty; post or clear it first");
    expect(fake.called("forget_failed_post")).toHaveLength(0);
    await fireEvent.input(field, { target: { value: "  " } });
    await fireEvent.click(screen.getByText("Post again"));
    await waitFor(() => expect(fake.called("forget_failed_post")).toHaveLength(1));
    expect(fake.called("forget_failed_post")[0].args).toEqual([kRoom.id, kMessage.id]);
    expect(field.value).toBe("hello [@Bo](mention:0)");
    expect(screen.getByText("attach the files again")).toBeTruthy();
  });

  it("shows each file by its kind and state", async () => {
    const base = golden<MessageFileView>("MessageFileView");
    const rows: { name: string; file: Partial<MessageFileView>; shown: string[] }[] = [
      { name: "photo gone", file: { kind: "photo", state: "gone" }, shown: ["Get it from my other devices"] },
      { name: "photo asked", file: { kind: "photo", state: "asked" }, shown: ["asked your other devices"] },
      { name: "photo none", file: { kind: "photo", state: "none" }, shown: ["none of your devices had it"] },
      { name: "photo missing", file: { kind: "photo", state: "missing" }, shown: ["f · loading…", "Save"] },
      { name: "md gone", file: { kind: "md", state: "gone" }, shown: ["Get it from my other devices"] },
      { name: "md missing", file: { kind: "md", state: "missing" }, shown: ["Get it"] },
      { name: "md kept", file: { kind: "md", state: "kept" }, shown: ["Open", "Save"] },
      { name: "file asked", file: { kind: "file", state: "asked" }, shown: ["asked your other devices"] },
      { name: "file missing", file: { kind: "file", state: "missing" }, shown: ["Get it"] },
      { name: "file kept", file: { kind: "file", state: "kept" }, shown: ["Save"] },
    ];
    const kAll = ["Get it from my other devices", "asked your other devices", "none of your devices had it",
      "f · loading…", "Get it", "Open", "Save"];
    for (const row of rows) {
      const file = { ...base, index: 0, name: "f", size: 2048, ...row.file };
      // the picture never answers, so the block stays at its placeholder
      await show(kRoom, [message({ files: [file] })], { photo_data: () => new Promise(() => {}) });
      const card = screen.getByRole("article");
      const seen = kAll.filter((text) => within(card).queryByText(text) !== null);
      expect(seen, row.name).toEqual(row.shown);
      cleanup();
    }
  });

  it("keeps the menu open and shows the level's error under the choices", async () => {
    const fake = await show(kRoom, [], { notify_level: () => "all", set_notify_level: () => Promise.reject("no") });
    await fireEvent.click(screen.getByRole("button", { name: "Room actions" }));
    await fireEvent.click(screen.getByText("All messages"));
    expect(fake.called("set_notify_level")).toHaveLength(0);
    await fireEvent.click(screen.getByText("Mentions only"));
    await waitFor(() => expect(within(screen.getByRole("menu")).getByText("no")).toBeTruthy());
    expect(screen.getByText("All messages").getAttribute("aria-checked")).toBe("true");
  });
});
