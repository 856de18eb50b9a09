// The main window's state: one small module per concern (the room list, the
// open room's timeline, the composer, the panels, the room's actions, the
// banners), and here the steps that cross them: loading a room, opening one,
// posting, and what follows an action. Every reload replaces what it loads whole.
import { tick } from "svelte";

import { SetupDialog } from "./agent_setup.svelte";
import { AgentsPanel } from "./agents_panel.svelte";
import { AnswerRequests } from "./answers.svelte";

import { BackupState, StorageState } from "./backup.svelte";
import { Banners, failure_text, kLentRefusal, kLentRetries, kLentRetryMs, kNoFileHere } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import { ComposerState, type HeldPost } from "./composer.svelte";
import { DevicesState } from "./devices.svelte";
import { find_markdown_file, linked_file_name, type MarkdownFileRef } from "./links";
import { is_relative_link, number_mentions } from "./markdown";
import { after_paint } from "./paint";
import { Panels } from "./panels.svelte";
import { RoomActions } from "./room_actions.svelte";
import { RoomList } from "./room_list.svelte";
import { type FilesRule, RoomAgents } from "./room_agents.svelte";
import type { AgentSummary, KeyChangeView, MemberView, MessageView, PendingAttachments, SearchHit } from "./rows";
import { Search } from "./search.svelte";
import { SettingsState } from "./settings.svelte";
import { TimelineWindow } from "./timeline.svelte";
import { MdViewer } from "./viewer.svelte";

// A message taken from the field at Enter and handed to the back end at
// once; the page takes the answers in the order of the Enters.
interface Outgoing {
  held: HeldPost;
  text: string;
  mentions: string[];
  // the pending files attached at its Enter
  files: string[];
  // a plain text, drawn as its card once the back end has it
  plain: boolean;
  // the posts made one behind another while the room's earlier ones were on their way
  chain: string;
  // the reloads started and the messages shown at its Enter
  reloads: number;
  before: Set<string>;
  // null when the back end took it, else why not: the failure's text, or the attached files it refused
  answer: Promise<string | PendingAttachments | null>;
  settle: (went: boolean) => void;
}

// A chain's name, new for each run of posts: the back end keeps the refused
// ones a while, so a reloaded page must not meet its own earlier names.
function new_chain(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export class Frame {
  readonly api: FrontendApi;
  readonly roomList: RoomList;
  readonly timeline: TimelineWindow;
  readonly compose: ComposerState;
  readonly panels: Panels;
  readonly actions: RoomActions;
  readonly banners: Banners;
  readonly devices: DevicesState;
  readonly settings: SettingsState;
  readonly backup: BackupState;
  readonly storage: StorageState;
  // Overlays and the search; Escape closes them in this order.
  readonly viewer: MdViewer;
  readonly search: Search;
  // agents: those of the open room, asking them, the person's own, one's setup
  readonly agentsHere: RoomAgents;
  readonly answers: AnswerRequests;
  readonly myAgents: AgentsPanel;
  readonly setup: SetupDialog;

  busy = $state(false);
  // per room, the messages on their way in the order of their Enters; the first is sent
  private readonly outgoing = new Map<string, Outgoing[]>();
  private startedDrafts = false;
  private reloadsAll = 0;
  private hits = 0;
  private settingsOpening = 0;

  // undefined: nothing sent yet
  private lastRoomInView: string | null | undefined = undefined;

  // Plain getters over the modules' state: the readers track what they read.
  get partnerGone(): boolean {
    return this.roomList.isPrivate && this.panels.membersLoaded && !this.panels.members.some((m) => !m.me);
  }

  get roomInView(): string | null {
    return !this.searchActive && this.panels.sidePanel !== "settings" ? this.roomList.openRoom : null;
  }

  // the room can still be written in
  get writable(): boolean {
    const summary = this.roomList.openSummary;
    return summary !== null && !summary.deleted && !summary.left && !this.partnerGone;
  }

  get openKeyChanges(): KeyChangeView[] {
    return this.banners.key_changes_of(this.roomList.openRoom);
  }

  constructor(api: FrontendApi) {
    this.api = api;
    const open_room = () => this.roomList.openRoom;
    this.roomList = new RoomList(api);
    this.timeline = new TimelineWindow(api, open_room);
    this.compose = new ComposerState(api, open_room);
    this.panels = new Panels(api);
    this.actions = new RoomActions(api);
    this.banners = new Banners(api);
    this.viewer = new MdViewer(api);
    this.search = new Search(api, open_room);
    this.devices = new DevicesState(api, () => this.load_device_status());
    this.settings = new SettingsState(api);
    this.backup = new BackupState(api);
    this.storage = new StorageState(api);
    this.agentsHere = new RoomAgents(api);
    this.myAgents = new AgentsPanel(api);
    this.setup = new SetupDialog(
      api,
      () => this.myAgents.reload_agents(),
      (text) => (this.myAgents.error = text),
    );
    this.answers = new AnswerRequests(api, {
      room: () => this.roomList.openRoom,
      roomAgents: () => this.panels.roomAgents,
      myAgents: () => this.myAgents.agents,
      drafts: () => this.panels.drafts,
      load_drafts: () => this.panels.load_drafts(),
      reload_messages: () => this.reload_messages(),
    });
  }

  async reload_messages(): Promise<void> {
    const room = this.roomList.openRoom;
    if (room !== null) await this.timeline.reload(room);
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

  // Tells the back end which room is in view whenever that changes; not waited for.
  sync_room_in_view(room: string | null): void {
    if (room === this.lastRoomInView) return;
    this.lastRoomInView = room;
    this.api.setRoomInView(room).catch((e: unknown) => (this.banners.windowError = failure_text(e)));
  }

  open_markdown_file(file: MarkdownFileRef): void {
    void this.viewer.open(file);
  }

  // link confirmation

  follow_link(address: string | null): void {
    if (address === null || address === "") return;
    if (is_relative_link(address)) {
      void this.follow_file_link(address);
      return;
    }
    this.banners.pendingLink = address;
  }

  // While the rows held do not reach the room's start, the file is looked up
  // by its name in the back end, by the same rule, rather than by reading the
  // room: a name that repeats may name a file older than those held.
  private async follow_file_link(address: string): Promise<void> {
    const room = this.roomList.openRoom;
    let file: MarkdownFileRef | null;
    if (room === null || this.timeline.holds_whole_room()) {
      file = find_markdown_file(address, room, this.timeline.messages);
    } else {
      try {
        file = await this.api.findMdFile(room, linked_file_name(address));
      } catch (e) {
        // a busy or failing store is no answer about the file
        if (this.roomList.openRoom === room) this.banners.show_link_notice(failure_text(e));
        return;
      }
      if (this.roomList.openRoom !== room) return;
    }
    if (file !== null) this.open_markdown_file(file);
    else this.banners.show_link_notice(kNoFileHere);
  }

  // The address goes to the back end exactly as clicked; it checks the scheme again.
  async open_pending_link(): Promise<void> {
    const url = this.banners.pendingLink;
    this.banners.pendingLink = "";
    if (url === "") return;
    try {
      await this.api.openLink(url);
      this.banners.windowError = "";
    } catch (e) {
      this.banners.windowError = failure_text(e);
    }
  }

  // The room is drawn once, at the hit: the search stays up while the hit's
  // pages are read, and when the room's view is drawn anew as the search
  // closes, the rows past the pages around the hit (the newest among them)
  // are drawn once the hit's card has been painted. The room shown already
  // is not read again (its changes keep it current); another room's panels
  // load after the card.
  async open_search_hit(hit: SearchHit, find: (id: string) => HTMLElement | null): Promise<void> {
    const room = hit.room;
    const run = ++this.hits;
    const shown = this.roomList.openRoom === room && this.timeline.shows(room);
    const drawnAnew = this.search.active;
    let messages: Promise<void> | null = null;
    if (!shown) {
      this.select_room(room);
      messages = this.timeline.reload(room);
      await messages.catch(() => {});
    }
    try {
      let held = false;
      try {
        await this.timeline.reach_back(room, hit.at);
        if (run !== this.hits) return;
        held = this.timeline.messages.some((m) => m.id === hit.message);
        if (held && drawnAnew) this.timeline.hold_below(hit.at);
      } finally {
        // not read back to the hit, or its message is gone: the room shows at
        // its end, set before the view is drawn anew so that it opens there
        if (!held && run === this.hits) {
          this.timeline.reached_back();
          this.timeline.set_at_end(true);
        }
        this.search.end();
      }
      if (!held) return;
      this.timeline.mark_found(hit.message);
      // the timeline holds and renders the found message before it is looked for
      await tick();
      const card = find(`message-${hit.message}`);
      if (card === null) this.timeline.foundMessage = null;
      else card.scrollIntoView?.({ block: "center" });
    } finally {
      if (run === this.hits) this.timeline.reached_back();
      // a later click's hold is its own to let go
      void after_paint().then(() => run === this.hits && this.timeline.draw_all());
      if (messages !== null) await this.load_room(room, messages);
    }
  }

  async accept_key_change(newKey: string): Promise<void> {
    const room = this.roomList.openRoom;
    if (room === null) return;
    const banners = this.banners;
    banners.accepting = newKey;
    banners.keyChangesError = "";
    banners.keyChangeResult = "";
    try {
      banners.keyChangeResult = await this.api.acceptKeyChange(newKey);
      try {
        await this.timeline.reload(room);
        if (this.panels.sidePanel === "members") await this.panels.load_members(room);
      } catch (e) {
        banners.windowError = failure_text(e);
      }
      await banners.load_key_changes();
    } catch (e) {
      banners.keyChangesError = failure_text(e);
    } finally {
      // a second acceptance moves the mark; whichever ends first clears it
      banners.accepting = null;
    }
  }

  // The steps after the messages, shared by reload_all and open_room; `messages`:
  // the room's reload when one is on its way already.
  private async load_room_rest(room: string, withDrafts: boolean, messages?: Promise<void>): Promise<void> {
    await (messages ?? this.timeline.reload(room));
    if (withDrafts) await this.panels.load_drafts();
    await this.compose.load_pending(room);
    await this.banners.load_key_changes();
    await this.actions.load_room_rights(room);
    await this.actions.load_pause_count(room);
    await this.actions.load_notify_level(room);
    await this.panels.load_members(room);
    if (this.panels.sidePanel === "members") await this.panels.load_own_names(room);
  }

  async reload_all(): Promise<void> {
    const run = ++this.reloadsAll;
    if (!(await this.load_all())) void this.reload_when_returned(run);
  }

  // A reload refused while the device is lent to a short job (as right after
  // a reconnect, when the `changed` of the pass that delivered is read) need
  // not be followed by another `changed`: it runs again once a second until
  // it gets through, a later one starts, or a minute has passed. Whoever
  // waited for the first try is not held up.
  private async reload_when_returned(run: number): Promise<void> {
    for (let tries = 1; tries < kLentRetries; ++tries) {
      await new Promise((done) => setTimeout(done, kLentRetryMs));
      if (run !== this.reloadsAll || (await this.load_all())) return;
    }
  }

  // One pass of reload_all; false when it was refused while the device is lent.
  private async load_all(): Promise<boolean> {
    try {
      // A reload of the messages that starts while the room list is read (a
      // send's) reads all this one would: it is not asked for twice.
      const mark = this.timeline.reloads_started();
      const room = await this.roomList.load();
      // waiting drafts show from the start, not only after a change
      const withDrafts = !this.startedDrafts;
      this.startedDrafts = true;
      if (room !== null) {
        await this.load_room_rest(room, withDrafts, this.timeline.reload_after(room, mark));
      } else {
        this.timeline.messages = [];
        this.banners.keyChanges = [];
        this.panels.clear();
        this.actions.clear();
        if (withDrafts) await this.panels.load_drafts();
      }
      this.banners.windowError = "";
      return true;
    } catch (e) {
      this.banners.windowError = failure_text(e);
      return !kLentRefusal.test(this.banners.windowError);
    }
  }

  async open_room(room: string): Promise<void> {
    this.search.end();
    this.select_room(room);
    await this.load_room(room, this.timeline.reload(room));
  }

  // The room becomes the open one, with nothing of the last one's kept.
  private select_room(room: string): void {
    this.roomList.openRoom = room;
    this.banners.putOff.clear();
    this.banners.explanationOpen = false;
    this.actions.reset();
    this.agentsHere.reset();
    this.answers.on_room_opened();
    this.compose.note = "";
  }

  // The open room's messages (on their way) and the rest of what it shows.
  private async load_room(room: string, messages: Promise<void>): Promise<void> {
    try {
      await this.load_room_rest(room, true, messages);
      this.banners.windowError = "";
    } catch (e) {
      this.banners.windowError = failure_text(e);
    }
  }

  async create_room(): Promise<void> {
    if (this.roomList.newRoomName.trim() === "") return;
    this.busy = true;
    try {
      await this.roomList.create();
      await this.reload_all();
      this.banners.windowError = "";
    } catch (e) {
      this.banners.windowError = failure_text(e);
    } finally {
      this.busy = false;
    }
  }

  on_changed(): void {
    void this.reload_all();
    void this.panels.load_drafts();
    if (this.panels.sidePanel === "settings") this.backup.reload().catch(() => {});
  }

  // A recovery key waiting for "I wrote it down" keeps the other panels shut.
  get panelsLocked(): boolean {
    return this.backup.keyWaits;
  }

  // devices panel

  async open_devices(): Promise<void> {
    if (this.panelsLocked) return;
    this.leave_side_panel();
    this.panels.sidePanel = "devices";
    await this.devices.load();
    await this.load_device_status();
  }

  // The backup status the devices panel reads, after the list it depends on.
  private async load_device_status(): Promise<void> {
    try {
      this.backup.status = await this.api.backupStatus();
    } catch {
      this.backup.status = null;
    }
  }

  close_devices(): void {
    this.devices.close();
    this.panels.sidePanel = null;
  }

  // settings panel: each opening step waits for the one before

  async open_settings(): Promise<void> {
    if (this.panelsLocked) return;
    this.leave_side_panel();
    this.panels.sidePanel = "settings";
    const settings = this.settings;
    settings.nameSaved = "";
    settings.nameError = "";
    // a chain of an earlier opening stops once Settings closed or opened again
    const opening = ++this.settingsOpening;
    const steps = [
      () => this.backup.open(),
      () => settings.load_name(),
      () => this.storage.open(),
      () => settings.load_key_code(),
      () => settings.load_notifications(),
      () => settings.open_invites(),
    ];
    for (const step of steps) {
      if (opening !== this.settingsOpening || this.panels.sidePanel !== "settings") return;
      await step();
    }
  }

  close_settings(): void {
    if (this.backup.busy || this.backup.keyWaits) return;
    this.panels.sidePanel = null;
    this.backup.close();
    this.settings.clear_invites();
    this.storage.close();
  }

  // Another side panel opens: the one on show closes as its own Close would.
  private leave_side_panel(): void {
    const open = this.panels.sidePanel;
    if (open === "members") this.close_members();
    else if (open === "devices") this.devices.close();
    else if (open === "settings") this.close_settings();
    else if (open === "agents") this.close_agents();
  }

  // Escape: the top overlay first, then the search; panels and dialogs stay.
  on_escape(): void {
    if (this.timeline.photoViewer !== null) this.timeline.photoViewer = null;
    else if (this.viewer.current !== null) this.viewer.close();
    else if (this.search.active) this.search.end();
  }

  async sync_now(): Promise<void> {
    this.busy = true;
    try {
      await this.api.sync();
      await this.reload_all();
      this.banners.windowError = "";
    } catch (e) {
      this.banners.windowError = failure_text(e);
    } finally {
      this.busy = false;
    }
  }

  async forget_post(id: string): Promise<void> {
    const room = this.roomList.openRoom;
    if (room === null) return;
    this.timeline.removing = id;
    try {
      await this.api.forgetFailedPost(room, id);
      await this.timeline.reload(room);
      this.banners.windowError = "";
    } catch (e) {
      this.banners.windowError = failure_text(e);
    } finally {
      this.timeline.removing = null;
    }
  }

  async post_again(message: MessageView): Promise<void> {
    const room = this.roomList.openRoom;
    if (room === null) return;
    const draft = this.compose.draft(room);
    if (!draft.blank() || this.compose.pending.length > 0) {
      this.banners.windowError = "the composer is not empty; post or clear it first";
      return;
    }
    draft.text = message.text;
    draft.mentions.clear();
    this.compose.note = message.files.length > 0 ? "attach the files again" : "";
    await this.forget_post(message.id);
    this.compose.focusRequests += 1;
  }

  // Sends the open room's draft with its pending files; true when it went.
  // Each Enter hands its message to the back end at once, which takes a
  // room's messages in the order they came. A message the back end did not
  // take puts its text back with those made behind it while it was on its way,
  // in order; the back end takes none of those (they share its chain).
  send_message(): Promise<boolean> {
    const room = this.roomList.openRoom;
    const compose = this.compose;
    if (room === null || compose.blocking() !== null) return Promise.resolve(false);
    const draft = compose.draft(room);
    const queue = this.outgoing.get(room) ?? [];
    // A message takes the files attached at its Enter that an earlier one has not taken.
    const taken = new Set(queue.flatMap((out) => out.files));
    const files = compose.pending.map((p) => p.id).filter((id) => !taken.has(id));
    if (draft.blank() && files.length === 0) return Promise.resolve(false);
    const held = draft.take();
    const { text, mentions } = number_mentions(held.text, held.mentions);
    const plain = mentions.length === 0 && files.length === 0 && held.text.trim() !== "";
    const chain = queue[0]?.chain ?? new_chain();
    if (files.length > 0) this.take_files(room, [...taken, ...files]);
    const answer = this.hand_over(room, text, mentions, files, chain);
    const timeline = this.timeline;
    const reloads = timeline.reloads_started();
    const before = new Set(timeline.messages.map((m) => m.id));
    return new Promise<boolean>((settle) => {
      queue.push({ held, text, mentions, files, plain, chain, reloads, before, answer, settle });
      this.outgoing.set(room, queue);
      if (queue.length === 1) void this.send_queued(room, queue);
    });
  }

  // The files of messages made and not yet sent are theirs: the back end
  // leaves them out of the next message's count. A failed mark only makes
  // that count stricter.
  private take_files(room: string, files: string[]): void {
    this.api.takeAttachments(room, files).catch(() => {});
  }

  private async hand_over(
    room: string,
    text: string,
    mentions: string[],
    files: string[],
    chain: string,
  ): Promise<string | PendingAttachments | null> {
    try {
      const refused = await this.api.sendWithAttachments(room, text, mentions, files, chain);
      if (refused !== null && (refused.refused ?? []).length > 0) return refused;
      return null;
    } catch (e) {
      return failure_text(e);
    }
  }

  // Takes the answers to the room's messages in the order of their Enters.
  private async send_queued(room: string, queue: Outgoing[]): Promise<void> {
    while (queue.length > 0) {
      const out = queue[0];
      const failure = await out.answer;
      if (failure !== null) {
        this.outgoing.delete(room);
        const draft = this.compose.draft(room);
        // each goes in front of what the field holds: the last first
        for (const back of [...queue].reverse()) draft.put_back(back.held);
        if (queue.some((back) => back.files.length > 0)) this.take_files(room, []);
        // files that changed since they were attached are the person's to mend: the composer says so
        if (typeof failure === "string") this.banners.windowError = failure;
        else this.compose.on_attachments(failure);
        for (const back of queue) back.settle(false);
        return;
      }
      this.show_taken(room, out);
      queue.shift();
      if (queue.length === 0) {
        this.outgoing.delete(room);
        this.compose.draft(room).forget_sent();
      }
      const read = this.roomList.openRoom === room ? this.after_sent(room, out) : Promise.resolve();
      void read.then(() => out.settle(true));
    }
  }

  // In the outbox now: its card stands for it until a read of the room
  // shows it, unless one that came first does already.
  private show_taken(room: string, out: Outgoing): void {
    const timeline = this.timeline;
    this.compose.note = "";
    const shown = timeline.messages.some((m) => m.mine && m.text === out.text && !out.before.has(m.id));
    if (out.plain && !shown && this.roomList.openRoom === room) {
      timeline.show_posting(room, out.text, this.panels.members.find((m) => m.me) ?? null);
      timeline.ownPosts += 1;
    }
    timeline.posting_answered();
  }

  private async after_sent(room: string, out: Outgoing): Promise<void> {
    try {
      // the `changed` the send caused has started a reload that reads the post already
      await this.timeline.reload_after(room, out.reloads);
      // a post the reload did not recognise goes with the next
      if (this.timeline.posting_shown()) await this.timeline.reload(room);
      this.timeline.ownPosts += 1;
      await this.compose.load_pending(room);
      this.banners.windowError = "";
    } catch (e) {
      this.banners.windowError = failure_text(e);
      if (this.timeline.posting_shown()) void this.reread_sent(room);
    }
  }

  // The card of a sent post waits for a read of the room that shows the post:
  // a read that failed is tried again once a second, as a refused reload is,
  // and the card goes only when none got through in a minute.
  private async reread_sent(room: string): Promise<void> {
    for (let tries = 1; tries < kLentRetries; ++tries) {
      await new Promise((done) => setTimeout(done, kLentRetryMs));
      if (!this.timeline.posting_shown() || this.roomList.openRoom !== room) return;
      try {
        await this.timeline.reload(room);
        this.banners.windowError = "";
        return;
      } catch (e) {
        this.banners.windowError = failure_text(e);
      }
    }
    this.timeline.drop_posting();
  }

  // members panel

  async open_members(): Promise<void> {
    const room = this.roomList.openRoom;
    if (room === null || this.panelsLocked) return;
    if (this.panels.sidePanel !== "members") this.leave_side_panel();
    const panels = this.panels;
    panels.sidePanel = "members";
    this.actions.memberMenu = null;
    panels.panelSuccess = "";
    await this.banners.load_key_changes();
    try {
      await panels.load_members(room);
      panels.panelError = "";
    } catch (e) {
      panels.panelError = failure_text(e);
    }
    try {
      await this.actions.load_room_rights(room);
    } catch (e) {
      panels.panelError = failure_text(e);
    }
    try {
      await panels.load_own_names(room);
      panels.ownNameError = "";
    } catch (e) {
      panels.ownNameError = failure_text(e);
    }
    // "Add my agent" offers the person's agents
    await this.myAgents.load_quietly();
  }

  close_members(): void {
    this.panels.close_members();
    this.actions.memberMenu = null;
  }

  async message_privately(member: MemberView): Promise<void> {
    const room = this.roomList.openRoom;
    if (room === null || member.handle === undefined) return;
    const panels = this.panels;
    panels.panelSuccess = "";
    panels.panelError = "";
    panels.startingChat = true;
    try {
      const chat = await this.api.startPrivateChat(room, member.handle);
      await this.reload_all();
      await this.open_room(chat);
      this.banners.windowError = "";
    } catch (e) {
      panels.panelError = failure_text(e);
    } finally {
      panels.startingChat = false;
    }
  }

  async confirm_action(): Promise<void> {
    const room = this.roomList.openRoom;
    if (this.actions.roomAction === null || room === null) return;
    if (!(await this.actions.run_action(room))) return;
    // the dialog is gone: a failing reload after the action goes to the window
    try {
      await this.reload_all();
      await this.actions.load_room_rights(room);
      if (this.panels.sidePanel === "members") await this.panels.load_members(room);
      this.banners.windowError = "";
    } catch (e) {
      this.banners.windowError = failure_text(e);
    }
  }

  // agents in the open room

  private async agent_action(action: (room: string) => Promise<unknown>): Promise<void> {
    const room = this.roomList.openRoom;
    if (room === null) return;
    const panels = this.panels;
    await this.agentsHere.run_action(
      () => action(room),
      () => panels.load_members(room),
      (text) => (panels.roomAgentsError = text),
    );
  }

  add_agent(id: string): Promise<void> {
    return this.agent_action((room) => this.api.addAgentToRoom(room, id));
  }

  remove_agent(id: string): Promise<void> {
    return this.agent_action((room) => this.api.removeAgentFromRoom(room, id));
  }

  set_agents_allowed(member: MemberView, allowed: boolean): Promise<void> {
    this.actions.memberMenu = null;
    const nickname = member.handle;
    if (nickname === undefined) return Promise.resolve();
    return this.agent_action((room) => this.api.setAgentsAllowed(room, nickname, allowed));
  }

  toggle_agent_settings(id: string): Promise<void> {
    return this.agentsHere.toggle_settings(this.roomList.openRoom, id);
  }

  save_agent_settings(): Promise<void> {
    const room = this.roomList.openRoom;
    return this.agentsHere.save_settings(room, () => (room === null ? Promise.resolve() : this.panels.load_members(room)));
  }

  private reload_rights(): Promise<void> {
    const room = this.roomList.openRoom;
    return room === null ? Promise.resolve() : this.actions.load_room_rights(room);
  }

  save_ceiling(): Promise<void> {
    return this.agentsHere.save_ceiling(this.roomList.openRoom, () => this.reload_rights());
  }

  set_suspicious(off: boolean): Promise<void> {
    return this.agentsHere.set_suspicious(this.roomList.openRoom, off, () => this.reload_rights());
  }

  set_agent_files(rule: FilesRule): Promise<void> {
    return this.agentsHere.set_files(this.roomList.openRoom, rule, () => this.reload_rights());
  }

  // "Let them go on": a failure goes to the window error.
  async resume_room(): Promise<void> {
    const room = this.roomList.openRoom;
    if (room === null) return;
    this.agentsHere.resuming = true;
    this.banners.windowError = "";
    try {
      await this.api.resumeRoom(room);
      await this.timeline.reload(room);
      await this.actions.load_pause_count(room);
    } catch (e) {
      this.banners.windowError = failure_text(e);
    } finally {
      this.agentsHere.resuming = false;
    }
  }

  // agents panel and setup dialog

  async open_agents(): Promise<void> {
    if (this.panelsLocked) return;
    this.leave_side_panel();
    this.panels.sidePanel = "agents";
    await this.myAgents.open();
  }

  close_agents(): void {
    this.panels.sidePanel = null;
    this.setup.close();
    this.myAgents.close();
  }

  open_setup(agent: AgentSummary): Promise<void> {
    return this.setup.show(agent);
  }

  async delete_agent_click(agent: AgentSummary): Promise<void> {
    if (await this.myAgents.delete_click(agent)) {
      if (this.setup.agent?.id === agent.id) this.setup.close();
    }
  }

  remove_provider(id: string): Promise<void> {
    return this.myAgents.remove_provider(id, () => {
      this.setup.models = [];
    });
  }

  open_rename(): void {
    this.actions.open_rename(this.roomList.openSummary);
  }

  async save_rename(): Promise<void> {
    const saved = await this.actions.save_rename(this.roomList.openRoom, this.roomList.openSummary, () =>
      this.reload_all(),
    );
    if (saved) this.banners.windowError = "";
  }
}

