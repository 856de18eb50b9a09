// @vitest-environment node
import { describe, expect, it } from "vitest";

import { fails, FakeApi } from "../tests/unit/fake_api";
import { golden } from "../tests/unit/golden";
import { Panels } from "./panels.svelte";
import type { MemberView } from "./rows";

const kMember = golden<MemberView>("MemberView.full");

describe("Panels", () => {
  it("counts the devices added and reads the members again; a failure keeps the field", async () => {
    const rows: { added: number; text: string }[] = [
      { added: 1, text: "Added 1 device" },
      { added: 3, text: "Added 3 devices" },
    ];
    for (const row of rows) {
      const fake = new FakeApi({ add_person: () => row.added, members: () => [kMember], room_agents: () => [] });
      const panels = new Panels(fake.api);
      panels.addField = " bo.311 ";
      await panels.add_person("room1");
      expect(fake.called("add_person")[0].args, row.text).toEqual(["room1", "bo.311"]);
      expect([panels.panelSuccess, panels.addField, panels.members], row.text).toEqual([row.text, "", [kMember]]);
    }
    const panels = new Panels(new FakeApi({ add_person: fails("nobody is called bo.311") }).api);
    panels.addField = "bo.311";
    await panels.add_person("room1");
    expect([panels.panelError, panels.panelSuccess, panels.addField, panels.adding]).toEqual([
      "nobody is called bo.311",
      "",
      "bo.311",
      false,
    ]);
  });

  it("sends a blank own name as null and shows what the back end now holds", async () => {
    const fake = new FakeApi({
      set_room_display_name: () => null,
      own_names: () => ({ displayName: "Ann Bird", roomName: "Annie" }),
    });
    const panels = new Panels(fake.api);
    panels.roomNameField = "  ";
    await panels.save_own_name("room1");
    panels.roomNameField = "Annie ";
    await panels.save_own_name("room1");
    expect(fake.called("set_room_display_name").map((c) => c.args)).toEqual([
      ["room1", null],
      ["room1", "Annie"],
    ]);
    expect([panels.displayName, panels.roomNameField, panels.savingOwnName]).toEqual(["Ann Bird", "Annie", false]);
  });

  it("empties the agents on a failed read and closes only the members panel when no room is open", async () => {
    const panels = new Panels(new FakeApi({ room_agents: fails("agents are not built yet") }).api);
    panels.roomAgents = [golden("RoomAgentView")];
    await panels.load_room_agents("room1");
    expect([panels.roomAgents, panels.roomAgentsError]).toEqual([[], "agents are not built yet"]);
    panels.sidePanel = "settings";
    panels.clear();
    expect(panels.sidePanel).toBe("settings");
    panels.sidePanel = "members";
    panels.clear();
    expect(panels.sidePanel).toBeNull();
  });
});
