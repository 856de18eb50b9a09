// What the room's header offers: its rights, the pause count, the
// notification level, the room menu and the member menus, the confirmation
// dialog of a room action, and the rename and description editor.
import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { MemberView, RoomRights, RoomSummary } from "./rows";

export type RoomActionKind =
  | "makeAdmin"
  | "unmakeAdmin"
  | "passOwnership"
  | "removeMember"
  | "leaveRoom"
  | "deleteRoom";

export interface RoomAction {
  kind: RoomActionKind;
  member?: MemberView;
}

export class RoomActions {
  rights = $state.raw<RoomRights | null>(null);
  pauseCount = $state(0);
  notifyLevel = $state("all");
  notifyError = $state("");
  notifySetting = $state(false);

  roomMenuOpen = $state(false);
  memberMenu = $state<string | null>(null);
  roomAction = $state.raw<RoomAction | null>(null);
  roomActionError = $state("");
  roomActionRunning = $state(false);

  renameOpen = $state(false);
  renameName = $state("");
  renameDescription = $state("");
  renameError = $state("");
  renameSaving = $state(false);

  constructor(private readonly api: FrontendApi) {}

  async load_room_rights(room: string): Promise<void> {
    this.rights = await this.api.roomRights(room);
  }

  async load_pause_count(room: string): Promise<void> {
    try {
      this.pauseCount = await this.api.roomPauseCount(room);
    } catch {
      this.pauseCount = 0;
    }
  }

  async load_notify_level(room: string): Promise<void> {
    try {
      this.notifyLevel = await this.api.notifyLevel(room);
      this.notifyError = "";
    } catch (e) {
      this.notifyError = failure_text(e);
    }
  }

  // No room open: no rights and the stock level.
  clear(): void {
    this.rights = null;
    this.notifyLevel = "all";
    this.notifyError = "";
  }

  // Another room opens: menus, dialog and editor close.
  reset(): void {
    // the paused banner is the open room's only
    this.pauseCount = 0;
    this.memberMenu = null;
    this.roomMenuOpen = false;
    this.roomAction = null;
    this.roomActionError = "";
    this.close_rename();
  }

  async choose_level(room: string | null, level: string): Promise<void> {
    if (room === null || level === this.notifyLevel) return;
    this.notifySetting = true;
    this.notifyError = "";
    try {
      await this.api.setNotifyLevel(room, level);
      this.notifyLevel = level;
    } catch (e) {
      this.notifyError = failure_text(e);
    } finally {
      this.notifySetting = false;
    }
  }

  toggle_member_menu(handle: string): void {
    this.memberMenu = this.memberMenu === handle ? null : handle;
    this.roomMenuOpen = false;
  }

  toggle_room_menu(): void {
    this.roomMenuOpen = !this.roomMenuOpen;
    this.memberMenu = null;
  }

  start_action(action: RoomAction): void {
    this.roomAction = action;
    this.roomActionError = "";
    this.memberMenu = null;
    this.roomMenuOpen = false;
  }

  cancel_action(): void {
    this.roomAction = null;
  }

  // Runs the confirmed action; true when it went through and the dialog closed.
  async run_action(room: string): Promise<boolean> {
    const action = this.roomAction;
    if (action === null) return false;
    this.roomActionRunning = true;
    this.roomActionError = "";
    const member = action.member?.handle ?? "";
    try {
      switch (action.kind) {
        case "makeAdmin":
          await this.api.makeAdmin(room, member);
          break;
        case "unmakeAdmin":
          await this.api.unmakeAdmin(room, member);
          break;
        case "passOwnership":
          await this.api.passOwnership(room, member);
          break;
        case "removeMember":
          await this.api.removeMember(room, member);
          break;
        case "leaveRoom":
          await this.api.leaveRoom(room);
          break;
        case "deleteRoom":
          await this.api.deleteRoom(room);
          break;
      }
    } catch (e) {
      this.roomActionError = failure_text(e);
      this.roomActionRunning = false;
      return false;
    }
    this.roomAction = null;
    this.roomActionRunning = false;
    return true;
  }

  open_rename(summary: RoomSummary | null): void {
    const name = summary?.name ?? "";
    this.renameName = name.startsWith("Unnamed room (") ? "" : name;
    this.renameDescription = summary?.description ?? "";
    this.renameError = "";
    this.roomMenuOpen = false;
    this.renameOpen = true;
  }

  close_rename(): void {
    this.renameOpen = false;
    this.renameName = "";
    this.renameDescription = "";
    this.renameError = "";
  }

  // Sends what changed; the reload runs before the editor closes, and any failure stays in the editor.
  // True when the editor closed.
  async save_rename(room: string | null, summary: RoomSummary | null, reload: () => Promise<void>): Promise<boolean> {
    const name = this.renameName.trim();
    if (room === null || name === "") {
      this.renameError = "the room's name is empty";
      return false;
    }
    this.renameSaving = true;
    this.renameError = "";
    try {
      if (name !== (summary?.name ?? "")) await this.api.renameRoom(room, name);
      if (this.renameDescription.trim() !== (summary?.description ?? "").trim())
        await this.api.setRoomDescription(room, this.renameDescription);
      await reload();
      this.close_rename();
      return true;
    } catch (e) {
      this.renameError = failure_text(e);
      return false;
    } finally {
      this.renameSaving = false;
    }
  }
}
