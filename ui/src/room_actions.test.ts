// @vitest-environment node
import { describe, expect, it } from "vitest";

import { fails, FakeApi } from "../tests/unit/fake_api";
import { golden } from "../tests/unit/golden";
import type { CommandName } from "./commands.gen";
import { type RoomActionKind, RoomActions } from "./room_actions.svelte";
import type { MemberView, RoomSummary } from "./rows";

const kMember: MemberView = { ...golden<MemberView>("MemberView.full"), handle: "bo.311" };
const kGarden = golden<RoomSummary>("RoomSummary");

describe("RoomActions", () => {
  it("runs each confirmed action as its command and closes the dialog", async () => {
    const rows: { kind: RoomActionKind; command: CommandName; args: string[] }[] = [
      { kind: "makeAdmin", command: "make_admin", args: ["room1", "bo.311"] },
      { kind: "unmakeAdmin", command: "unmake_admin", args: ["room1", "bo.311"] },
      { kind: "passOwnership", command: "pass_ownership", args: ["room1", "bo.311"] },
      { kind: "removeMember", command: "remove_member", args: ["room1", "bo.311"] },
      { kind: "leaveRoom", command: "leave_room", args: ["room1"] },
      { kind: "deleteRoom", command: "delete_room", args: ["room1"] },
    ];
    for (const row of rows) {
      const fake = new FakeApi({ [row.command]: () => null });
      const actions = new RoomActions(fake.api);
      actions.start_action({ kind: row.kind, member: kMember });
      expect(await actions.run_action("room1"), row.kind).toBe(true);
      expect(fake.calls, row.kind).toEqual([{ name: row.command, args: row.args }]);
      expect(actions.roomAction, row.kind).toBeNull();
    }
  });

  it("keeps the dialog with the error when the action fails", async () => {
    const actions = new RoomActions(new FakeApi({ leave_room: fails("the server refused: no") }).api);
    actions.start_action({ kind: "leaveRoom" });
    expect(await actions.run_action("room1")).toBe(false);
    expect([actions.roomAction?.kind, actions.roomActionError, actions.roomActionRunning]).toEqual([
      "leaveRoom",
      "the server refused: no",
      false,
    ]);
  });

  it("opens one menu at a time and closes both when an action starts", () => {
    const actions = new RoomActions(new FakeApi().api);
    actions.toggle_room_menu();
    actions.toggle_member_menu("bo.311");
    expect([actions.roomMenuOpen, actions.memberMenu]).toEqual([false, "bo.311"]);
    actions.toggle_room_menu();
    expect([actions.roomMenuOpen, actions.memberMenu]).toEqual([true, null]);
    actions.start_action({ kind: "deleteRoom" });
    expect([actions.roomMenuOpen, actions.memberMenu]).toEqual([false, null]);
  });

  it("renames with what changed only and keeps a failure in the editor", async () => {
    const fake = new FakeApi({ rename_room: () => null, set_room_description: fails("too long") });
    const actions = new RoomActions(fake.api);
    actions.open_rename({ ...kGarden, name: "Unnamed room (ann.204)" });
    expect(actions.renameName).toBe("");
    actions.open_rename({ ...kGarden, name: "Garden", description: "Plants" });
    actions.renameName = "  ";
    expect(await actions.save_rename("room1", kGarden, async () => {})).toBe(false);
    expect(actions.renameError).toBe("the room's name is empty");
    actions.renameName = "Garden Club";
    let reloads = 0;
    const opened = { ...kGarden, name: "Garden", description: "Plants" };
    expect(await actions.save_rename("room1", opened, async () => void reloads++)).toBe(true);
    expect([fake.names(), reloads, actions.renameOpen]).toEqual([["rename_room"], 1, false]);
    actions.open_rename({ ...kGarden, name: "Garden" });
    actions.renameDescription = "x".repeat(600);
    expect(await actions.save_rename("room1", { ...kGarden, name: "Garden" }, async () => void reloads++)).toBe(false);
    expect([actions.renameError, actions.renameOpen, reloads]).toEqual(["too long", true, 1]);
  });
});
