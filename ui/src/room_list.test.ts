// @vitest-environment node
import { describe, expect, it } from "vitest";

import { FakeApi } from "../tests/unit/fake_api";
import { golden } from "../tests/unit/golden";
import { RoomList } from "./room_list.svelte";
import type { RoomSummary } from "./rows";

const kGarden = golden<RoomSummary>("RoomSummary");
const kOther: RoomSummary = { ...kGarden, id: "b0b0b0b0b0b0b0b0", name: "Other", private: true, confirmed: false };

describe("RoomList", () => {
  it("keeps the open room while listed, else opens the first, and none for an empty list", async () => {
    let rooms = [kGarden, kOther];
    const list = new RoomList(new FakeApi({ rooms: () => rooms }).api);
    expect(await list.load()).toBe(kGarden.id);
    list.openRoom = kOther.id;
    expect(await list.load()).toBe(kOther.id);
    expect([list.isPrivate, list.notConfirmed]).toEqual([true, true]);
    rooms = [kGarden];
    expect(await list.load()).toBe(kGarden.id);
    rooms = [];
    expect(await list.load()).toBeNull();
    expect(list.openSummary).toBeNull();
  });

  it("creates the room the field names, trimmed, and opens it; a blank field asks nothing", async () => {
    const fake = new FakeApi({ create_room: () => "c0c0c0c0c0c0c0c0" });
    const list = new RoomList(fake.api);
    list.newRoomName = "   ";
    expect(await list.create()).toBeNull();
    list.newRoomName = "  Porch ";
    expect(await list.create()).toBe("c0c0c0c0c0c0c0c0");
    expect(fake.called("create_room").map((c) => c.args)).toEqual([["Porch"]]);
    expect([list.newRoomName, list.openRoom]).toEqual(["", "c0c0c0c0c0c0c0c0"]);
  });
});
