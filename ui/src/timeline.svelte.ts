// The open room's timeline window: its messages, the pictures and file
// errors loaded for them, the photo viewer, the found message of a search
// hit, and the marks the cards carry (shown suspicious ones, a post being
// forgotten). A reload keeps unchanged rows so their cards stay as they are.
//
// A room opens at its newest page of messages and reads older pages as the
// person scrolls back; a reload reads again only the rows from the oldest
// one held, and while the view sits at the end what is held is cut back to
// the newest pages, so that what a new message costs grows neither with the
// room's history nor with what was said since it opened. The rows held are
// every row of the room dated from the oldest of them on, but for one gap:
// a search hit far back is read with the pages around it, the newest page
// stays, and the stretch between them is read as the person scrolls into it
// from either side, so that a hit costs what it shows and not what was said
// since.
import { SvelteMap, SvelteSet } from "svelte/reactivity";

import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import { file_key, PhotoCache } from "./photos.svelte";
import { type Posting, type PostingAuthor, posting_read, posting_row } from "./posting";
import type { MessageView } from "./rows";
import { keep_unchanged } from "./same_rows";

export const kFoundMs = 2000;
// messages a page holds, about a few screens
export const kPageMessages = 100;
// the time to reach back to for the whole room
export const kRoomStart = -Infinity;
// messages read before a search hit far back (a page is read after it)
export const kAroundMessages = 50;

// The stretch of time between the rows read around a search hit and the
// newest rows: rows dated in [from, before) are not held.
export interface TimelineGap {
  from: number;
  before: number;
}

function message_count(rows: readonly MessageView[]): number {
  let n = 0;
  for (const m of rows) if (m.kind === "message") n += 1;
  return n;
}

// `held` with the rows dated in [from, before) replaced by `fresh`, the rows
// of that stretch as the back end answered them (a bound of null: none).
export function with_stretch(
  held: readonly MessageView[],
  fresh: readonly MessageView[],
  from: number | null,
  before: number | null,
): MessageView[] {
  const older = from === null ? [] : held.filter((m) => m.at < from);
  const newer = before === null ? [] : held.filter((m) => m.at >= before);
  return [...older, ...fresh, ...newer];
}

// `rows` without those dated inside `gap`: an answer read before the gap was
// made holds rows there that a fill would put in again.
function outside(rows: MessageView[], gap: TimelineGap | null): MessageView[] {
  return gap === null ? rows : rows.filter((m) => m.at < gap.from || m.at >= gap.before);
}

// The picture shown in the photo viewer.
export interface PhotoFile {
  room: string;
  message: string;
  index: number;
  name: string;
}

export class TimelineWindow {
  messages = $state.raw<MessageView[]>([]);
  // whether the rows held reach back to the room's first
  complete = $state(true);
  gap = $state.raw<TimelineGap | null>(null);
  readonly photos = new PhotoCache();
  readonly fileErrors = new SvelteMap<string, string>();
  photoViewer = $state.raw<PhotoFile | null>(null);
  foundMessage = $state<string | null>(null);
  // raised after each own post; the timeline then goes to its end
  ownPosts = $state(0);
  shownSuspicious = new SvelteSet<string>();
  removing = $state<string | null>(null);
  private lastLoadedRoom: string | null = null;
  private foundTimer: ReturnType<typeof setTimeout> | null = null;
  // reloads numbered as they start; the newest started and the newest applied
  private started = 0;
  private applied = 0;
  private latest: { room: string; n: number; done: Promise<void> } | null = null;
  // reads around a search hit, numbered apart from reloads: a reload reads
  // the newest rows a hit's read keeps as they were, and a hit's read the
  // rows a reload does not, so neither drops the other's answer
  private arounds = 0;
  private posting: Posting | null = null;
  private postings = 0;
  // raised at each room opened anew, so that an older page read before lands nowhere
  private opened = 0;
  private older: Promise<void> | null = null;
  private filling: Promise<void> | null = null;
  // The gap was last read into from below: the view is among the newest
  // rows, and a reload does not cut them back.
  private fromBelow = false;
  // Rows were put in above where the view is (the gap filled from below):
  // the view keeps its distance from the bottom. Plain, read once by the view.
  private grewAbove = false;
  // Whether the view sits at the end. Plain: the timeline's scroll handler
  // and its jumps set it, and no drawing follows it.
  private viewAtEnd = true;
  // A search hit is being read back to: until it is scrolled into view the
  // list still sits at the end, and its scroll events must not bring the
  // trim back and cut the hit away.
  private seeking = false;
  // The rows held from this time on are not drawn yet: when the view is
  // drawn anew at a search hit, those past the pages around it wait until
  // the hit's card has been painted (Infinity: every row is drawn).
  drawnBefore = $state(Infinity);

  constructor(
    private readonly api: FrontendApi,
    private readonly open_room: () => string | null,
  ) {}

  reloads_started(): number {
    return this.started;
  }

  // A reload of the room that started after `mark` (reloads_started) already
  // reads what changed before it: that one is waited for instead of asking again.
  reload_after(room: string, mark: number): Promise<void> {
    const latest = this.latest;
    if (latest !== null && latest.room === room && latest.n > mark) return latest.done;
    return this.reload(room);
  }

  // Shows the own post of this plain text while its send is on its way;
  // `me` names the author in a room without an own post yet.
  show_posting(room: string, text: string, me: PostingAuthor | null = null): void {
    if (room !== this.lastLoadedRoom || this.open_room() !== room) return;
    const row = posting_row(this.messages, text, ++this.postings, me);
    if (row === null) return;
    this.posting = { room, row, known: new Set(this.messages.map((m) => m.id)), answeredAt: Infinity };
    this.messages = [...this.messages, row];
  }

  posting_shown(): boolean {
    return this.posting !== null;
  }

  // The send of the shown post answered, whether it went or failed: a reload
  // that starts from now on shows what the store has of it instead.
  posting_answered(): void {
    if (this.posting !== null) this.posting.answeredAt = this.started;
  }

  // Takes the shown post's card away.
  drop_posting(): void {
    const posting = this.posting;
    if (posting === null) return;
    this.posting = null;
    this.messages = this.messages.filter((m) => m !== posting.row);
  }

  // The rows from the back end, without the shown post.
  private held(): MessageView[] {
    const posting = this.posting;
    return posting === null ? this.messages : this.messages.filter((m) => m !== posting.row);
  }

  private show(rows: MessageView[]): void {
    this.messages = this.posting === null ? rows : [...rows, this.posting.row];
  }

  // Whether the rows held are this room's.
  shows(room: string): boolean {
    return this.lastLoadedRoom === room;
  }

  at_end(): boolean {
    return this.viewAtEnd;
  }

  // Whether every row of the room is held.
  holds_whole_room(): boolean {
    return this.complete && this.gap === null;
  }

  // Holds back from drawing the rows past the kAroundMessages messages after
  // `at` (a search hit's time), every row of the hit's own time drawn.
  hold_below(at: number): void {
    let count = 0;
    for (const m of this.messages) {
      if (m.at < at || m.kind !== "message") continue;
      count += 1;
      if (count > kAroundMessages && m.at > at) {
        this.drawnBefore = m.at;
        return;
      }
    }
  }

  draw_all(): void {
    this.drawnBefore = Infinity;
  }

  // Whether rows went in above the view's place since the last ask.
  take_grown_above(): boolean {
    const grew = this.grewAbove;
    this.grewAbove = false;
    return grew;
  }

  // The view came to the end or left it; back at the end after a scroll
  // back, the rows far above are let go.
  set_at_end(atEnd: boolean): void {
    if (atEnd && this.seeking) return;
    const was = this.viewAtEnd;
    this.viewAtEnd = atEnd;
    if (atEnd && !was) this.keep_newest();
  }

  // `backTo`: a time the rows held are to reach back to (a search hit's).
  reload(room: string, backTo: number | null = null): Promise<void> {
    const n = ++this.started;
    const done = this.load(room, n, backTo);
    this.latest = { room, n, done };
    return done;
  }

  private async load(room: string, n: number, backTo: number | null): Promise<void> {
    const held = this.held();
    // a room opened anew starts at its newest page; the room shown reads again from its oldest row held
    const fresh = room !== this.lastLoadedRoom || held.length === 0;
    const whole = backTo === kRoomStart;
    const gap = this.gap;
    if (!fresh && !whole && gap !== null) return this.load_around_gap(room, n, gap);
    let from: number | null = null;
    if (!whole && fresh) from = backTo;
    else if (!whole && !this.complete) from = backTo === null ? held[0].at : Math.min(backTo, held[0].at);
    const messages =
      fresh && from === null && !whole
        ? await this.api.messages(room, null, kPageMessages)
        : from === null
          ? await this.api.messages(room)
          : await this.api.messages(room, from);
    // a late answer for a room no longer open is dropped before it touches the cache,
    // and one overtaken by a later reload's answer
    if (this.open_room() !== room || n < this.applied) return;
    this.applied = n;
    const posting = this.posting;
    if (posting !== null && posting_read(posting, room, n, messages)) this.posting = null;
    if (whole) this.complete = true;
    if (whole || fresh) this.gap = null;
    // a room opened anew shows its end
    if (room !== this.lastLoadedRoom) {
      this.viewAtEnd = true;
      this.seeking = false;
      this.drawnBefore = Infinity;
    }
    let rows = messages;
    if (fresh) {
      this.opened += 1;
      // read from a time, the room may hold older rows still
      this.complete = whole || (from === null && message_count(messages) < kPageMessages);
    } else {
      // a hit's read may have made a gap since this one started
      rows = with_stretch(this.held(), outside(messages, this.gap), from, null);
    }
    // at the end, what came in since the room opened is not all kept; what
    // was read back to is for the view to go to
    if (this.viewAtEnd && backTo === null) rows = this.newest_pages(rows) ?? rows;
    this.show(room === this.lastLoadedRoom ? keep_unchanged(this.messages, rows) : rows);
    if (room !== this.lastLoadedRoom) {
      this.photos.clear();
      this.fileErrors.clear();
      this.lastLoadedRoom = room;
      return;
    }
    this.after_reload(room);
  }

  // A reload while a gap is held reads the two sides again, each within its
  // bounds; what a fill put in between meanwhile stays. Unless the view is
  // among them, the newest rows are cut back to the newest page and the gap
  // grows over the rest, so that what stays held at a hit and what each
  // change reads do not grow with what arrives meanwhile.
  private async load_around_gap(room: string, n: number, gap: TimelineGap): Promise<void> {
    const held = this.held();
    const opened = this.opened;
    const [lower, newest] = await Promise.all([
      this.api.messages(room, this.complete ? null : held[0].at, null, null, gap.from),
      this.api.messages(room, gap.before),
    ]);
    // nothing is left past the gap (taken back since): the newest page goes beside the rows above it instead
    const page = newest.length === 0 ? await this.api.messages(room, null, kPageMessages) : null;
    if (this.open_room() !== room || n < this.applied) return;
    this.applied = n;
    const posting = this.posting;
    if (posting !== null && posting_read(posting, room, n, page ?? newest)) this.posting = null;
    const between = this.held().filter((m) => m.at >= gap.from && m.at < gap.before);
    // a hit's read may have put another gap in since this one started
    const now = this.gap;
    let rows: MessageView[];
    if (opened !== this.opened) {
      rows = outside(with_stretch(this.held(), newest, gap.before, null), now);
    } else if (page !== null && now === gap) {
      const first = page.length === 0 ? Infinity : page[0].at;
      rows = [...lower.filter((m) => m.at < first), ...page];
      this.gap = page.length === 0 || first <= gap.from ? null : { from: gap.from, before: first };
    } else {
      const kept = now === null || now.before !== gap.before || this.fromBelow ? null : this.newest_cut(newest, 1);
      if (kept !== null && now !== null) this.gap = { from: now.from, before: kept[0].at };
      // an overlapping reload may have moved the gap's end since: nothing inside it is held
      rows = outside([...lower, ...between, ...(kept ?? newest)], this.gap);
    }
    this.show(keep_unchanged(this.messages, rows));
    this.after_reload(room);
  }

  // Reads back to `at` (a search hit's time; kRoomStart: the whole room) when
  // the rows held do not reach it. The view is away from the end from now
  // until reached_back() says it has gone there.
  reach_back(room: string, at: number): Promise<void> {
    const held = this.held();
    // the view goes there: what is read is held while the person is there
    if (room === this.lastLoadedRoom) {
      this.viewAtEnd = false;
      this.seeking = true;
    }
    if (room !== this.lastLoadedRoom) return Promise.resolve();
    // a read around an earlier hit lands nowhere now
    const n = ++this.arounds;
    if (at === kRoomStart) return this.holds_whole_room() ? Promise.resolve() : this.reload(room, at);
    const gap = this.gap;
    const reached = this.complete || (held.length > 0 && held[0].at <= at);
    if (reached && (gap === null || at < gap.from || at >= gap.before)) return Promise.resolve();
    return this.read_around(room, n, at);
  }

  // The pages around a hit far back, kept beside the newest page, with the
  // stretch between them not held. The newest rows are the ones held when
  // the answer comes, so that a reload answered meanwhile stays.
  private async read_around(room: string, n: number, at: number): Promise<void> {
    const opened = this.opened;
    const [before, after] = await Promise.all([
      this.api.messages(room, at, kAroundMessages),
      this.api.messages(room, at, null, kPageMessages),
    ]);
    // dropped when the room was opened anew, or another hit was read to since
    const overtaken = () => this.open_room() !== room || n !== this.arounds || opened !== this.opened;
    if (overtaken()) return;
    // a page short of its count reached the room's end
    const end = message_count(after) < kPageMessages ? Infinity : after[after.length - 1].at + 1;
    let newest = this.newest_side();
    if (newest.length === 0 && end !== Infinity) {
      // nothing is held past the gap (it was all taken back since): the
      // newest page goes beside the hit's instead
      const page = await this.api.messages(room, null, kPageMessages);
      if (overtaken()) return;
      newest = this.newest_side();
      if (newest.length === 0) newest = page;
    }
    this.opened += 1;
    this.fromBelow = false;
    const lower = [...before, ...after];
    this.complete = message_count(before) < kAroundMessages;
    newest = this.newest_cut(newest, 1) ?? newest;
    const first = newest.length === 0 ? Infinity : newest[0].at;
    let rows: MessageView[];
    if (newest.length === 0 || end >= first) {
      rows = end === Infinity ? lower : [...lower.filter((m) => m.at < first), ...newest];
      this.gap = null;
    } else {
      rows = [...lower, ...newest];
      this.gap = { from: end, before: first };
    }
    this.show(keep_unchanged(this.messages, rows));
    this.after_reload(room);
  }

  // The rows held past the gap, or all of them while there is none.
  private newest_side(): MessageView[] {
    const gap = this.gap;
    return gap === null ? this.held() : this.held().filter((m) => m.at >= gap.before);
  }

  // The next page into the gap: "down" from the rows above it, "up" from
  // those below; once at a time. The gap closes when a page reaches across.
  fill_gap(direction: "down" | "up"): Promise<void> {
    this.fromBelow = direction === "up";
    if (this.filling === null) this.filling = this.read_into_gap(direction).finally(() => (this.filling = null));
    return this.filling;
  }

  private async read_into_gap(direction: "down" | "up"): Promise<void> {
    const room = this.lastLoadedRoom;
    const gap = this.gap;
    if (room === null || gap === null) return;
    const opened = this.opened;
    const page =
      direction === "down"
        ? await this.api.messages(room, gap.from, null, kPageMessages)
        : await this.api.messages(room, gap.before, kPageMessages);
    if (this.open_room() !== room || opened !== this.opened) return;
    // a reload may have cut the newest rows back meanwhile: a page read
    // from above still fits while the gap's start is where it was
    const now = this.gap;
    if (now === null || (direction === "down" ? now.from !== gap.from : now !== gap)) return;
    const held = this.held();
    const above = held.filter((m) => m.at < now.from);
    const below = held.filter((m) => m.at >= now.before);
    // a page short of its count reached the room's end (or its start)
    const full = message_count(page) >= kPageMessages;
    let inside: MessageView[];
    if (direction === "down") {
      const end = full ? page[page.length - 1].at + 1 : Infinity;
      inside = page.filter((m) => m.at < now.before);
      this.gap = end >= now.before ? null : { from: end, before: now.before };
    } else {
      const start = full && page.length > 0 ? page[0].at : -Infinity;
      inside = page.filter((m) => m.at >= now.from);
      this.gap = start <= now.from ? null : { from: now.from, before: start };
      this.grewAbove = inside.length > 0;
    }
    this.show([...above, ...inside, ...below]);
  }

  // The view is at what reach_back read back to, or could not go there: from
  // now on its scroll position says again whether it sits at the end.
  reached_back(): void {
    this.seeking = false;
  }

  // The page of messages before the oldest held, once at a time.
  load_older(): Promise<void> {
    if (this.older === null) this.older = this.read_older().finally(() => (this.older = null));
    return this.older;
  }

  private async read_older(): Promise<void> {
    const room = this.lastLoadedRoom;
    const held = this.held();
    if (room === null || this.complete || held.length === 0) return;
    const opened = this.opened;
    const before = held[0].at;
    const page = await this.api.messages(room, before, kPageMessages);
    if (this.open_room() !== room || opened !== this.opened) return;
    // a reload in between may have read further back already
    const now = this.held();
    if (now.length > 0 && now[0].at < before) return;
    this.complete = message_count(page) < kPageMessages;
    this.show(with_stretch(now, page, null, before));
  }

  // At the end: the rows far above are let go again, from the time of the
  // page's oldest on, so that they are not laid out with every later change.
  keep_newest(): void {
    const kept = this.newest_pages(this.held());
    if (kept !== null) this.show(kept);
  }

  // The rows of the newest two pages of messages, from the time of their
  // oldest on, and nothing across a gap; null when that is all of `rows`.
  // Letting rows go means the start of the room is no longer held, and an
  // older page or a gap's page on its way lands nowhere.
  private newest_pages(rows: MessageView[]): MessageView[] | null {
    const gap = this.gap;
    const side = gap === null ? rows : rows.filter((m) => m.at >= gap.before);
    const kept = this.newest_cut(side, 2) ?? side;
    if (kept.length === rows.length) return null;
    this.complete = false;
    this.gap = null;
    this.opened += 1;
    return kept;
  }

  // The rows of the newest `pages` pages of `rows`, from the time of their
  // oldest on; null when that is all of them.
  private newest_cut(rows: MessageView[], pages: number): MessageView[] | null {
    let count = 0;
    let at = rows.length;
    while (at > 0 && count < pages * kPageMessages) if (rows[--at].kind === "message") count += 1;
    if (at === 0) return null;
    const from = rows[at].at;
    const kept = rows.filter((m) => m.at >= from);
    return kept.length === rows.length ? null : kept;
  }

  // Photos and file errors of rows no longer held, after a reload of the room shown.
  private after_reload(room: string): void {
    const messages = this.held();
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
    const room = this.open_room();
    if (room === null) return;
    try {
      if (from === "relay") await this.api.fetchFile(room, message, index);
      else await this.api.askOtherDevices(room, message, index);
      await this.reload(room);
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

  // Marks a search hit's message for a while.
  mark_found(message: string): void {
    this.foundMessage = message;
    if (this.foundTimer !== null) clearTimeout(this.foundTimer);
    this.foundTimer = setTimeout(() => {
      this.foundTimer = null;
      this.foundMessage = null;
    }, kFoundMs);
  }
}
