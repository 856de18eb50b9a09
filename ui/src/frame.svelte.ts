// The main window's shared state: the room list, the open room and all that
// is loaded for it, the side panel, the dialogs and the per-room composer
// drafts. The pieces of the window read and change this one object; every
// reload replaces what it loads whole.
import { tick } from "svelte";
import { SvelteMap, SvelteSet } from "svelte/reactivity";

import type { FrontendApi } from "./bridge";
import { find_markdown_file, type MarkdownFileRef } from "./links";
import { is_relative_link, number_mentions } from "./markdown";
import { file_key, PhotoCache } from "./photos.svelte";
import type {
  DraftView,
  KeyChangeView,
  MemberView,
  MessageView,
  PendingAttachment,
  PendingAttachments,
  RoomAgentView,
  RoomRights,
  RoomSummary,
  SearchHit,
} from "./rows";
import { keep_unchanged } from "./same_rows";
import { Search } from "./search.svelte";
import { MdViewer } from "./viewer.svelte";

export type SidePanel = "members" | "devices" | "settings" | "agents";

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

// The picture shown in the photo viewer.
export interface PhotoFile {
  room: string;
  message: string;
  index: number;
  name: string;
}

export const kLinkNoticeMs = 4000;
export const kFoundMs = 2000;
export const kNoFileHere = "this link points to a file nolvane does not have here";

export function failure_text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// What is typed in one room: kept per room so that nothing typed crosses into another room.
export class ComposerDraft {
  text = $state("");
  mentions = new SvelteMap<number, string>();

  blank(): boolean {
    return this.text.trim() === "";
  }
}

export class Frame {
  readonly api: FrontendApi;

  rooms = $state.raw<RoomSummary[]>([]);
  openRoom = $state<string | null>(null);
  messages = $state.raw<MessageView[]>([]);
  members = $state.raw<MemberView[]>([]);
  membersLoaded = $state(false);
  roomAgents = $state.raw<RoomAgentView[]>([]);
  roomAgentsError = $state("");
  rights = $state.raw<RoomRights | null>(null);
  pauseCount = $state(0);
  notifyLevel = $state("all");
  notifyError = $state("");
  notifySetting = $state(false);
  pending = $state.raw<PendingAttachment[]>([]);
  keyChanges = $state.raw<KeyChangeView[]>([]);
  keyChangesError = $state("");
  drafts = $state.raw<DraftView[]>([]);
  draftsError = $state("");
  windowError = $state("");
  busy = $state(false);
  sidePanel = $state<SidePanel | null>(null);
  newRoomName = $state("");

  // Overlays and the search; Escape closes them in this order.
  photoViewer = $state.raw<PhotoFile | null>(null);
  readonly viewer: MdViewer;
  readonly search: Search;

  // files and photos
  readonly photos = new PhotoCache();
  readonly fileErrors = new SvelteMap<string, string>();
  private lastLoadedRoom: string | null = null;

  // link confirmation
  pendingLink = $state("");
  linkNotice = $state("");
  private linkNoticeTimer: ReturnType<typeof setTimeout> | null = null;
  private foundTimer: ReturnType<typeof setTimeout> | null = null;

  // key change notices
  keyChangeResult = $state("");
  accepting = $state<string | null>(null);
  readonly putOff = new SvelteSet<string>();

  // room view
  explanationOpen = $state(false);
  roomMenuOpen = $state(false);
  shownSuspicious = new SvelteSet<string>();
  removing = $state<string | null>(null);
  foundMessage = $state<string | null>(null);
  // raised after each own post; the timeline then goes to its end
  ownPosts = $state(0);

  // composer
  composerDrafts = new SvelteMap<string, ComposerDraft>();
  composerNote = $state("");
  attachmentError = $state("");
  picking = $state(false);
  // set by "Post again" so the composer can take the focus
  focusComposer = $state(0);

  // members panel
  memberMenu = $state<string | null>(null);
  roomAction = $state.raw<RoomAction | null>(null);
  roomActionError = $state("");
  roomActionRunning = $state(false);
  adding = $state(false);
  startingChat = $state(false);
  savingOwnName = $state(false);
  panelError = $state("");
  panelSuccess = $state("");
  ownNameError = $state("");
  addField = $state("");
  roomNameField = $state("");
  displayName = $state("");

  // rename and description editor
  renameOpen = $state(false);
  renameName = $state("");
  renameDescription = $state("");
  renameError = $state("");
  renameSaving = $state(false);

  // undefined: nothing sent yet
  private lastRoomInView: string | null | undefined = undefined;

  openSummary = $derived(this.rooms.find((r) => r.id === this.openRoom) ?? null);
  isPrivate = $derived(this.openSummary?.private === true);
  partnerGone = $derived(this.isPrivate && this.membersLoaded && !this.members.some((m) => !m.me));
  notConfirmed = $derived(this.openSummary !== null && !this.openSummary.confirmed);
  ownMember = $derived(this.members.find((m) => m.me) ?? null);
  roomInView = $derived(!this.searchActive && this.sidePanel !== "settings" ? this.openRoom : null);
  // the room can still be written in
  writable = $derived(
    this.openSummary !== null && !this.openSummary.deleted && !this.openSummary.left && !this.partnerGone,
  );

  openKeyChanges = $derived(
    this.openRoom === null
      ? []
      : this.keyChanges.filter((c) => c.rooms.some((r) => r.id === this.openRoom) && !this.putOff.has(c.newKey)),
  );

  constructor(api: FrontendApi) {
    this.api = api;
    this.viewer = new MdViewer(api);
    this.search = new Search(api, () => this.openRoom);
  }

  get searchActive(): boolean {
    return this.search.active;
  }

  set searchActive(on: boolean) {
    if (on) this.search.active = true;
    else this.search.end();
  }

  get mdViewer(): MarkdownFileRef | null {
    return this.viewer.current;
  }

  composer(room: string): ComposerDraft {
    let draft = this.composerDrafts.get(room);
    if (!draft) {
      draft = new ComposerDraft();
      this.composerDrafts.set(room, draft);
    }
    return draft;
  }

  // Tells the back end which room is in view whenever that changes; not waited for.
  sync_room_in_view(room: string | null): void {
    if (room === this.lastRoomInView) return;
    this.lastRoomInView = room;
    this.api.setRoomInView(room).catch((e: unknown) => (this.windowError = failure_text(e)));
  }

  async reload_messages(room: string): Promise<void> {
    const messages = await this.api.messages(room);
    // a late answer for a room no longer open is dropped before it touches the cache
    if (this.openRoom !== room) return;
    this.messages = room === this.lastLoadedRoom ? keep_unchanged(this.messages, messages) : messages;
    if (room !== this.lastLoadedRoom) {
      this.photos.clear();
      this.fileErrors.clear();
      this.lastLoadedRoom = room;
      return;
    }
    const withFiles = messages.filter((m) => m.files.length > 0);
    const prefixes = withFiles.map((m) => `${room}/${m.id}/`);
    this.photos.retain((key) => prefixes.some((prefix) => key.startsWith(prefix)));
    // a picture that failed is tried again at the next reload, without waiting to come into view
    const retry: [string, number][] = [];
    for (const m of messages)
      for (const f of m.files)
        if (f.kind === "photo" && this.fileErrors.has(file_key(room, m.id, f.index))) retry.push([m.id, f.index]);
    this.fileErrors.clear();
    for (const [message, index] of retry) void this.load_photo(room, message, index);
    const shown = this.photoViewer;
    if (shown !== null && !withFiles.some((m) => m.id === shown.message)) this.photoViewer = null;
  }

  // files and photos

  async load_photo(room: string, message: string, index: number): Promise<void> {
    const key = file_key(room, message, index);
    if (this.photos.has(key)) {
      this.photos.mark_used(key);
      return;
    }
    if (this.photos.loading.has(key)) return;
    this.photos.loading.add(key);
    try {
      this.photos.put(key, await this.api.photoData(room, message, index));
    } catch (e) {
      this.fileErrors.set(key, failure_text(e));
    } finally {
      this.photos.loading.delete(key);
    }
  }

  // "Get it" and "Get it from my other devices": the reload shows the file's new state.
  async get_file(message: string, index: number, from: "relay" | "devices"): Promise<void> {
    const room = this.openRoom;
    if (room === null) return;
    try {
      if (from === "relay") await this.api.fetchFile(room, message, index);
      else await this.api.askOtherDevices(room, message, index);
      await this.reload_messages(room);
    } catch (e) {
      this.fileErrors.set(file_key(room, message, index), failure_text(e));
    }
  }

  // A cancelled save dialog keeps an error shown in the timeline; the viewer's Save clears it either way.
  async save_file(room: string | null, message: string, index: number, inViewer = false): Promise<void> {
    if (room === null) return;
    const key = file_key(room, message, index);
    try {
      const answer = await this.api.saveFile(room, message, index);
      if (inViewer || answer !== "cancelled") this.fileErrors.delete(key);
    } catch (e) {
      this.fileErrors.set(key, failure_text(e));
    }
  }

  open_photo(file: PhotoFile): void {
    this.photoViewer = file;
    void this.load_photo(file.room, file.message, file.index);
  }

  open_markdown_file(file: MarkdownFileRef): void {
    void this.viewer.open(file);
  }

  // link confirmation

  follow_link(address: string | null): void {
    if (address === null || address === "") return;
    if (is_relative_link(address)) {
      const file = find_markdown_file(address, this.openRoom, this.messages);
      if (file !== null) this.open_markdown_file(file);
      else this.show_link_notice(kNoFileHere);
      return;
    }
    this.pendingLink = address;
  }

  show_link_notice(text: string): void {
    if (this.linkNoticeTimer !== null) clearTimeout(this.linkNoticeTimer);
    this.linkNotice = text;
    this.linkNoticeTimer = setTimeout(() => {
      this.linkNoticeTimer = null;
      this.linkNotice = "";
    }, kLinkNoticeMs);
  }

  // The address goes to the back end exactly as clicked; it checks the scheme again.
  async open_pending_link(): Promise<void> {
    const url = this.pendingLink;
    this.pendingLink = "";
    if (url === "") return;
    try {
      await this.api.openLink(url);
      this.windowError = "";
    } catch (e) {
      this.windowError = failure_text(e);
    }
  }

  // search

  async open_search_hit(hit: SearchHit, find: (id: string) => HTMLElement | null): Promise<void> {
    await this.open_room(hit.room);
    // the timeline renders down to the found message before it is looked for
    this.foundMessage = hit.message;
    if (this.foundTimer !== null) clearTimeout(this.foundTimer);
    this.foundTimer = setTimeout(() => {
      this.foundTimer = null;
      this.foundMessage = null;
    }, kFoundMs);
    await tick();
    const card = find(`message-${hit.message}`);
    if (card === null) {
      this.foundMessage = null;
      return;
    }
    card.scrollIntoView?.({ block: "center" });
  }

  // key change notices

  async accept_key_change(newKey: string): Promise<void> {
    const room = this.openRoom;
    if (room === null) return;
    this.accepting = newKey;
    this.keyChangesError = "";
    this.keyChangeResult = "";
    try {
      this.keyChangeResult = await this.api.acceptKeyChange(newKey);
      try {
        await this.reload_messages(room);
        if (this.sidePanel === "members") await this.load_members(room);
      } catch (e) {
        this.windowError = failure_text(e);
      }
      await this.load_key_changes();
    } catch (e) {
      this.keyChangesError = failure_text(e);
    } finally {
      // a second acceptance moves the mark; whichever ends first clears it
      this.accepting = null;
    }
  }

  put_off_key_change(newKey: string): void {
    this.putOff.add(newKey);
  }

  async load_pending(room: string): Promise<void> {
    this.pending = await this.api.pendingAttachments(room);
  }

  async load_key_changes(): Promise<void> {
    try {
      this.keyChanges = await this.api.keyChanges();
      this.keyChangesError = "";
    } catch (e) {
      this.keyChangesError = failure_text(e);
    }
  }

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

  // The steps after the messages, shared by reload_all and open_room.
  private async load_room_rest(room: string, withDrafts: boolean): Promise<void> {
    await this.reload_messages(room);
    if (withDrafts) await this.load_drafts();
    await this.load_pending(room);
    await this.load_key_changes();
    await this.load_room_rights(room);
    await this.load_pause_count(room);
    await this.load_notify_level(room);
    await this.load_members(room);
    if (this.sidePanel === "members") await this.load_own_names(room);
  }

  async reload_all(): Promise<void> {
    try {
      const rooms = await this.api.rooms();
      this.rooms = rooms;
      if (this.openRoom !== null && !rooms.some((r) => r.id === this.openRoom)) this.openRoom = null;
      if (this.openRoom === null && rooms.length > 0) this.openRoom = rooms[0].id;
      const room = this.openRoom;
      if (room !== null) {
        await this.load_room_rest(room, false);
      } else {
        this.messages = [];
        this.members = [];
        this.keyChanges = [];
        this.membersLoaded = false;
        this.rights = null;
        this.notifyLevel = "all";
        this.notifyError = "";
        if (this.sidePanel === "members") this.sidePanel = null;
      }
      this.windowError = "";
    } catch (e) {
      this.windowError = failure_text(e);
    }
  }

  async open_room(room: string): Promise<void> {
    this.search.end();
    this.openRoom = room;
    this.putOff.clear();
    this.explanationOpen = false;
    this.memberMenu = null;
    this.roomMenuOpen = false;
    this.roomAction = null;
    this.roomActionError = "";
    this.close_rename();
    this.composerNote = "";
    try {
      await this.load_room_rest(room, true);
      this.windowError = "";
    } catch (e) {
      this.windowError = failure_text(e);
    }
  }

  async create_room(): Promise<void> {
    const name = this.newRoomName.trim();
    if (name === "") return;
    this.busy = true;
    try {
      const id = await this.api.createRoom(name);
      this.newRoomName = "";
      this.openRoom = id;
      await this.reload_all();
      this.windowError = "";
    } catch (e) {
      this.windowError = failure_text(e);
    } finally {
      this.busy = false;
    }
  }

  on_changed(): void {
    void this.reload_all();
    void this.load_drafts();
  }

  on_attachments(payload: PendingAttachments): void {
    if (payload.room === this.openRoom) this.pending = payload.pending;
  }

  // Escape: the top overlay first, then the search; panels and dialogs stay.
  on_escape(): void {
    if (this.photoViewer !== null) this.photoViewer = null;
    else if (this.viewer.current !== null) this.viewer.close();
    else if (this.search.active) this.search.end();
  }

  // room view

  async sync_now(): Promise<void> {
    this.busy = true;
    try {
      await this.api.sync();
      await this.reload_all();
      this.windowError = "";
    } catch (e) {
      this.windowError = failure_text(e);
    } finally {
      this.busy = false;
    }
  }

  async choose_level(level: string): Promise<void> {
    const room = this.openRoom;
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

  async forget_post(id: string): Promise<void> {
    const room = this.openRoom;
    if (room === null) return;
    this.removing = id;
    try {
      await this.api.forgetFailedPost(room, id);
      await this.reload_messages(room);
      this.windowError = "";
    } catch (e) {
      this.windowError = failure_text(e);
    } finally {
      this.removing = null;
    }
  }

  async post_again(message: MessageView): Promise<void> {
    const room = this.openRoom;
    if (room === null) return;
    const draft = this.composer(room);
    if (!draft.blank() || this.pending.length > 0) {
      this.windowError = "the composer is not empty; post or clear it first";
      return;
    }
    draft.text = message.text;
    draft.mentions.clear();
    this.composerNote = message.files.length > 0 ? "attach the files again" : "";
    await this.forget_post(message.id);
    this.focusComposer += 1;
  }

  // composer

  blocking(): PendingAttachment | null {
    return this.pending.find((p) => p.warning !== undefined && p.warning !== "") ?? null;
  }

  private async attachment_step(call: (room: string) => Promise<PendingAttachment[]>): Promise<void> {
    const room = this.openRoom;
    if (room === null) return;
    try {
      this.pending = await call(room);
      this.attachmentError = "";
    } catch (e) {
      this.attachmentError = failure_text(e);
    }
  }

  async attach(): Promise<void> {
    if (this.openRoom === null) return;
    this.picking = true;
    try {
      await this.attachment_step((room) => this.api.pickAttachments(room));
    } finally {
      this.picking = false;
    }
  }

  remove_attachment(id: string): Promise<void> {
    return this.attachment_step((room) => this.api.removeAttachment(room, id));
  }

  confirm_as_file(id: string): Promise<void> {
    return this.attachment_step((room) => this.api.confirmAttachmentAsFile(room, id));
  }

  // Sends the open room's draft with its pending files; true when it went.
  async send_message(): Promise<boolean> {
    const room = this.openRoom;
    if (room === null || this.blocking() !== null) return false;
    const draft = this.composer(room);
    if (draft.blank() && this.pending.length === 0) return false;
    this.busy = true;
    try {
      const { text, mentions } = number_mentions(draft.text, draft.mentions);
      await this.api.sendWithAttachments(room, text, mentions);
      draft.text = "";
      draft.mentions.clear();
      this.composerNote = "";
      await this.reload_messages(room);
      this.ownPosts += 1;
      await this.load_pending(room);
      this.windowError = "";
      return true;
    } catch (e) {
      this.windowError = failure_text(e);
      return false;
    } finally {
      this.busy = false;
    }
  }

  // members panel

  async open_members(): Promise<void> {
    const room = this.openRoom;
    if (room === null) return;
    this.sidePanel = "members";
    this.memberMenu = null;
    this.panelSuccess = "";
    await this.load_key_changes();
    try {
      await this.load_members(room);
      this.panelError = "";
    } catch (e) {
      this.panelError = failure_text(e);
    }
    try {
      await this.load_room_rights(room);
    } catch (e) {
      this.panelError = failure_text(e);
    }
    try {
      await this.load_own_names(room);
      this.ownNameError = "";
    } catch (e) {
      this.ownNameError = failure_text(e);
    }
  }

  close_members(): void {
    this.sidePanel = null;
    this.addField = "";
    this.panelError = "";
    this.ownNameError = "";
    this.panelSuccess = "";
    this.roomNameField = "";
    this.memberMenu = null;
  }

  toggle_member_menu(handle: string): void {
    this.memberMenu = this.memberMenu === handle ? null : handle;
    this.roomMenuOpen = false;
  }

  toggle_room_menu(): void {
    this.roomMenuOpen = !this.roomMenuOpen;
    this.memberMenu = null;
  }

  async message_privately(member: MemberView): Promise<void> {
    const room = this.openRoom;
    if (room === null || member.handle === undefined) return;
    this.panelSuccess = "";
    this.panelError = "";
    this.startingChat = true;
    try {
      const chat = await this.api.startPrivateChat(room, member.handle);
      await this.reload_all();
      await this.open_room(chat);
      this.windowError = "";
    } catch (e) {
      this.panelError = failure_text(e);
    } finally {
      this.startingChat = false;
    }
  }

  async add_person(): Promise<void> {
    const room = this.openRoom;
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

  async save_own_name(): Promise<void> {
    const room = this.openRoom;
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

  use_my_name(): Promise<void> {
    this.roomNameField = "";
    return this.save_own_name();
  }

  start_action(action: RoomAction): void {
    this.roomAction = action;
    this.roomActionError = "";
    this.memberMenu = null;
    this.roomMenuOpen = false;
  }

  async confirm_action(): Promise<void> {
    const action = this.roomAction;
    const room = this.openRoom;
    if (action === null || room === null) return;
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
      return;
    }
    this.roomAction = null;
    this.roomActionRunning = false;
    // the dialog is gone: a failing reload after the action goes to the window
    try {
      await this.reload_all();
      await this.load_room_rights(room);
      if (this.sidePanel === "members") await this.load_members(room);
      this.windowError = "";
    } catch (e) {
      this.windowError = failure_text(e);
    }
  }

  cancel_action(): void {
    this.roomAction = null;
  }

  // rename and description editor

  open_rename(): void {
    const summary = this.openSummary;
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

  async save_rename(): Promise<void> {
    const room = this.openRoom;
    const name = this.renameName.trim();
    if (room === null || name === "") {
      this.renameError = "the room's name is empty";
      return;
    }
    const summary = this.openSummary;
    this.renameSaving = true;
    this.renameError = "";
    try {
      if (name !== (summary?.name ?? "")) await this.api.renameRoom(room, name);
      if (this.renameDescription.trim() !== (summary?.description ?? "").trim())
        await this.api.setRoomDescription(room, this.renameDescription);
      await this.reload_all();
      this.close_rename();
      this.windowError = "";
    } catch (e) {
      this.renameError = failure_text(e);
    } finally {
      this.renameSaving = false;
    }
  }
}
