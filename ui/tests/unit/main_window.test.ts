import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { MemberView, MessageView, RoomRights, RoomSummary } from "../../src/rows";
import { FakeApi, fails, type Handler } from "./fake_api";
import { golden } from "./golden";

const kRoomA: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "aaaa", name: "Garden" };
const kChatB: RoomSummary = {
  ...golden<RoomSummary>("RoomSummary"),
  id: "bbbb",
  name: "Bo Lind",
  nickname: "bo.311",
  private: true,
};
const kMe: MemberView = { ...golden<MemberView>("MemberView.full"), name: "Ann Lee", handle: "ann.204", me: true };
const kBo: MemberView = { ...golden<MemberView>("MemberView.full"), name: "Bo Lind", handle: "bo.311" };

function handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    rooms: () => [kChatB, kRoomA],
    messages: () => [] as MessageView[],
    pending_attachments: () => [],
    room_rights: () => golden<RoomRights>("RoomRights"),
    members: () => [kMe, kBo],
    set_room_in_view: () => null,
    ...over,
  };
}

async function open_window(fake: FakeApi, props: { name?: string; nickname?: string } = {}) {
  render(MainWindow, { api: fake.api, error: "", connection: "", ...props });
  await waitFor(() => expect(fake.names()).toContain("members"));
}

describe("MainWindow", () => {
  it("opens the first listed room at start, a chat listed under Private chats", async () => {
    const fake = new FakeApi(handlers());
    await open_window(fake, { name: "Ann Lee", nickname: "ann.204" });
    const chats = screen.getByRole("region", { name: "Private chats" });
    const rooms = screen.getByRole("region", { name: "Rooms" });
    expect(within(chats).getByRole("button", { name: /Bo Lind/ }).classList.contains("on")).toBe(true);
    expect(within(rooms).getByRole("button", { name: /# Garden/ }).classList.contains("on")).toBe(false);
    expect(screen.getByRole("heading").textContent).toBe("Bo Lind bo.311");
    await waitFor(() => expect(fake.called("set_room_in_view").map((c) => c.args[0])).toContain("bbbb"));
  });

  it("lists rooms and chats by section, with 'No rooms yet.' only for an empty list", async () => {
    const rows: { rooms: RoomSummary[]; noRooms: boolean; chats: boolean }[] = [
      { rooms: [kChatB], noRooms: false, chats: true },
      { rooms: [], noRooms: true, chats: false },
      { rooms: [kRoomA], noRooms: false, chats: false },
    ];
    for (const row of rows) {
      const fake = new FakeApi(handlers({ rooms: () => row.rooms }));
      const view = render(MainWindow, { api: fake.api, error: "", connection: "" });
      await waitFor(() => expect(fake.names()).toContain("rooms"));
      await waitFor(() => expect(view.queryByText("No rooms yet.") !== null).toBe(row.noRooms));
      expect(view.queryByRole("region", { name: "Private chats" }) !== null).toBe(row.chats);
      view.unmount();
    }
  });

  it("shows the avatar and names of the person, then Devices and Settings", async () => {
    const fake = new FakeApi(handlers());
    await open_window(fake, { name: "Ann Lee", nickname: "ann.204" });
    const you = screen.getByRole("region", { name: "You" });
    expect(you.textContent?.replace(/\s+/g, " ").trim()).toBe("AL Ann Lee ann.204 Devices Agents Settings");
  });

  it("keeps one draft per room", async () => {
    const fake = new FakeApi(handlers());
    await open_window(fake);
    const field = () => screen.getByLabelText("Message") as HTMLTextAreaElement;
    await fireEvent.input(field(), { target: { value: "for Bo only" } });
    await fireEvent.click(screen.getByRole("button", { name: /# Garden/ }));
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe("# Garden"));
    expect(field().value).toBe("");
    await fireEvent.input(field(), { target: { value: "for the garden" } });
    await fireEvent.click(screen.getByRole("button", { name: /Bo Lind/ }));
    await waitFor(() => expect(field().value).toBe("for Bo only"));
    fake.on("send_with_attachments", () => null);
    await fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(fake.called("send_with_attachments")).toHaveLength(1));
    expect(fake.called("send_with_attachments")[0].args.slice(0, 4)).toEqual(["bbbb", "for Bo only", [], []]);
  });

  it("shows a new attachments list only for the open room", async () => {
    const fake = new FakeApi(handlers());
    await open_window(fake);
    await waitFor(() => expect(fake.names()).toContain("room_agents"));
    fake.emit("attachments", { room: "aaaa", pending: [{ id: "1", name: "cat.png", size: 5120, kind: "photo" }] });
    await Promise.resolve();
    expect(screen.queryByText("cat.png")).toBeNull();
    fake.emit("attachments", { room: "bbbb", pending: [{ id: "1", name: "cat.png", size: 5120, kind: "photo" }] });
    expect(await screen.findByText("cat.png")).toBeTruthy();
    expect(screen.getByText("5 KB")).toBeTruthy();
  });

  it("reloads on changed and loads the drafts", async () => {
    const fake = new FakeApi(handlers());
    await open_window(fake);
    await waitFor(() => expect(fake.names()).toContain("room_agents"));
    fake.calls.length = 0;
    fake.emit("changed");
    await waitFor(() => expect(fake.names()).toContain("room_agents"));
    expect(fake.names()).toContain("rooms");
    expect(fake.names()).toContain("drafts");
  });
  it("says a removed computer was removed and offers only to link it again or clear its copy", async () => {
    const rows: { name: string; button: string; failure?: string }[] = [
      { name: "link again", button: "Link it again" },
      { name: "clear", button: "Clear this computer's copy" },
      { name: "a failed clear", button: "Clear this computer's copy", failure: "the files could not be removed" },
    ];
    for (const row of rows) {
      const fake = new FakeApi(handlers({ clear_this_computer: row.failure ? fails(row.failure) : () => null }));
      const refusal = "this device could not sign in: this device is not known to nolvane: ann.204/desk";
      const view = render(MainWindow, { api: fake.api, error: refusal, connection: refusal, removed: true });
      expect(view.getByRole("heading").textContent).toBe("This computer was removed from your account");
      // No room, composer, sync or second banner with the refusal.
      expect(view.queryByLabelText("Message")).toBeNull();
      expect(view.queryByText(refusal)).toBeNull();
      expect(view.queryByRole("button", { name: "Report this" })).toBeNull();
      expect(view.getAllByRole("button").map((b) => b.textContent?.trim())).toEqual([
        "Link it again",
        "Clear this computer's copy",
      ]);
      // nothing is cleared before the person confirms, and Cancel goes back
      await fireEvent.click(view.getByRole("button", { name: row.button }));
      expect(fake.called("clear_this_computer")).toHaveLength(0);
      await fireEvent.click(view.getByRole("button", { name: "Cancel" }));
      expect(view.getByRole("button", { name: row.button })).toBeTruthy();
      await fireEvent.click(view.getByRole("button", { name: row.button }));
      await fireEvent.click(view.getByRole("button", { name: "Clear it" }));
      await waitFor(() => expect(fake.called("clear_this_computer")).toHaveLength(1));
      if (row.failure) expect(await view.findByRole("alert")).toHaveProperty("textContent", row.failure);
      view.unmount();
    }
  });
});
