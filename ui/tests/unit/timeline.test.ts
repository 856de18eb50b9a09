import { fireEvent, render, screen } from "@testing-library/svelte";
import { tick } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Frame } from "../../src/frame.svelte";
import type { MessageView, RoomSummary } from "../../src/rows";
import Timeline from "../../src/Timeline.svelte";
import { FakeApi, type Handler, timeline_of } from "./fake_api";
import { golden } from "./golden";

// System lines keep the DOM small; the windowing does not look at kinds.
function lines(n: number): MessageView[] {
  const base = golden<MessageView>("MessageView");
  return Array.from({ length: n }, (_, i) => ({ ...base, kind: "joined", id: `m${i}`, text: `line ${i}` }));
}

function posts(from: number, n: number): MessageView[] {
  const base = golden<MessageView>("MessageView");
  return Array.from({ length: n }, (_, i) => ({ ...base, id: `p${from + i}`, text: `post ${from + i}` }));
}

// Posts a second apart from the `from`th on, as a room's back end holds them.
function dated_posts(from: number, n: number): MessageView[] {
  return posts(from, n).map((m, i) => ({ ...m, at: 1_000 * (from + i + 1) }));
}

function room_posts(n: number): MessageView[] {
  return dated_posts(0, n);
}

// A frame with room "r" open over a back end holding `rows` (or what it
// gives at each read), answered by `messages`.
async function open_over(
  rows: MessageView[] | (() => MessageView[]),
  messages: Handler = timeline_of(typeof rows === "function" ? rows : () => rows),
): Promise<{ frame: Frame; fake: FakeApi }> {
  const fake = new FakeApi({ messages });
  const frame = new Frame(fake.api);
  frame.roomList.openRoom = "r";
  await frame.timeline.reload("r");
  return { frame, fake };
}

function rendered_ids(): string[] {
  return [...document.querySelectorAll(".messages > .item")].map((e) => e.id);
}

describe("Timeline", () => {
  it("renders the newest page of a long room and reads older pages on request", async () => {
    const { frame } = await open_over(room_posts(250));
    render(Timeline, { frame });
    expect(rendered_ids()).toHaveLength(100);
    expect(rendered_ids()[0]).toBe("message-p150");
    expect(rendered_ids().at(-1)).toBe("message-p249");
    await fireEvent.click(screen.getByText("Show earlier messages"));
    await vi.waitFor(() => expect(rendered_ids()[0]).toBe("message-p50"));
    await fireEvent.click(screen.getByText("Show earlier messages"));
    await vi.waitFor(() => expect(rendered_ids()).toHaveLength(250));
    expect(screen.queryByText("Show earlier messages")).toBeNull();
  });

  it("keeps the elements of items that stay when a reload adds one", async () => {
    const frame = new Frame(new FakeApi().api);
    frame.timeline.messages = lines(3);
    render(Timeline, { frame });
    const kept = document.getElementById("joined-m1");
    frame.timeline.messages = [...lines(3).map((m) => ({ ...m })), ...lines(4).slice(3)];
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(rendered_ids()).toEqual(["joined-m0", "joined-m1", "joined-m2", "joined-m3"]);
    expect(document.getElementById("joined-m1")).toBe(kept);
  });

  it("reads back to a search hit older than the pages held and opens at it", async () => {
    const rows = room_posts(1200);
    const { frame } = await open_over(rows);
    render(Timeline, { frame });
    const hit = rows[10];
    await frame.open_search_hit(
      { room: "r", roomName: "R", message: hit.id, author: hit.author, at: hit.at, snippet: "" },
      (id) => document.getElementById(id),
    );
    expect(frame.timeline.foundMessage).toBe("p10");
    // the pages around it and the newest page, with the stretch between them to read on a scroll
    expect(rendered_ids()[0]).toBe("message-p0");
    expect(rendered_ids()).toContain("message-p10");
    expect(rendered_ids().at(-1)).toBe("message-p1199");
    expect(rendered_ids()).toHaveLength(210);
    expect(screen.getByText("Show more messages")).toBeTruthy();
    // the mark reads into the stretch until it closes, every message drawn once
    for (let i = 0; i < 20 && screen.queryByText("Show more messages") !== null; i++) {
      await fireEvent.click(screen.getByText("Show more messages"));
      await new Promise((resolve) => setTimeout(resolve, 0));
      await tick();
    }
    expect(screen.queryByText("Show more messages")).toBeNull();
    expect(rendered_ids()).toEqual(rows.map((m) => `message-${m.id}`));
  });
});

// jsdom lays nothing out: each item is 50 px high in a timeline 200 px high,
// the gap's mark takes no height, and the view's box is at the window's top.
const kItemPx = 50;
const kBoxPx = 200;
const kLayout = ["scrollHeight", "clientHeight", "scrollTop", "getBoundingClientRect", "scrollIntoView"] as const;

// The top of an item or mark of the timeline within the view's box.
function top_in_view(element: Element): number {
  const list = element.parentElement!;
  const siblings = [...list.children];
  const above = siblings.slice(0, siblings.indexOf(element)).filter((c) => c.classList.contains("item")).length;
  return above * kItemPx - list.scrollTop;
}

function install_layout(): () => void {
  const saved = kLayout.map((name) => [name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name)] as const);
  const tops = new WeakMap<Element, number>();
  Object.defineProperties(HTMLElement.prototype, {
    getBoundingClientRect: {
      configurable: true,
      value(this: HTMLElement) {
        if (this.classList.contains("messages")) return { top: 0, bottom: kBoxPx };
        const top = this.parentElement?.classList.contains("messages") ? top_in_view(this) : 0;
        return { top, bottom: top + (this.classList.contains("item") ? kItemPx : 0) };
      },
    },
    // "center": the item in the middle of the view
    scrollIntoView: {
      configurable: true,
      value(this: HTMLElement) {
        const list = this.parentElement!;
        list.scrollTop += top_in_view(this) - (kBoxPx - kItemPx) / 2;
      },
    },
    scrollHeight: {
      configurable: true,
      get(this: HTMLElement) {
        return Math.max(kBoxPx, this.querySelectorAll(":scope > .item").length * kItemPx);
      },
    },
    clientHeight: { configurable: true, get: () => kBoxPx },
    scrollTop: {
      configurable: true,
      get(this: HTMLElement) {
        return tops.get(this) ?? 0;
      },
      set(this: HTMLElement, top: number) {
        tops.set(this, Math.max(0, Math.min(top, this.scrollHeight - this.clientHeight)));
      },
    },
  });
  return () => {
    for (const [name, descriptor] of saved)
      if (descriptor) Object.defineProperty(HTMLElement.prototype, name, descriptor);
      else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
  };
}

function log(): HTMLElement {
  return screen.getByRole("log", { name: "Messages" });
}

function from_end(): number {
  const list = log();
  return list.scrollHeight - list.scrollTop - list.clientHeight;
}

// The person scrolls the timeline to this position.
async function scroll_to(top: number): Promise<void> {
  log().scrollTop = top;
  await fireEvent.scroll(log());
}

async function arrive(frame: Frame, more: MessageView[]): Promise<void> {
  frame.timeline.messages = [...frame.timeline.messages, ...more];
  await tick();
}

describe("Timeline following the conversation", () => {
  let uninstall: () => void;
  beforeEach(() => (uninstall = install_layout()));
  afterEach(() => uninstall());

  it("opens at the newest item, also in a room longer than what is rendered", async () => {
    for (const n of [3, 20, 1200]) {
      const frame = new Frame(new FakeApi().api);
      frame.timeline.messages = lines(n);
      const { unmount } = render(Timeline, { frame });
      await tick();
      expect(from_end(), `${n} items`).toBe(0);
      expect(log().scrollTop, `${n} items`).toBe(Math.max(0, n * kItemPx - kBoxPx));
      unmount();
    }
  });

  it("stays at the end as items arrive while within a few pixels of it, and stays put further up", async () => {
    for (const [above, follows] of [
      [0, true],
      [6, true],
      [60, false],
    ] as const) {
      const frame = new Frame(new FakeApi().api);
      frame.timeline.messages = posts(0, 10);
      const { unmount } = render(Timeline, { frame });
      await tick();
      await scroll_to(10 * kItemPx - kBoxPx - above);
      const top = log().scrollTop;
      await arrive(frame, posts(10, 2));
      if (follows) expect(from_end(), `${above} px above the end`).toBe(0);
      else expect(log().scrollTop, `${above} px above the end`).toBe(top);
      expect(screen.queryByRole("button", { name: /New messages/ }) !== null, `${above} px above the end`).toBe(
        !follows,
      );
      unmount();
    }
  });

  it("goes to the end for the person's own post even when scrolled up", async () => {
    const room = "r1";
    const sent = posts(0, 11);
    const fake = new FakeApi({
      send_with_attachments: () => null,
      messages: () => sent,
      pending_attachments: () => [],
    });
    const frame = new Frame(fake.api);
    frame.roomList.openRoom = room;
    frame.timeline.messages = sent.slice(0, 10);
    render(Timeline, { frame });
    await tick();
    await scroll_to(0);
    frame.compose.draft(room).text = "post 10";
    expect(await frame.send_message()).toBe(true);
    await tick();
    expect(from_end()).toBe(0);
    expect(screen.queryByRole("button", { name: /New messages/ })).toBeNull();
  });

  it("counts the new messages below a view scrolled up, and goes to the end on a click", async () => {
    const frame = new Frame(new FakeApi().api);
    frame.timeline.messages = posts(0, 10);
    render(Timeline, { frame });
    await tick();
    await scroll_to(100);
    await arrive(frame, [...posts(10, 2), ...lines(1)]);
    expect(log().scrollTop).toBe(100);
    expect(screen.getByRole("button", { name: "New messages (2)" })).toBeTruthy();
    await arrive(frame, posts(12, 1));
    await fireEvent.click(screen.getByRole("button", { name: "New messages (3)" }));
    expect(from_end()).toBe(0);
    expect(screen.queryByRole("button", { name: /New messages/ })).toBeNull();
    // at the end again, the view follows as before
    await arrive(frame, posts(13, 1));
    expect(from_end()).toBe(0);

    // scrolling down to the end by hand also clears the count
    await scroll_to(0);
    await arrive(frame, posts(14, 1));
    await scroll_to(log().scrollHeight);
    expect(screen.queryByRole("button", { name: /New messages/ })).toBeNull();
  });

  it("keeps the view where it was when older items are put above it, and lets them go back at the end", async () => {
    const { frame } = await open_over(room_posts(350));
    render(Timeline, { frame });
    await tick();
    await scroll_to(100);
    await vi.waitFor(() => expect(rendered_ids()).toHaveLength(200));
    // the item at the top of the view before is there still
    expect(log().scrollTop).toBe(100 * kItemPx + 100);
    await scroll_to(0);
    await vi.waitFor(() => expect(rendered_ids()).toHaveLength(300));
    await scroll_to(0);
    await vi.waitFor(() => expect(rendered_ids()).toHaveLength(350));
    await scroll_to(log().scrollHeight);
    await vi.waitFor(() => expect(rendered_ids()).toHaveLength(200));
    expect(from_end()).toBe(0);
    expect(rendered_ids()[0]).toBe("message-p150");
  });

  it("keeps a search hit where the search put it when items arrive", async () => {
    const frame = new Frame(new FakeApi().api);
    frame.timeline.messages = posts(0, 10);
    render(Timeline, { frame });
    await tick();
    frame.timeline.foundMessage = "p2";
    await tick();
    // the search centres the hit without a scroll event reaching the timeline first
    log().scrollTop = 50;
    await arrive(frame, posts(10, 1));
    expect(log().scrollTop).toBe(50);
  });

  it("holds the rows under a view scrolled up while it grows, cuts back at the end, reads older pages again", async () => {
    let rows: MessageView[] = [];
    const { frame } = await open_over(() => rows);
    render(Timeline, { frame });
    await tick();
    for (let i = 0; i < 15; i++) {
      rows = [...rows, ...dated_posts(rows.length, 20)];
      await frame.timeline.reload("r");
      await tick();
    }
    const ids = () => rendered_ids().map((id) => id.replace("message-", ""));
    const newest = () => rows.slice(-200).map((m) => m.id);
    expect(ids()).toEqual(newest());
    // one screen up
    await scroll_to(log().scrollTop - kBoxPx);
    const top = log().scrollTop;
    const under = ids();
    for (let i = 0; i < 10; i++) {
      rows = [...rows, ...dated_posts(rows.length, 20)];
      await frame.timeline.reload("r");
      await tick();
      expect(ids().slice(0, under.length)).toEqual(under);
      expect(log().scrollTop).toBe(top);
    }
    await scroll_to(log().scrollHeight);
    await tick();
    expect(ids()).toEqual(newest());
    // up to the top, three times: each older page joins the rows held
    for (let i = 0; i < 3; i++) {
      await scroll_to(0);
      await vi.waitFor(() => expect(ids()).toHaveLength(300 + 100 * i));
      const first = rows.findIndex((m) => m.id === ids()[0]);
      expect(ids()).toEqual(rows.slice(first).map((m) => m.id));
    }
  });

  it("holds a search hit far back when a scroll event of the view still at the end comes during the read", async () => {
    const rows = room_posts(600);
    const hit = rows[10];
    const read = timeline_of(() => rows);
    // the reads back to the hit wait until the scroll event below
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    let asked = false;
    const messages: Handler = (...args) => {
      const answer = read(...args);
      if (args[1] !== hit.at) return answer;
      asked = true;
      return gate.then(() => answer);
    };
    const { frame } = await open_over(() => rows, messages);
    render(Timeline, { frame });
    await tick();
    const opening = frame.open_search_hit(
      { room: "r", roomName: "R", message: hit.id, author: hit.author, at: hit.at, snippet: "" },
      (id) => document.getElementById(id),
    );
    await vi.waitFor(() => expect(asked).toBe(true));
    // the list has not moved yet: the event says it is at the end
    expect(from_end()).toBe(0);
    await fireEvent.scroll(log());
    release();
    await opening;
    expect(rendered_ids()[0]).toBe("message-p0");
    expect(rendered_ids()).toContain("message-p10");
    expect(rendered_ids()).toHaveLength(110 + 100);
    expect(frame.timeline.foundMessage).toBe("p10");
  });

  // From a search hit far back down through the gap to the end, and back up
  // to the hit a page at a time, while messages arrive: every message is
  // drawn once, in order, also where many share a time.
  const roads = [
    { name: "one post a second", rows: room_posts(400) },
    {
      name: "seven posts to a time",
      rows: room_posts(400).map((m, i) => ({ ...m, at: 1_000 * (Math.floor(i / 7) + 1) })),
    },
  ];
  for (const road of roads) {
    it(`scrolls from a hit far back to the end and back: ${road.name}`, async () => {
      let rows = road.rows;
      const { frame, fake } = await open_over(() => rows);
      render(Timeline, { frame });
      await tick();
      const hit = rows[102];
      const ids = () => rendered_ids().map((id) => id.replace("message-", ""));
      const slice_of = (from: string) => rows.slice(rows.findIndex((m) => m.id === from)).map((m) => m.id);
      const arrived = () => {
        rows = [...rows, ...posts(rows.length, 3).map((m, i) => ({ ...m, at: rows.at(-1)!.at + 1_000 * (i + 1) }))];
        return frame.timeline.reload("r");
      };
      // what the scroll starts (a page read) is answered and drawn
      const settled = async () => {
        await new Promise((resolve) => setTimeout(resolve, 0));
        await tick();
      };
      fake.calls.length = 0;
      await frame.open_search_hit(
        { room: "r", roomName: "R", message: hit.id, author: hit.author, at: hit.at, snippet: "" },
        (id) => document.getElementById(id),
      );
      await tick();
      // the room shown is not read again: the hit's pages alone
      expect(fake.calls.map((c) => [c.name, ...c.args.slice(1)])).toEqual([
        ["messages", hit.at, 50],
        ["messages", hit.at, null, 100],
      ]);
      expect(top_in_view(document.getElementById(`message-${hit.id}`)!)).toBe((kBoxPx - kItemPx) / 2);
      const first = ids()[0];
      // down three screens at a time, three messages arriving every fifth
      // step: the gap closes before the view reaches the end
      let closed = false;
      for (let step = 1; from_end() > 0 && step < 500; step++) {
        await scroll_to(log().scrollTop + 3 * kBoxPx);
        await settled();
        if (step % 5 === 0) await arrived();
        await tick();
        const now = ids();
        expect(new Set(now).size).toBe(now.length);
        if (frame.timeline.gap !== null || frame.timeline.at_end()) continue;
        closed = true;
        expect(now).toEqual(slice_of(first));
      }
      expect(closed).toBe(true);
      // at the end only the newest pages stay, the new messages drawn
      expect(ids()).toEqual(slice_of(ids()[0]));
      expect(ids().length).toBeLessThan(210);
      // and back up to the hit, a page at a time
      for (let step = 1; !ids().includes(hit.id) && step < 500; step++) {
        await scroll_to(log().scrollTop - 3 * kBoxPx);
        await settled();
        if (step % 5 === 0) await arrived();
        await tick();
        expect(ids()).toEqual(slice_of(ids()[0]));
      }
      expect(ids()).toContain(hit.id);
    });
  }

  // A change's reload and a hit's reads in the room shown, answered in either
  // order: neither drops what the other read.
  const orders = [
    { name: "a reload on its way at the click, answered after the hit's pages", early: true, reloadFirst: false },
    { name: "a reload started during the hit's reads, answered first", early: false, reloadFirst: true },
    { name: "a reload started during the hit's reads, answered after them", early: false, reloadFirst: false },
  ];
  for (const order of orders) {
    it(`holds both the hit and the new message: ${order.name}`, async () => {
      let rows = dated_posts(0, 600);
      const hit = rows[100];
      const read = timeline_of(() => rows);
      const waiting: { hit: boolean; answer: () => void }[] = [];
      let hold = false;
      const fake = new FakeApi({
        messages: (...args) =>
          hold
            ? new Promise((done) => waiting.push({ hit: args[1] === hit.at, answer: () => done(read(...args)) }))
            : read(...args),
      });
      const frame = new Frame(fake.api);
      frame.roomList.openRoom = "r";
      await frame.timeline.reload("r");
      hold = true;
      const arrive = () => {
        rows = [...rows, ...dated_posts(600, 1)];
        return frame.timeline.reload("r");
      };
      const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
      const early = order.early ? arrive() : null;
      const click = frame.open_search_hit(
        { room: "r", roomName: "R", message: hit.id, author: hit.author, at: hit.at, snippet: "" },
        () => null,
      );
      await settled();
      const change = early ?? arrive();
      await settled();
      for (const first of [order.reloadFirst, !order.reloadFirst]) {
        for (const w of waiting.filter((w) => w.hit !== first)) w.answer();
        await settled();
      }
      await Promise.all([click, change]);
      const ids = frame.timeline.messages.map((m) => m.id);
      expect(ids).toContain(hit.id);
      expect(ids).toContain("p600");
      // and none twice, none held inside the gap
      expect(new Set(ids).size).toBe(ids.length);
      const gap = frame.timeline.gap;
      if (gap !== null) expect(frame.timeline.messages.filter((m) => m.at >= gap.from && m.at < gap.before)).toEqual([]);
    });
  }

  // A hit's read keeps the newest rows as they were: it does not stand for
  // the read of a change that started before it.
  it("reads the newest rows at a change whose room list is read while the hit's pages are", async () => {
    let rows = dated_posts(0, 600);
    const hit = rows[100];
    let list: (rooms: RoomSummary[]) => void = () => {};
    const fake = new FakeApi({ rooms: () => new Promise((done) => (list = done)), messages: timeline_of(() => rows) });
    const frame = new Frame(fake.api);
    frame.roomList.openRoom = "r";
    await frame.timeline.reload("r");
    rows = [...rows, ...dated_posts(600, 1)];
    const change = frame.reload_all();
    await frame.open_search_hit(
      { room: "r", roomName: "R", message: hit.id, author: hit.author, at: hit.at, snippet: "" },
      () => null,
    );
    list([{ ...golden<RoomSummary>("RoomSummary"), id: "r" }]);
    await change;
    const ids = frame.timeline.messages.map((m) => m.id);
    expect(ids).toContain(hit.id);
    expect(ids).toContain("p600");
  });
});

describe("Hits clicked while reads are on their way", () => {
  // Clicks on hits while an earlier hit's pages or a change's reload are on
  // their way, the reads at hit `first` answered before the rest: the last
  // hit clicked is held and marked, and every message from the oldest held
  // on is held once, or lies inside the gap.
  const overtaken = [
    { name: "a far hit, then one on the pages held", before: [], hits: [100, 850], first: 100 },
    { name: "two far hits, the first answered first", before: [], hits: [100, 300], first: 100 },
    { name: "two far hits, the second answered first", before: [], hits: [100, 300], first: 300 },
    { name: "a hit older than all held while a change reads around the gap", before: [300], hits: [50], first: 50 },
    { name: "a hit inside the gap while a change reads around it", before: [300], hits: [500], first: 500 },
  ];
  for (const c of overtaken) {
    it(`shows the last hit clicked: ${c.name}`, async () => {
      let rows = dated_posts(0, 1000);
      const read = timeline_of(() => rows);
      const waiting: { at: unknown; answer: () => void }[] = [];
      let hold = false;
      const fake = new FakeApi({
        messages: (...args) =>
          hold
            ? new Promise((done) => waiting.push({ at: args[1], answer: () => done(read(...args)) }))
            : read(...args),
      });
      const frame = new Frame(fake.api);
      frame.roomList.openRoom = "r";
      await frame.timeline.reload("r");
      await frame.timeline.load_older();
      await frame.timeline.load_older();
      const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
      const find = (id: string) =>
        frame.timeline.messages.some((m) => `message-${m.id}` === id) ? document.createElement("div") : null;
      const click = (i: number) =>
        frame.open_search_hit(
          { room: "r", roomName: "R", message: rows[i].id, author: rows[i].author, at: rows[i].at, snippet: "" },
          find,
        );
      for (const i of c.before) await click(i);
      hold = true;
      const pending: Promise<void>[] = [];
      if (c.before.length > 0) {
        rows = [...rows, ...dated_posts(1000, 1)];
        pending.push(frame.timeline.reload("r"));
      }
      for (const i of c.hits) {
        pending.push(click(i));
        await settled();
      }
      for (const first of [true, false]) {
        for (const w of waiting.splice(0)) {
          if ((w.at === rows[c.first].at) === first) w.answer();
          else waiting.push(w);
        }
        await settled();
      }
      hold = false;
      for (const w of waiting.splice(0)) w.answer();
      await Promise.all(pending);
      const last = rows[c.hits.at(-1)!];
      const ids = frame.timeline.messages.map((m) => m.id);
      expect(ids).toContain(last.id);
      expect(frame.timeline.foundMessage).toBe(last.id);
      const gap = frame.timeline.gap;
      const inGap = (m: MessageView) => gap !== null && m.at >= gap.from && m.at < gap.before;
      expect(ids).toEqual(rows.filter((m) => m.at >= frame.timeline.messages[0].at && !inGap(m)).map((m) => m.id));
    });
  }
});
