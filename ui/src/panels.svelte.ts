// The side panel and what the panels load and edit: the room's members and
// agents, one's own name in the room, adding a person, and the agents' drafts.
import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { DraftView, MemberView, RoomAgentView } from "./rows";

export type SidePanel = "members" | "devices" | "settings" | "agents";

export class Panels {
  sidePanel = $state<SidePanel | null>(null);
  members = $state.raw<MemberView[]>([]);
  membersLoaded = $state(false);
  roomAgents = $state.raw<RoomAgentView[]>([]);
  roomAgentsError = $state("");
  adding = $state(false);
  startingChat = $state(false);
  savingOwnName = $state(false);
  panelError = $state("");
  panelSuccess = $state("");
  ownNameError = $state("");
  addField = $state("");
  roomNameField = $state("");
  displayName = $state("");
  drafts = $state.raw<DraftView[]>([]);
  draftsError = $state("");

  ownMember = $derived(this.members.find((m) => m.me) ?? null);

  constructor(private readonly api: FrontendApi) {}

  async load_room_agents(room: string): Promise<void> {
    try {
      this.roomAgents = await this.api.roomAgents(room);
      this.roomAgentsError = "";
    } catch (e) {
      this.roomAgents = [];
      this.roomAgentsError = failure_text(e);
    }
  }

  async load_members(room: string): Promise<void> {
    this.membersLoaded = false;
    this.members = await this.api.members(room);
    this.membersLoaded = true;
    await this.load_room_agents(room);
  }

  async load_own_names(room: string): Promise<void> {
    const names = await this.api.ownNames(room);
    this.displayName = names.displayName ?? "";
    this.roomNameField = names.roomName ?? "";
  }

  async load_drafts(): Promise<void> {
    try {
      this.drafts = await this.api.drafts();
      this.draftsError = "";
    } catch (e) {
      this.draftsError = failure_text(e);
    }
  }

  // No room open: nothing to list, and the members panel closes.
  clear(): void {
    this.members = [];
    this.membersLoaded = false;
    if (this.sidePanel === "members") this.sidePanel = null;
  }

  close_members(): void {
    this.sidePanel = null;
    this.addField = "";
    this.panelError = "";
    this.ownNameError = "";
    this.panelSuccess = "";
    this.roomNameField = "";
  }

  async add_person(room: string | null): Promise<void> {
    const name = this.addField.trim();
    if (room === null || name === "") return;
    this.adding = true;
    this.panelSuccess = "";
    try {
      const n = await this.api.addPerson(room, name);
      this.addField = "";
      await this.load_members(room);
      this.panelError = "";
      this.panelSuccess = n === 1 ? "Added 1 device" : `Added ${n} devices`;
    } catch (e) {
      this.panelError = failure_text(e);
    } finally {
      this.adding = false;
    }
  }

  async save_own_name(room: string | null): Promise<void> {
    if (room === null) return;
    this.savingOwnName = true;
    this.ownNameError = "";
    try {
      const name = this.roomNameField.trim();
      await this.api.setRoomDisplayName(room, name === "" ? null : name);
      await this.load_own_names(room);
    } catch (e) {
      this.ownNameError = failure_text(e);
    } finally {
      this.savingOwnName = false;
    }
  }

  use_my_name(room: string | null): Promise<void> {
    this.roomNameField = "";
    return this.save_own_name(room);
  }
}
