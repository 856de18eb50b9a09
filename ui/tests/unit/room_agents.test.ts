import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it, vi } from "vitest";

import { kCeilingError, read_ceiling } from "../../src/room_agents.svelte";
import type { AgentInRoomSettings, AgentSummary, DraftView, RoomAgentView } from "../../src/rows";
import { fails, type Handler } from "./fake_api";
import {
  kBo,
  kHelper,
  kHostile,
  kMe,
  kMine,
  kOtherRoom,
  kOwner,
  kRoom,
  kScout,
  members_panel,
  region,
  room_window,
} from "./agents_fixture";
import { golden } from "./golden";

const kSettings = golden<AgentInRoomSettings>("AgentInRoomSettings");

describe("agents in the members panel", () => {
  it("shows an agent's badge line, providers, warning toggles, and the private reason only without warnings", async () => {
    const quiet: RoomAgentView = { ...kScout, owner: false, canRemove: false, canAnswerNow: false };
    const { panel } = await members_panel({ room_agents: () => [kHelper, quiet] });
    const helper = within(panel).getByLabelText("Helper");
    expect(helper.textContent?.replace(/\s+/g, " ")).toContain("agent · mine · can answer now");
    expect(within(helper).getByText("Claude API")).toBeTruthy();
    expect(within(helper).queryByText("⚠ it can read your folders")).toBeNull();
    const toggle = within(helper).getByRole("button", { name: "⚠ no folder" });
    expect(within(helper).queryByText("the agent has no folder to read")).toBeNull();
    await fireEvent.click(toggle);
    expect(within(helper).getByText("the agent has no folder to read")).toBeTruthy();
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    await fireEvent.click(toggle);
    expect(within(helper).queryByText("the agent has no folder to read")).toBeNull();
    expect(within(helper).getByText("Settings in this room")).toBeTruthy();
    expect(within(helper).getByText("Remove")).toBeTruthy();
    const scout = within(panel).getByLabelText("Scout");
    expect(scout.textContent?.replace(/\s+/g, " ")).toContain("agent · not now");
    expect(within(scout).getByText("⚠ it can read your folders")).toBeTruthy();
    expect(within(scout).queryByText("Settings in this room")).toBeNull();
    expect(within(scout).queryByText("Remove")).toBeNull();
  });

  it("says that an own agent needs a Test here, whatever the relay's ready list says", async () => {
    const rows: { name: string; agent: RoomAgentView; badge: string }[] = [
      { name: "tested", agent: kHelper, badge: "agent · mine · can answer now" },
      {
        name: "untested",
        agent: { ...kHelper, warnings: [{ code: "untested", reason: "this agent needs a Test on this computer; until then it answers nothing" }] },
        badge: "agent · mine · needs a Test on this computer",
      },
    ];
    for (const row of rows) {
      const { panel } = await members_panel({ room_agents: () => [row.agent] });
      const helper = within(panel).getByLabelText("Helper");
      expect(helper.textContent?.replace(/\s+/g, " "), row.name).toContain(row.badge);
      cleanup();
    }
  });

  it("tells in the room why an own agent did not answer on its own, and that a long run is still going", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(1_000_000);
    const failed = "Helper could not answer: test Helper again on this computer";
    const still = "Helper is still answering…";
    const mine: RoomAgentView = { ...kHelper, runFailed: failed, stillAnsweringAt: 1_000_000 + 20_000 };
    const theirs: RoomAgentView = { ...kScout, owner: false, runFailed: "Scout could not answer: no", stillAnsweringAt: 0 };
    try {
      await room_window({ room_agents: () => [mine, theirs] });
      const room = screen.getByRole("region", { name: "Room" });
      expect(within(room).getByText(failed)).toBeTruthy();
      expect(within(room).queryByText(still)).toBeNull();
      await vi.advanceTimersByTimeAsync(19_999);
      expect(within(room).queryByText(still)).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      expect(within(room).getByText(still)).toBeTruthy();
      expect(within(room).queryByText("Scout could not answer: no")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("puts the people, their agents, Add a person and the own name before the agent sections", async () => {
    const { panel } = await members_panel();
    const order = [
      within(panel).getByLabelText("Ann Lee"),
      within(panel).getByLabelText("Bo Lind"),
      within(panel).getByLabelText("Helper"),
      region(panel, "Add a person"),
      region(panel, "Your name in this room"),
      region(panel, "Add my agent"),
      region(panel, "Room guard rails"),
    ];
    for (let i = 1; i < order.length; i++) {
      const before = order[i - 1].compareDocumentPosition(order[i]) & Node.DOCUMENT_POSITION_FOLLOWING;
      expect(before, `${order[i - 1].getAttribute("aria-label")} before ${order[i].getAttribute("aria-label")}`).toBeTruthy();
    }
  });

  it("offers under Add my agent what is not in the room or lacks keys, or says agents are off", async () => {
    const far: AgentSummary = { ...kMine, id: "fa7fa7fa7fa7", name: "Far", runnable: false };
    const keyless: AgentSummary = { ...kMine, id: kHelper.id, name: "Helper" };
    const rows: { name: string; me: typeof kMe; inRoom: RoomAgentView[]; buttons: string[]; text?: string }[] = [
      {
        name: "missing keys offered again, a non-runnable one disabled with its suffix",
        me: kMe,
        inRoom: [{ ...kHelper, missingKeys: true }],
        buttons: ["Helper", "Far · cannot run on this computer"],
      },
      { name: "all in the room", me: kMe, inRoom: [kHelper, { ...kHelper, id: far.id }], buttons: [], text: "All my agents are in this room." },
      {
        name: "agents off for me",
        me: { ...kMe, agentsOff: true },
        inRoom: [],
        buttons: [],
        text: "The room's owner or admins turned off agents for you.",
      },
    ];
    for (const row of rows) {
      const { panel, fake } = await members_panel({
        members: () => [row.me, kBo],
        room_agents: () => row.inRoom,
        agents: () => [keyless, far],
        add_agent_to_room: () => null,
      });
      const add = region(panel, "Add my agent");
      const buttons = within(add).queryAllByRole("button") as HTMLButtonElement[];
      expect(buttons.map((b) => b.textContent), row.name).toEqual(row.buttons);
      if (row.text) expect(within(add).getByText(row.text), row.name).toBeTruthy();
      if (row.buttons.length === 2) {
        expect(buttons.map((b) => b.disabled)).toEqual([false, true]);
        await fireEvent.click(buttons[0]);
        await waitFor(() => expect(fake.called("add_agent_to_room")).toHaveLength(1));
        expect(fake.called("add_agent_to_room")[0].args).toEqual([kRoom.id, kHelper.id]);
        await waitFor(() => expect(fake.called("members").length).toBeGreaterThanOrEqual(3));
      }
      cleanup();
    }
  });

  it("shows a failed removal in the agents' error line and keeps the row", async () => {
    const { panel, fake } = await members_panel({ remove_agent_from_room: fails("the agent could not be removed: x") });
    const before = fake.called("members").length;
    await fireEvent.click(within(within(panel).getByLabelText("Helper")).getByText("Remove"));
    expect(await within(panel).findByText("the agent could not be removed: x")).toBeTruthy();
    expect(fake.called("members")).toHaveLength(before);
    expect(within(panel).getByLabelText("Helper")).toBeTruthy();
  });

  it("shows a failed room_agents in its line while the people stay", async () => {
    const { panel } = await members_panel({ room_agents: fails("the agents of the room could not be read: x") });
    expect(within(panel).getByText("the agents of the room could not be read: x")).toBeTruthy();
    expect(within(panel).getByLabelText("Bo Lind")).toBeTruthy();
  });

  it("opens A's settings, then B's, and B's button closes them; Save shows the answer's limits", async () => {
    const scout: RoomAgentView = { ...kScout, owner: true };
    const { panel, fake } = await members_panel({
      room_agents: () => [kHelper, scout],
      agent_room_settings: (id) => (id === kHelper.id ? { ...kSettings, react: "click" } : { ...kSettings, react: "every" }),
      set_agent_room: () => ({ ...kSettings, warnings: [{ code: "w", reason: "it may post files" }], roomLimits: ["at most 5 a minute"] }),
    });
    const helper = within(panel).getByLabelText("Helper");
    const scoutRow = within(panel).getByLabelText("Scout");
    await fireEvent.click(within(helper).getByText("Settings in this room"));
    const reacts = async (row: HTMLElement) =>
      ((await within(row).findByRole("combobox", { name: /Reacts to/ })) as HTMLSelectElement).value;
    await waitFor(async () => expect(await reacts(helper)).toBe("click"));
    expect(within(helper).getByText("Close settings")).toBeTruthy();
    await fireEvent.click(within(scoutRow).getByText("Settings in this room"));
    await waitFor(async () => expect(await reacts(scoutRow)).toBe("every"));
    expect(within(helper).queryByRole("group", { name: "Settings in this room" })).toBeNull();
    expect(within(scoutRow).getByText("The room allows agents from you.")).toBeTruthy();
    await fireEvent.change(within(scoutRow).getByRole("combobox", { name: /Answers/ }), { target: { value: "review" } });
    await fireEvent.click(within(scoutRow).getByText("Save"));
    expect(await within(scoutRow).findByText("at most 5 a minute")).toBeTruthy();
    expect(within(scoutRow).getByText("⚠ it may post files")).toBeTruthy();
    expect(fake.called("set_agent_room")[0].args).toEqual([scout.id, kRoom.id, "every", "review", true]);
    await fireEvent.click(within(scoutRow).getByText("Close settings"));
    expect(within(panel).queryByRole("group", { name: "Settings in this room" })).toBeNull();
    expect(fake.called("agent_room_settings").map((c) => c.args)).toEqual([
      [kHelper.id, kRoom.id],
      [scout.id, kRoom.id],
    ]);
  });

  it("bars and allows a member's agents from the member menu", async () => {
    const rows: { agentsOff: boolean; item: string }[] = [
      { agentsOff: false, item: "No agents from this member" },
      { agentsOff: true, item: "Allow agents from this member" },
    ];
    for (const row of rows) {
      const plain = { ...kBo, role: "member" as const, canMakeAdmin: false, agentsOff: row.agentsOff };
      const { panel, fake } = await members_panel({ members: () => [kMe, plain], set_agents_allowed: () => null });
      await fireEvent.click(within(panel).getByRole("button", { name: "Actions for Bo Lind" }));
      await fireEvent.click(screen.getByRole("menuitem", { name: row.item }));
      await waitFor(() => expect(fake.called("set_agents_allowed")).toHaveLength(1));
      expect(fake.called("set_agents_allowed")[0].args).toEqual([kRoom.id, "bo.311", row.agentsOff]);
      cleanup();
    }
  });
});

describe("room guard rails", () => {
  it("reads the ceiling field", () => {
    const rows: { field: string; sent: number | null | undefined }[] = [
      { field: "1", sent: 1 },
      { field: " 600 ", sent: 600 },
      { field: "0", sent: undefined },
      { field: "601", sent: undefined },
      { field: "2.5", sent: undefined },
      { field: "x", sent: undefined },
      { field: "  ", sent: null },
    ];
    for (const row of rows) expect(read_ceiling(row.field), row.field).toBe(row.sent);
  });

  it("sends a good ceiling and reloads the rights; a bad one shows the error and sends nothing", async () => {
    const rows: { field: string; sent?: number | null }[] = [
      { field: "1", sent: 1 },
      { field: "600", sent: 600 },
      { field: "", sent: null },
      { field: "0" },
      { field: "601" },
      { field: "2.5" },
      { field: "x" },
    ];
    for (const row of rows) {
      const { panel, fake } = await members_panel({ set_agent_ceiling: () => null });
      const rails = region(panel, "Room guard rails");
      const field = within(rails).getByLabelText("agents together at most") as HTMLInputElement;
      expect(field.placeholder).toBe("no ceiling");
      await fireEvent.input(field, { target: { value: row.field } });
      const rights = fake.called("room_rights").length;
      await fireEvent.click(within(rails).getByText("Save ceiling"));
      if (row.sent === undefined) {
        expect(within(rails).getByText(kCeilingError), row.field).toBeTruthy();
        expect(fake.called("set_agent_ceiling"), row.field).toHaveLength(0);
      } else {
        await waitFor(() => expect(field.value).toBe(""));
        expect(fake.called("room_rights").length).toBe(rights + 1);
        expect(fake.called("set_agent_ceiling")[0].args, row.field).toEqual([kRoom.id, row.sent]);
        expect(within(rails).queryByText(kCeilingError)).toBeNull();
      }
      cleanup();
    }
  });

  it("sets suspicious messages off and the files rule; a failure stays in its line", async () => {
    const { panel, fake } = await members_panel({ set_suspicious: () => null, set_agent_files: fails("only owners and admins set this") });
    const rails = region(panel, "Room guard rails");
    await fireEvent.click(within(rails).getByLabelText("turn suspicious messages off"));
    await waitFor(() => expect(fake.called("set_suspicious")).toHaveLength(1));
    expect(fake.called("set_suspicious")[0].args).toEqual([kRoom.id, false]);
    const files = within(rails).getByRole("combobox", { name: /files from agents/ }) as HTMLSelectElement;
    expect(files.value).toBe("own");
    await fireEvent.change(files, { target: { value: "never" } });
    expect(await within(rails).findByText("only owners and admins set this")).toBeTruthy();
    expect(fake.called("set_agent_files")[0].args).toEqual([kRoom.id, "never"]);
  });

  it("is not shown to a member, nor in a private chat", async () => {
    const rows: { name: string; over: Record<string, Handler> }[] = [
      { name: "member", over: { room_rights: () => ({ ...kOwner, role: "member" }) } },
      { name: "private chat", over: { rooms: () => [{ ...kRoom, private: true }] } },
    ];
    for (const row of rows) {
      const { panel } = await members_panel(row.over);
      expect(within(panel).queryByRole("region", { name: "Room guard rails" }), row.name).toBeNull();
      cleanup();
    }
  });
});

describe("the paused banner", () => {
  const kBanner = "The agents paused after 10 answers to each other.";

  it("shows from 10, goes after Let them go on, and stays with its room", async () => {
    let count = 9;
    const rows: { count: number; shown: boolean }[] = [
      { count: 9, shown: false },
      { count: 10, shown: true },
    ];
    for (const row of rows) {
      count = row.count;
      await room_window({ room_pause_count: () => count });
      expect(screen.queryByText(kBanner) !== null, String(row.count)).toBe(row.shown);
      cleanup();
    }
    count = 12;
    const fake = await room_window({
      rooms: () => [kRoom, kOtherRoom],
      room_pause_count: (room) => (room === kRoom.id ? count : 0),
      resume_room: () => {
        count = 0;
        return null;
      },
    });
    expect(screen.getByText(kBanner)).toBeTruthy();
    const messages = fake.called("messages").length;
    await fireEvent.click(screen.getByText("Let them go on"));
    await waitFor(() => expect(screen.queryByText(kBanner)).toBeNull());
    expect(fake.called("resume_room")[0].args).toEqual([kRoom.id]);
    expect(fake.called("messages").length).toBe(messages + 1);
    count = 10;
    fake.emit("changed");
    expect(await screen.findByText(kBanner)).toBeTruthy();
    await fireEvent.click(screen.getByRole("button", { name: "# Other" }));
    await waitFor(() => expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("# Other"));
    expect(screen.queryByText(kBanner)).toBeNull();
  });

  it("puts a failed resume into the window error", async () => {
    await room_window({ room_pause_count: () => 10, resume_room: fails("the room could not be resumed: x") });
    await fireEvent.click(screen.getByText("Let them go on"));
    expect(await screen.findByText("the room could not be resumed: x")).toBeTruthy();
    expect(screen.getByText("The agents paused after 10 answers to each other.")).toBeTruthy();
  });
});

describe("outside text in the agent screens", () => {
  it("shows an agent's name, a warning and a draft's why as text, making no element", async () => {
    const hostile: RoomAgentView = {
      ...kHelper,
      name: kHostile,
      warnings: [{ code: kHostile, reason: kHostile }],
    };
    const { panel } = await members_panel({
      room_agents: () => [hostile],
      drafts: () => [{ ...golden<DraftView>("DraftView.full"), room: kRoom.id, agentName: kHostile, why: `held: ${kHostile}` }],
    });
    await fireEvent.click(within(panel).getByRole("button", { name: `⚠ ${kHostile}` }));
    expect(within(panel).getAllByText(kHostile).length).toBeGreaterThanOrEqual(2);
    expect(screen.getByText(`held: ${kHostile}`)).toBeTruthy();
    expect(document.querySelector(`img[src="x"]`)).toBeNull();
  });
});
