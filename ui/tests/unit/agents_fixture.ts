// The main window over a fake back end with one room and the agents of the
// golden rows, for the agent screens' tests.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { expect } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type {
  AgentSummary,
  DraftView,
  MemberView,
  MessageView,
  RoomAgentView,
  RoomRights,
  RoomSummary,
} from "../../src/rows";
import { FakeApi, type Handler } from "./fake_api";
import { golden } from "./golden";

export const kRoom: RoomSummary = golden<RoomSummary>("RoomSummary");
export const kOtherRoom: RoomSummary = { ...kRoom, id: "b0b0b0b0b0b0b0b0", name: "Other" };
export const kOwner: RoomRights = { ...golden<RoomRights>("RoomRights.full"), agentCeiling: null };
export const kMe: MemberView = {
  ...golden<MemberView>("MemberView.full"),
  name: "Ann Lee",
  handle: "ann.204",
  me: true,
  agentsOff: false,
};
export const kBo: MemberView = { ...golden<MemberView>("MemberView.full"), name: "Bo Lind", handle: "bo.311" };
// the person's own agent in the room, and a second one
// the full row's run notes are the room view's own rows
const { runFailed: _failed, stillAnsweringAt: _since, ...kHelperRow } = golden<RoomAgentView>("RoomAgentView.full");
export const kHelper: RoomAgentView = kHelperRow;
export const kScout: RoomAgentView = { ...kHelper, id: "5c0075c0075c", name: "Scout", warnings: [] };
export const kMine: AgentSummary = { ...golden<AgentSummary>("AgentSummary"), runnable: true };
export const kMessage: MessageView = { ...golden<MessageView>("MessageView"), id: "m1", author: "Bo Lind" };
export const kDraft: DraftView = { ...golden<DraftView>("DraftView.full"), room: kRoom.id };

export function room_handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    rooms: () => [kRoom],
    messages: () => [kMessage],
    pending_attachments: () => [],
    key_changes: () => [],
    room_rights: () => kOwner,
    room_pause_count: () => 0,
    notify_level: () => "all",
    members: () => [kMe, kBo],
    room_agents: () => [kHelper],
    drafts: () => [],
    own_names: () => ({ displayName: "Ann Lee" }),
    agents: () => [kMine],
    set_room_in_view: () => null,
    ...over,
  };
}

// The window after its start, the room open.
export async function room_window(over: Record<string, Handler> = {}): Promise<FakeApi> {
  const fake = new FakeApi(room_handlers(over));
  render(MainWindow, { api: fake.api, error: "", connection: "" });
  await waitFor(() => expect(fake.names()).toContain("room_agents"));
  await waitFor(() => expect(fake.names()).toContain("notify_level"));
  return fake;
}

// The members panel, opened once the start is done.
export async function members_panel(over: Record<string, Handler> = {}): Promise<{ fake: FakeApi; panel: HTMLElement }> {
  const fake = await room_window(over);
  await fireEvent.click(screen.getByRole("button", { name: "Members" }));
  await waitFor(() => expect(fake.names()).toContain("agents"));
  const panel = screen.getByRole("complementary", { name: "Members" });
  return { fake, panel };
}

export function region(inside: HTMLElement, name: string): HTMLElement {
  return within(inside).getByRole("region", { name });
}

export const kHostile = "<img src=x onerror=alert(1)>";
