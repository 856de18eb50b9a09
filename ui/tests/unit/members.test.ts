import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { MemberView, RoomRights, RoomSummary } from "../../src/rows";
import { FakeApi, fails, type Handler } from "./fake_api";
import { golden } from "./golden";

const kRoom: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), description: "Plans" };
const kRights: RoomRights = golden<RoomRights>("RoomRights.full");
const kMe: MemberView = { ...golden<MemberView>("MemberView.full"), name: "Ann Lee", handle: "ann.204", me: true };
const kBo: MemberView = { ...golden<MemberView>("MemberView.full"), name: "Bo Lind", handle: "bo.311" };
const kUnknown: MemberView = golden<MemberView>("MemberView");

async function panel(over: Record<string, Handler> = {}, room: RoomSummary = kRoom) {
  const fake = new FakeApi({
    rooms: () => [room],
    messages: () => [],
    pending_attachments: () => [],
    room_rights: () => kRights,
    members: () => [kMe, kBo, kUnknown],
    own_names: () => ({ displayName: "Ann Lee" }),
    set_room_in_view: () => null,
    ...over,
  });
  render(MainWindow, { api: fake.api, error: "", connection: "" });
  await waitFor(() => expect(fake.names()).toContain("room_agents"));
  await fireEvent.click(screen.getByText("Members"));
  await waitFor(() => expect(fake.names()).toContain("own_names"));
  return fake;
}

function row(name: string): HTMLElement {
  return within(screen.getByRole("complementary", { name: "Members" })).getByLabelText(name);
}

describe("MembersPanel", () => {
  it("shows a member without a nickname with the hint and without actions", async () => {
    await panel();
    const unknown = row("unknown person");
    expect(within(unknown).getByText("not known by nickname yet; sync and try again")).toBeTruthy();
    expect(within(unknown).queryByText("Message privately")).toBeNull();
    expect(within(unknown).queryByRole("button", { name: /Actions for/ })).toBeNull();
    const bo = row("Bo Lind");
    expect(within(bo).getByText("Admin")).toBeTruthy();
    expect(within(bo).getByText("bo.311 ·")).toBeTruthy();
    expect(within(bo).getByText("2 devices")).toBeTruthy();
    expect(within(row("Ann Lee")).queryByText("Message privately")).toBeNull();
  });

  it("shows no role badges, actions, private messages or adding in a private chat", async () => {
    await panel({}, { ...kRoom, private: true });
    const bo = row("Bo Lind");
    expect(within(bo).queryByText("Admin")).toBeNull();
    expect(within(bo).queryByText("Message privately")).toBeNull();
    expect(within(bo).queryByRole("button", { name: /Actions for/ })).toBeNull();
    expect(screen.queryByRole("region", { name: "Add a person" })).toBeNull();
  });

  it("says how many devices were added", async () => {
    const rows: { added: number; line: string }[] = [
      { added: 1, line: "Added 1 device" },
      { added: 3, line: "Added 3 devices" },
    ];
    for (const r of rows) {
      const fake = await panel({ add_person: () => r.added });
      const add = screen.getByRole("region", { name: "Add a person" });
      const button = within(add).getByText("Add") as HTMLButtonElement;
      expect(button.disabled).toBe(true);
      await fireEvent.input(within(add).getByLabelText("Nickname to add"), { target: { value: " cy.777 " } });
      await fireEvent.click(button);
      expect(await screen.findByText(r.line)).toBeTruthy();
      expect(fake.called("add_person")[0].args).toEqual([kRoom.id, "cy.777"]);
      cleanup();
    }
  });

  it("keeps the dialog open with the error when make_admin fails, and Cancel closes it", async () => {
    const fake = await panel({
      members: () => [kMe, { ...kBo, canMakeAdmin: true }],
      make_admin: fails("the room's roles changed; try again"),
    });
    await fireEvent.click(screen.getByRole("button", { name: "Actions for Bo Lind" }));
    await fireEvent.click(screen.getByText("Make admin"));
    const dialog = screen.getByRole("dialog", { name: "Confirm room action" });
    expect(within(dialog).getByText("Make Bo Lind an admin of this room?")).toBeTruthy();
    await fireEvent.click(within(dialog).getByText("Confirm"));
    expect(await within(dialog).findByText("the room's roles changed; try again")).toBeTruthy();
    expect(fake.called("make_admin")[0].args).toEqual([kRoom.id, "bo.311"]);
    await fireEvent.click(within(dialog).getByText("Cancel"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes the dialog after a removal and reloads the room", async () => {
    const fake = await panel({ remove_member: () => null });
    await fireEvent.click(screen.getByRole("button", { name: "Actions for Bo Lind" }));
    await fireEvent.click(within(screen.getByRole("menu")).getByText("Remove"));
    const dialog = screen.getByRole("dialog", { name: "Confirm room action" });
    expect(
      within(dialog).getByText("Remove Bo Lind from this room? Their devices stop getting new messages at once."),
    ).toBeTruthy();
    fake.calls.length = 0;
    await fireEvent.click(within(dialog).getByText("Confirm"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(fake.names().filter((n) => n === "members")).toHaveLength(2));
    expect(fake.names().slice(0, 2)).toEqual(["remove_member", "rooms"]);
    expect(fake.called("remove_member")[0].args).toEqual([kRoom.id, "bo.311"]);
  });

  it("sends an empty own room name as null and names the name the room will show", async () => {
    const fake = await panel({ set_room_display_name: () => null });
    const you = screen.getByRole("region", { name: "Your name in this room" });
    expect(within(you).getByText("Empty means the room shows your name, Ann Lee.")).toBeTruthy();
    await fireEvent.input(within(you).getByRole("textbox"), { target: { value: "   " } });
    await fireEvent.click(within(you).getByText("Save"));
    await waitFor(() => expect(fake.called("set_room_display_name")).toHaveLength(1));
    expect(fake.called("set_room_display_name")[0].args).toEqual([kRoom.id, null]);
  });

  it("starts a private chat and opens it", async () => {
    const chat: RoomSummary = { ...kRoom, id: "chat", name: "Bo Lind", private: true };
    const fake = await panel({ start_private_chat: () => "chat" });
    fake.on("rooms", () => [kRoom, chat]);
    await fireEvent.click(within(row("Bo Lind")).getByText("Message privately"));
    await waitFor(() => expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Bo Lind"));
    expect(fake.called("start_private_chat")[0].args).toEqual([kRoom.id, "bo.311"]);
  });
});

function editor(): HTMLElement {
  return screen.getByLabelText("Room name").closest(".renameeditor") as HTMLElement;
}

describe("RenameEditor", () => {
  const rows: { name: string; title: string; description: string; calls: string[] }[] = [
    { name: "only the description changed", title: "Garden club", description: "New plans", calls: ["set_room_description"] },
    { name: "blanks around the same description", title: "Garden club", description: "  Plans  ", calls: [] },
    { name: "only the name changed", title: "Garden", description: "Plans", calls: ["rename_room"] },
    { name: "both changed", title: "Garden", description: "", calls: ["rename_room", "set_room_description"] },
  ];
  for (const r of rows) {
    it(r.name, async () => {
      const fake = await panel({ rename_room: () => null, set_room_description: () => null });
      await fireEvent.click(screen.getByText("Rename"));
      await fireEvent.input(screen.getByLabelText("Room name"), { target: { value: r.title } });
      await fireEvent.input(screen.getByLabelText("Room description"), { target: { value: r.description } });
      fake.calls.length = 0;
      await fireEvent.click(within(editor()).getByText("Save"));
      await waitFor(() => expect(screen.queryByLabelText("Room name")).toBeNull());
      expect(fake.names().filter((n) => n === "rename_room" || n === "set_room_description")).toEqual(r.calls);
    });
  }

  it("opens empty for an unnamed room and refuses an empty name without a call", async () => {
    const fake = await panel({}, { ...kRoom, name: "Unnamed room (3 people)" });
    await fireEvent.click(screen.getByText("Rename"));
    expect((screen.getByLabelText("Room name") as HTMLInputElement).value).toBe("");
    fake.calls.length = 0;
    await fireEvent.click(within(editor()).getByText("Save"));
    expect(screen.getByText("the room's name is empty")).toBeTruthy();
    expect(fake.names()).toEqual([]);
  });
});
