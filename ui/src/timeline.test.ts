// @vitest-environment node
import { describe, expect, it, vi } from "vitest";

import { FakeApi, type Handler, timeline_of } from "../tests/unit/fake_api";
import { golden } from "../tests/unit/golden";
import { kNoFileHere } from "./banners.svelte";
import { Frame } from "./frame.svelte";
import { find_markdown_file } from "./links";
import type { MessageFileView, MessageView } from "./rows";
import { kAroundMessages, kPageMessages, kRoomStart, TimelineWindow } from "./timeline.svelte";

function files_message(id: string, files: Partial<MessageFileView>[]): MessageView {
  return {
    ...golden<MessageView>("MessageView"),
    id,
    files: files.map((f, index) => ({ index, name: `f${index}.jpg`, size: 10, kind: "photo", state: "kept", ...f })),
  };
}

// A timeline whose open room the test moves.
function window_on(handlers: Record<string, Handler>) {
  const fake = new FakeApi({ photo_data: (_r, message, index) => `data:x;base64,${message}${index}`, ...handlers });
  const open = { room: "room1" as string | null };
  return { fake, open, timeline: new TimelineWindow(fake.api, () => open.room) };
}

describe("reload and the photo cache", () => {
  it("keeps pictures of messages with files, retries failed ones, and empties on a room change", async () => {
    let messages = [files_message("m1", [{}]), files_message("m2", [{}]), files_message("m3", [{}])];
    let failing = true;
    const { fake, open, timeline } = window_on({
      messages: () => messages,
      photo_data: (_r, message, index) =>
        message === "m3" && failing ? Promise.reject("not yet") : `data:x;base64,${message}${index}`,
    });
    await timeline.reload("room1");
    for (const m of ["m1", "m2", "m3"]) await timeline.load_photo("room1", m, 0);
    expect(timeline.photos.keys()).toEqual(["room1/m1/0", "room1/m2/0"]);
    expect(timeline.fileErrors.get("room1/m3/0")).toBe("not yet");
    timeline.open_photo({ room: "room1", message: "m2", index: 0, name: "f0.jpg" });
    // m2 loses its files: its picture goes and the viewer closes
    messages = [files_message("m1", [{}]), { ...files_message("m2", []) }, files_message("m3", [{}])];
    failing = false;
    fake.calls.length = 0;
    await timeline.reload("room1");
    await vi.waitFor(() => expect(timeline.photos.has("room1/m3/0")).toBe(true));
    expect(fake.called("photo_data").map((c) => c.args[1])).toEqual(["m3"]);
    expect(timeline.photos.keys()).toEqual(["room1/m1/0", "room1/m3/0"]);
    expect(timeline.fileErrors.size).toBe(0);
    expect(timeline.photoViewer).toBeNull();
    open.room = "room2";
    await timeline.reload("room2");
    expect(timeline.photos.size).toBe(0);
  });

  it("drops an answer for a room no longer open before it touches the messages or the cache", async () => {
    let answer: (m: MessageView[]) => void = () => {};
    const { fake, open, timeline } = window_on({ messages: () => [files_message("m1", [{}])] });
    await timeline.reload("room1");
    await timeline.load_photo("room1", "m1", 0);
    fake.on("messages", () => new Promise<MessageView[]>((resolve) => (answer = resolve)));
    const late = timeline.reload("room1");
    open.room = "room2";
    timeline.messages = [];
    answer([]);
    await late;
    expect(timeline.messages).toEqual([]);
    expect(timeline.photos.keys()).toEqual(["room1/m1/0"]);
  });

  it("runs one load per key at a time", async () => {
    let release: (text: string) => void = () => {};
    const { fake, timeline } = window_on({ photo_data: () => new Promise((resolve) => (release = resolve)) });
    const first = timeline.load_photo("room1", "m1", 0);
    const second = timeline.load_photo("room1", "m1", 0);
    release("data:x");
    await Promise.all([first, second]);
    expect(fake.called("photo_data")).toHaveLength(1);
    expect(timeline.photos.get("room1/m1/0")).toBe("data:x");
  });
});

describe("files and the found mark", () => {
  it("keeps a cancelled save's error in the timeline but not in the viewer", async () => {
    const { timeline } = window_on({ save_file: () => "cancelled" });
    timeline.fileErrors.set("room1/m1/0", "the file could not be saved");
    await timeline.save_file("room1", "m1", 0);
    expect(timeline.fileErrors.get("room1/m1/0")).toBe("the file could not be saved");
    await timeline.save_file("room1", "m1", 0, true);
    expect(timeline.fileErrors.has("room1/m1/0")).toBe(false);
  });

  it("marks a found message for 2,000 ms, a second hit restarting the time", () => {
    vi.useFakeTimers();
    try {
      const { timeline } = window_on({});
      timeline.mark_found("m1");
      vi.advanceTimersByTime(1500);
      timeline.mark_found("m2");
      vi.advanceTimersByTime(1500);
      expect(timeline.foundMessage).toBe("m2");
      vi.advanceTimersByTime(500);
      expect(timeline.foundMessage).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

// Posts of room1, one a second, with a note at the time of the 120th newest.
function room_rows(n: number): MessageView[] {
  const base = golden<MessageView>("MessageView");
  const posts = Array.from({ length: n }, (_, i) => ({ ...base, id: `m${i}`, at: 1_000 * (i + 1), files: [] }));
  const note = { ...base, kind: "repair", id: "repair-1", at: posts[n - 120].at, files: [] };
  return [...posts.slice(0, n - 119), note, ...posts.slice(n - 119)];
}

describe("pages of a long room", () => {
  it("opens at the newest page, reads older pages once at a time, and reloads from the oldest row held", async () => {
    let rows = room_rows(250);
    const { fake, timeline } = window_on({ messages: timeline_of(() => rows) });
    const asked = () => fake.called("messages").map((c) => [c.args[1] ?? null, c.args[2] ?? null]);
    await timeline.reload("room1");
    expect(timeline.messages.map((m) => m.id)).toEqual(rows.slice(-kPageMessages).map((m) => m.id));
    expect(timeline.complete).toBe(false);
    // the person scrolls up, away from the end
    timeline.set_at_end(false);
    // a second ask while one is on its way is the same read
    await Promise.all([timeline.load_older(), timeline.load_older()]);
    // the note of the 120th newest's time comes with the page that holds that post
    expect(timeline.messages.map((m) => m.id)).toEqual(rows.slice(-201).map((m) => m.id));
    rows = [...rows, { ...rows[5], id: "m250", at: 300_000 }];
    const kept = timeline.messages[0];
    await timeline.reload("room1");
    expect(timeline.messages.map((m) => m.id)).toEqual(rows.slice(-202).map((m) => m.id));
    expect(timeline.messages[0]).toBe(kept);
    await timeline.load_older();
    expect(timeline.complete).toBe(true);
    await timeline.load_older();
    await timeline.reload("room1");
    expect(timeline.messages).toEqual(rows);
    expect(asked()).toEqual([
      [null, kPageMessages],
      [151_000, kPageMessages],
      [51_000, null],
      [51_000, kPageMessages],
      // all held: the whole room, where rows dated before the oldest show too
      [null, null],
    ]);
  });

  it("lets the pages far above go, and drops an older page read before", async () => {
    const rows = room_rows(500);
    const { fake, timeline } = window_on({ messages: timeline_of(() => rows) });
    await timeline.reload("room1");
    for (let i = 0; i < 4; i++) await timeline.load_older();
    expect(timeline.messages).toHaveLength(501);
    let answer: (rows: MessageView[]) => void = () => {};
    fake.on("messages", () => new Promise<MessageView[]>((resolve) => (answer = resolve)));
    const late = timeline.load_older();
    timeline.keep_newest();
    answer(rows.slice(0, 10));
    await late;
    expect(timeline.complete).toBe(false);
    expect(timeline.messages).toEqual(rows.slice(-2 * kPageMessages - 1));
  });

  it("reads back to a search hit's time only when the rows held do not reach it", async () => {
    const rows = room_rows(300);
    const { fake, timeline } = window_on({ messages: timeline_of(() => rows) });
    await timeline.reload("room1");
    await timeline.reach_back("room1", rows[250].at);
    expect(fake.called("messages")).toHaveLength(1);
    await timeline.reach_back("room1", rows[10].at);
    // the ten before it reach the room's start; a page after it, then the newest page
    expect(timeline.messages).toEqual([...rows.slice(0, 110), ...rows.slice(-kPageMessages)]);
    expect(timeline.complete).toBe(true);
    expect(timeline.gap).toEqual({ from: rows[109].at + 1, before: rows[rows.length - kPageMessages].at });
    expect(timeline.holds_whole_room()).toBe(false);
    // a file linked from a message may be in any older one
    await timeline.reach_back("room1", kRoomStart);
    expect(timeline.messages).toEqual(rows);
    expect(timeline.holds_whole_room()).toBe(true);
    expect(fake.called("messages").map((c) => c.args.slice(1))).toEqual([
      [null, kPageMessages],
      [rows[10].at, kAroundMessages],
      [rows[10].at, null, kPageMessages],
      [],
    ]);
  });
});

// A back end over `rows` that counts the rows of each `messages` answer.
function counted_reads(rows: () => MessageView[], handlers: Record<string, Handler> = {}) {
  const read = timeline_of(rows);
  const answered: number[] = [];
  const fake = new FakeApi({
    messages: (...args) => {
      const answer = read(...args) as MessageView[];
      answered.push(answer.length);
      return answer;
    },
    ...handlers,
  });
  return { fake, answered };
}

// A room that grows while it is open: posts one a second from `start`.
function posts(start: number, n: number): MessageView[] {
  const base = golden<MessageView>("MessageView");
  return Array.from({ length: n }, (_, i) => ({ ...base, id: `p${start + i}`, at: 1_000 * (start + i + 1), files: [] }));
}

describe("rows held while the view sits at the end", () => {
  // How the person came to be at the end of room1, with `rows` held there.
  const ways: {
    name: string;
    before: number;
    arrive: (timeline: TimelineWindow, fake: FakeApi, frame: Frame) => Promise<void>;
  }[] = [
    { name: "opened while the room was empty", before: 0, arrive: async () => {} },
    {
      name: "a search hit far back, then back at the end",
      before: 300,
      arrive: async (timeline) => {
        await timeline.reach_back("room1", 11_000);
        expect(timeline.messages).toHaveLength(110 + kPageMessages);
        timeline.reached_back();
        timeline.set_at_end(true);
      },
    },
    {
      name: "a relative link to a file the room does not hold",
      before: 300,
      arrive: async (_timeline, fake, frame) => {
        frame.follow_link("docs/gone.md");
        await vi.waitFor(() => expect(frame.banners.linkNotice).toBe(kNoFileHere));
        // looked up by its name, without reading the room
        expect(fake.called("find_md_file").map((c) => c.args)).toEqual([["room1", "gone.md"]]);
        expect(fake.called("messages")).toHaveLength(1);
      },
    },
  ];
  for (const way of ways) {
    it(`keeps the newest two pages after every reload: ${way.name}`, async () => {
      let rows = posts(0, way.before);
      // the rows of each answer: what a reload costs
      const { fake, answered } = counted_reads(() => rows, { find_md_file: () => null });
      const frame = new Frame(fake.api);
      frame.roomList.openRoom = "room1";
      const timeline = frame.timeline;
      await timeline.reload("room1");
      await way.arrive(timeline, fake, frame);
      const from = answered.length;
      // 600 messages arrive, 20 between reloads
      for (let i = 0; i < 30; i++) {
        rows = [...rows, ...posts(rows.length, 20)];
        await timeline.reload("room1");
        expect(timeline.messages.length).toBeLessThanOrEqual(2 * kPageMessages);
      }
      expect(timeline.messages).toEqual(rows.slice(-2 * kPageMessages));
      expect(timeline.complete).toBe(false);
      // no reload reads more than the rows held and those new since the last
      expect(answered).toHaveLength(from + 30);
      expect(Math.max(...answered.slice(from))).toBeLessThanOrEqual(2 * kPageMessages + 20);
      expect(timeline.at_end()).toBe(true);
    });
  }

  it("holds what was read back while the view is away from the end", async () => {
    let rows = posts(0, 300);
    const { timeline } = window_on({ messages: timeline_of(() => rows) });
    await timeline.reload("room1");
    await timeline.reach_back("room1", 21_000);
    timeline.reached_back();
    rows = [...rows, ...posts(300, 20)];
    await timeline.reload("room1");
    expect(timeline.messages).toEqual([...rows.slice(0, 120), ...rows.slice(-kPageMessages)]);
    await timeline.load_older();
    while (timeline.gap !== null) await timeline.fill_gap("down");
    expect(timeline.messages).toEqual(rows);
    expect(timeline.complete).toBe(true);
    rows = [...rows, ...posts(320, 20)];
    await timeline.reload("room1");
    expect(timeline.messages).toEqual(rows);
    // back at the end: the rows far above go at once
    timeline.set_at_end(true);
    expect(timeline.messages).toEqual(rows.slice(-2 * kPageMessages));
    expect(timeline.complete).toBe(false);
  });

  it("opens a file no row held from the back end's answer", async () => {
    const rows = posts(0, 150);
    const plan = { room: "room1", message: "p3", index: 1, name: "plan.md" };
    const fake = new FakeApi({ messages: timeline_of(() => rows), find_md_file: () => plan, md_file: () => "# Plan" });
    const frame = new Frame(fake.api);
    frame.roomList.openRoom = "room1";
    await frame.timeline.reload("room1");
    frame.follow_link("plan.md#part");
    await vi.waitFor(() => expect(frame.viewer.current).toEqual(plan));
    expect(fake.called("md_file").map((c) => c.args)).toEqual([["room1", "p3", 1]]);
    expect(fake.called("messages")).toHaveLength(1);
  });
});

// Posts `per` to a time, a second between times, from time `start` on.
function posts_of_times(start: number, n: number, per: number): MessageView[] {
  return posts(0, n).map((m, i) => ({ ...m, id: `s${start + i}`, at: 1_000 * (start + Math.floor(i / per) + 1) }));
}

describe("a search hit far back", () => {
  // A room of 4,000 posts opened at its end, then the hit 3,500 back.
  async function at_hit(rows: () => MessageView[], hit: number) {
    const { fake, answered } = counted_reads(rows);
    const timeline = new TimelineWindow(fake.api, () => "room1");
    await timeline.reload("room1");
    await timeline.reach_back("room1", rows()[hit].at);
    timeline.reached_back();
    return { fake, timeline, answered };
  }

  const ids = (rows: readonly MessageView[]) => rows.map((m) => m.id);

  it("holds the pages around the hit and the newest page, and new messages read neither the gap nor the hit's way", async () => {
    let rows = posts(0, 4_000);
    const { timeline, answered } = await at_hit(() => rows, 500);
    expect(timeline.messages.length).toBeLessThanOrEqual(400);
    expect(ids(timeline.messages)).toEqual(ids([...rows.slice(500 - kAroundMessages, 600), ...rows.slice(-kPageMessages)]));
    expect(timeline.complete).toBe(false);
    expect(timeline.at_end()).toBe(false);
    // 200 messages arrive, 20 between reloads, while the person stays at the hit
    for (let i = 0; i < 10; i++) {
      rows = [...rows, ...posts(rows.length, 20)];
      const from = answered.length;
      await timeline.reload("room1");
      expect(timeline.messages.at(-1)?.id).toBe(rows.at(-1)?.id);
      expect(answered.slice(from).reduce((a, b) => a + b, 0)).toBeLessThanOrEqual(150 + kPageMessages + 20);
    }
    expect(ids(timeline.messages)).toEqual(ids([...rows.slice(450, 600), ...rows.slice(-kPageMessages)]));
    // back at the end: the hit's side goes
    timeline.set_at_end(true);
    expect(timeline.gap).toBeNull();
    expect(ids(timeline.messages)).toEqual(ids(rows.slice(-kPageMessages)));
  });

  // The gap closes from either side, with every message once, also where
  // the pages' edges fall among messages of one time.
  const fills: { name: string; rows: MessageView[]; hit: number; ways: ("down" | "up")[] }[] = [
    { name: "scrolled down to the end", rows: posts(0, 4_000), hit: 500, ways: ["down"] },
    { name: "scrolled up from the newest", rows: posts(0, 4_000), hit: 500, ways: ["up"] },
    { name: "from both sides", rows: posts(0, 4_000), hit: 500, ways: ["down", "up"] },
    { name: "seven messages to a time, downwards", rows: posts_of_times(0, 4_000, 7), hit: 501, ways: ["down"] },
    { name: "seven messages to a time, upwards", rows: posts_of_times(0, 4_000, 7), hit: 501, ways: ["up"] },
    { name: "all of one time across the gap", rows: [...posts(0, 300), ...posts_of_times(400, 700, 700), ...posts(1_200, 150)], hit: 100, ways: ["down", "up"] },
  ];
  for (const fill of fills) {
    it(`fills the gap: ${fill.name}`, async () => {
      const rows = fill.rows;
      const { timeline } = await at_hit(() => rows, fill.hit);
      const first = timeline.messages[0];
      let steps = 0;
      while (timeline.gap !== null && steps < 100) {
        const gap = timeline.gap;
        await timeline.fill_gap(fill.ways[steps % fill.ways.length]);
        steps += 1;
        // each step narrows the gap
        if (timeline.gap !== null) expect(timeline.gap.before - timeline.gap.from).toBeLessThan(gap.before - gap.from);
      }
      expect(timeline.gap).toBeNull();
      expect(ids(timeline.messages)).toEqual(ids(rows.slice(rows.indexOf(first))));
    });
  }

  it("holds nothing inside the gap after two overlapping reloads at a hit, answered in order", async () => {
    let rows = posts(0, 3_000);
    const { fake, timeline } = await at_hit(() => rows, 1_000);
    const read = timeline_of(() => rows);
    const waiting: (() => void)[] = [];
    fake.on("messages", (...args) => new Promise((done) => waiting.push(() => done(read(...args)))));
    rows = [...rows, ...posts(rows.length, 1)];
    const first = timeline.reload("room1");
    rows = [...rows, ...posts(rows.length, 1)];
    const second = timeline.reload("room1");
    while (waiting.length > 0) {
      waiting.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
    await Promise.all([first, second]);
    const gap = timeline.gap!;
    expect(ids(timeline.messages.filter((m) => m.at >= gap.from && m.at < gap.before))).toEqual([]);
  });

  it("keeps a page read into the gap when a reload overtakes it, and drops one read before the person left", async () => {
    let rows = posts(0, 4_000);
    const { fake, timeline } = await at_hit(() => rows, 500);
    const read = timeline_of(() => rows);
    let answer: () => void = () => {};
    fake.on("messages", (...args) => new Promise((resolve) => (answer = () => resolve(read(...args)))));
    const filled = timeline.fill_gap("down");
    fake.on("messages", read);
    rows = [...rows, ...posts(4_000, 5)];
    await timeline.reload("room1");
    answer();
    await filled;
    expect(ids(timeline.messages)).toEqual(ids([...rows.slice(450, 700), ...rows.slice(-kPageMessages)]));
    // read into the gap, then back at the end before it answers
    fake.on("messages", (...args) => new Promise((resolve) => (answer = () => resolve(read(...args)))));
    const late = timeline.fill_gap("up");
    timeline.set_at_end(true);
    answer();
    await late;
    expect(timeline.gap).toBeNull();
    expect(ids(timeline.messages)).toEqual(ids(rows.slice(-kPageMessages)));
  });

  // Every row of the room from the oldest held on is held once, in order,
  // but those dated inside the gap.
  function expect_whole(timeline: TimelineWindow, rows: MessageView[]): void {
    const gap = timeline.gap;
    const oldest = timeline.complete ? -Infinity : (timeline.messages[0]?.at ?? Infinity);
    const want = rows.filter((m) => m.at >= oldest && (gap === null || m.at < gap.from || m.at >= gap.before));
    expect(ids(timeline.messages)).toEqual(ids(want));
  }

  const timings = [
    { name: "one post a second", at: (i: number) => 1_000 * (i + 1) },
    { name: "seven posts to a time", at: (i: number) => 1_000 * (Math.floor(i / 7) + 1) },
  ];
  for (const timing of timings) {
    it(`cuts the newest rows back as messages arrive one by one, and closes the gap over them: ${timing.name}`, async () => {
      const dated = (from: number, n: number) => posts(from, n).map((m, i) => ({ ...m, at: timing.at(from + i) }));
      let rows = dated(0, 1_000);
      const { timeline } = await at_hit(() => rows, 100);
      const arrive = async (n: number) => {
        for (let i = 0; i < n; i++) {
          rows = [...rows, ...dated(rows.length, 1)];
          await timeline.reload("room1");
        }
      };
      await arrive(300);
      expect(timeline.messages.length).toBeLessThanOrEqual(400);
      expect_whole(timeline, rows);
      for (let i = 0; timeline.gap !== null && i < 50; i++) await timeline.fill_gap("down");
      expect(timeline.gap).toBeNull();
      expect_whole(timeline, rows);
      // read into from below, the newest rows are where the view is: they stay
      await timeline.reach_back("room1", rows[20].at);
      timeline.reached_back();
      await timeline.fill_gap("up");
      const below = ids(timeline.messages.filter((m) => m.at >= timeline.gap!.before));
      await arrive(5);
      expect(ids(timeline.messages)).toEqual(expect.arrayContaining(below));
      expect_whole(timeline, rows);
    });
  }

  // Every row from the gap's end on is taken back, and a reload reads that:
  // alone, or answered after a page read into the gap has landed.
  for (const race of [false, true]) {
    it(`goes to a hit inside the gap when every row past it was taken back${race ? ", a page read into it meanwhile" : ""}`, async () => {
      let rows = posts(0, 1_000);
      const read = timeline_of(() => rows);
      const waiting: (() => void)[] = [];
      let hold = false;
      const messages: Handler = (...args) =>
        hold ? new Promise((done) => waiting.push(() => done(read(...args)))) : read(...args);
      const frame = new Frame(new FakeApi({ messages }).api);
      frame.roomList.openRoom = "room1";
      const timeline = frame.timeline;
      await timeline.reload("room1");
      await timeline.reach_back("room1", rows[100].at);
      timeline.reached_back();
      const before = timeline.gap!.before;
      rows = rows.filter((m) => m.at < before);
      if (race) {
        hold = true;
        const filled = timeline.fill_gap("down");
        const reloaded = timeline.reload("room1");
        hold = false;
        waiting.shift()!();
        await filled;
        for (const answer of waiting) answer();
        await reloaded;
      } else {
        await timeline.reload("room1");
        // the newest page stands past the gap
        expect(timeline.gap).not.toBeNull();
        expect(timeline.messages.at(-1)?.id).toBe(rows.at(-1)?.id);
        expect_whole(timeline, rows);
      }
      const hit = rows[400];
      await frame.open_search_hit(
        { room: "room1", roomName: "R", message: hit.id, author: hit.author, at: hit.at, snippet: "" },
        () => ({}) as HTMLElement,
      );
      expect(timeline.foundMessage).toBe(hit.id);
      expect(timeline.at_end()).toBe(false);
      // the newest page beside the hit's, across a gap
      expect(timeline.gap).not.toBeNull();
      expect(timeline.messages.at(-1)?.id).toBe(rows.at(-1)?.id);
      expect_whole(timeline, rows);
    });
  }

  // Random walks over a room with runs of one time: hits, fills either way,
  // arrivals, posts taken back, older pages, to the end and away; after
  // every step the rows held are whole but for the gap.
  for (const seed of [3, 5, 8]) {
    it(`holds every row once, in order, but those in the gap, on a random walk: seed ${seed}`, async () => {
      let state = seed;
      const rand = () => (state = (state * 1_664_525 + 1_013_904_223) >>> 0) / 2 ** 32;
      let rows: MessageView[] = [];
      let at = 1_000;
      const grow = (n: number) => {
        for (let i = 0; i < n; i++) {
          if (rand() < 0.3) at += 1_000;
          for (let run = rand() < 0.01 ? 100 : 1; run > 0; run--) rows.push({ ...posts(rows.length, 1)[0], at });
        }
      };
      grow(3_000 + Math.floor(rand() * 1_000));
      const timeline = new TimelineWindow(new FakeApi({ messages: timeline_of(() => rows) }).api, () => "room1");
      await timeline.reload("room1");
      const steps: [number, () => Promise<void>][] = [
        [0.15, async () => {
          await timeline.reach_back("room1", rows[Math.floor(rand() * rows.length * 0.8)].at);
          timeline.reached_back();
        }],
        [0.45, () => timeline.fill_gap("down")],
        [0.7, () => timeline.fill_gap("up")],
        [0.8, async () => {
          grow(1 + Math.floor(rand() * 5));
          await timeline.reload("room1");
        }],
        [0.85, async () => {
          rows = rows.slice(0, Math.max(10, rows.length - 1 - Math.floor(rand() * 400)));
          await timeline.reload("room1");
        }],
        [0.9, () => timeline.load_older()],
        [1, async () => timeline.set_at_end(rand() < 0.6)],
      ];
      for (let step = 0; step < 40; step++) {
        const r = rand();
        await steps.find(([upTo]) => r < upTo)![1]();
        expect_whole(timeline, rows);
      }
    });
  }
});

describe("reading back to a search hit", () => {
  it("lets the view come back to the end after a read back to a hit fails", async () => {
    const rows = posts(0, 600);
    const read = timeline_of(() => rows);
    const fake = new FakeApi({
      messages: (...args) => (args[1] === rows[10].at ? Promise.reject("the store is damaged") : read(...args)),
    });
    const frame = new Frame(fake.api);
    frame.roomList.openRoom = "room1";
    await frame.timeline.reload("room1");
    const hit = { room: "room1", roomName: "R", message: "p10", author: rows[10].author, at: rows[10].at, snippet: "" };
    await expect(frame.open_search_hit(hit, () => null)).rejects.toBe("the store is damaged");
    // the room shows at its end
    expect(frame.timeline.at_end()).toBe(true);
  });

  // The rows past a hit's pages are drawn once its card is painted: an
  // earlier click's paint does not draw them before the later hit's card.
  it("holds back the rows below the last hit clicked until its own paint", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (paint: FrameRequestCallback) => frames.push(paint));
    try {
      const rows = posts(0, 600);
      const frame = new Frame(new FakeApi({ messages: timeline_of(() => rows) }).api);
      frame.roomList.openRoom = "room1";
      await frame.timeline.reload("room1");
      const click = (i: number) => {
        frame.search.active = true;
        const hit = { room: "room1", roomName: "R", message: rows[i].id, author: rows[i].author, at: rows[i].at, snippet: "" };
        return frame.open_search_hit(hit, () => ({}) as HTMLElement);
      };
      await click(510);
      const first = frames.splice(0);
      await click(530);
      const held = frame.timeline.drawnBefore;
      expect(held).toBe(rows[580].at);
      // the first click's two frames pass
      for (const paint of first) paint(0);
      frames.pop()!(0);
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(frame.timeline.drawnBefore).toBe(held);
      while (frames.length > 0) frames.shift()!(0);
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(frame.timeline.drawnBefore).toBe(Infinity);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

// Posts of room1 one a second, "plan.md" attached to the 10th and the 290th.
function plan_posts(n: number): MessageView[] {
  const plan: MessageFileView = { index: 0, name: "plan.md", size: 5, kind: "md", state: "kept" };
  return posts(0, n).map((m, i) => ({ ...m, files: i === 10 || i === 290 ? [plan] : [] }));
}

describe("relative file links", () => {
  const cases = [
    // the rows held reach the start: they answer alone
    { name: "all rows held", n: 295, asks: false },
    // p290 is held, p10 is not: the earliest is the back end's to name
    { name: "the newest page held", n: 300, asks: true },
  ];
  for (const c of cases) {
    it(`opens the earliest file of a repeated name, as when every row was held: ${c.name}`, async () => {
      const rows = plan_posts(c.n);
      const whole = find_markdown_file("plan.md", "room1", rows);
      expect(whole?.message).toBe("p10");
      const fake = new FakeApi({
        messages: timeline_of(() => rows),
        find_md_file: () => whole,
        md_file: () => "# Plan",
      });
      const frame = new Frame(fake.api);
      frame.roomList.openRoom = "room1";
      await frame.timeline.reload("room1");
      if (c.asks) {
        expect(frame.timeline.complete).toBe(false);
        expect(frame.timeline.messages.some((m) => m.id === "p290")).toBe(true);
      } else {
        await frame.timeline.reach_back("room1", kRoomStart);
        expect(frame.timeline.complete).toBe(true);
      }
      frame.follow_link("docs/plan.md");
      await vi.waitFor(() => expect(frame.viewer.current).not.toBeNull());
      expect(frame.viewer.current?.message).toBe("p10");
      expect(fake.called("find_md_file").map((f) => f.args)).toEqual(c.asks ? [["room1", "plan.md"]] : []);
    });
  }

  it("says a busy store is busy, not that the file is missing", async () => {
    const busy = "a backup is running; try again in a moment";
    const fake = new FakeApi({ messages: timeline_of(() => posts(0, 300)), find_md_file: () => Promise.reject(busy) });
    const frame = new Frame(fake.api);
    frame.roomList.openRoom = "room1";
    await frame.timeline.reload("room1");
    frame.follow_link("plan.md");
    await vi.waitFor(() => expect(frame.banners.linkNotice).not.toBe(""));
    expect(frame.banners.linkNotice).toBe(busy);
    expect(frame.viewer.current).toBeNull();
  });
});
