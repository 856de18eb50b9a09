/// <reference types="node" />
// The front end's costs in Debian's chromium, through a Release test host
// whose store nolvane-seed-store wrote: 50 rooms, 50,000 messages, and
// "Room 0" holding 10,000 of them (1,000 kept pictures, 500 mentions).
// "window" (scripts/bench window), each beside the same figure for the
// "Small room" of 100 messages in the same run:
//   opening Room 0 from another room, to the first paint of its timeline
//     (target 1,500 ms, and 2 times the small room's); a `changed` reload
//     adding one message, to the paint of its card (150 ms, and 1.5 times the
//     small room's); a key typed in the composer with Room 0 open, from the
//     key to the laid-out field (16 ms, median and 95th percentile)
//   opening Settings until the storage section is drawn (300 ms, and 1.5
//     times its six chained calls' round trips); a keep-time change up to the
//     plan text shown (100 ms beyond storage_plan's round trip)
// "app" (scripts/bench app, beside the real window's memory and CPU):
//   scrolling Room 0 from bottom to top: pictures cached at once (at most
//     40) and photo_data calls in flight for one picture (at most 1); a
//     search over the 50,000 messages, from the last keystroke to the hits
//     painted (median 100 ms, slowest 200 ms), beside the store's own
//     full-text query on the same store (nolvane-seed-store search); a
//     search hit 3,500 messages back: at most 400 cards held, the click to
//     its card within 1.5 times a hit on the newest page, and a new message
//     while there within 1.5 times the same room at its end
// Every figure is printed with whether its target held; a missed target
// does not fail the run.
import { execFileSync } from "node:child_process";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, test } from "vitest";

import { install_bridge_shim } from "../../tests/e2e/bridge-shim";
import { Host, launch_browser } from "../../tests/e2e/fixture";
import { install_probe, type ProbeCall } from "./probe";

const kBigRoom = "Room 0";
const kOtherRoom = "Room 1";
const kNewest = "m9999";
// Room 1's newest: the rooms after the first share messages 10,000 on in turn.
const kOtherNewest = "m49980";
// a room of 100 messages of its own, the anchor of the big room's figures
const kSmallRoom = "Small room";
const kSmallNewest = "s99";
// Nothing listens there: the made-up identity never reaches a relay.
const kNoRelay = { address: "http://127.0.0.1:9" };

type Row = { name: string; value: number; unit: string; target: string; held: boolean };
const rows: Row[] = [];

function figure(name: string, value: number, unit: string, limit: number, more = false): void {
  const held = more ? value >= limit : value <= limit;
  rows.push({ name, value, unit, target: `${more ? ">=" : "<="} ${limit} ${unit}`, held });
}

function note(name: string, value: number, unit: string): void {
  rows.push({ name, value, unit, target: "reported", held: true });
}

function print_rows(): void {
  const lines = rows.map(
    (r) =>
      `${r.name.padEnd(58)} ${r.value.toFixed(1).padStart(9)} ${r.unit.padEnd(8)} ${r.target.padEnd(14)} ${
        r.target === "reported" ? "" : r.held ? "held" : "MISSED"
      }`,
  );
  process.stdout.write(`\n${lines.join("\n")}\n`);
}

function stats(values: number[]): { median: number; p95: number; max: number } {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

function seed_tool(): string {
  const tool = process.env.NOLVANE_SEED_STORE_BIN;
  if (!tool) throw new Error("NOLVANE_SEED_STORE_BIN must name nolvane-seed-store");
  return tool;
}

let browser: Browser;
let host: Host;
let page: Page;
let data = "";

async function open_room(name: string, last: string): Promise<{ paint: number; messages: number }> {
  return page.evaluate(
    async ([name, last]) => {
      const probe = window.__probe!;
      const button = [...document.querySelectorAll<HTMLButtonElement>('[aria-label="Rooms"] button.nav')].find(
        (b) => b.querySelector(".trunc")?.textContent === `# ${name}`,
      );
      if (!button) throw new Error(`no room ${name} in the sidebar`);
      const before = probe.calls.length;
      const start = performance.now();
      button.click();
      await probe.until(() => document.getElementById(`message-${last}`) !== null, 60_000);
      const painted = await probe.after_paint();
      const call = probe.calls.slice(before).find((c) => c.cmd === "messages");
      return { paint: painted - start, messages: call?.answered ? call.answered - call.sent : -1 };
    },
    [name, last],
  );
}

beforeAll(async () => {
  host = await Host.start(kNoRelay, (folder) => {
    data = folder;
    const picture = process.env.NOLVANE_BENCH_PICTURE;
    if (!picture) throw new Error("NOLVANE_BENCH_PICTURE must name the picture every photo keeps");
    execFileSync(seed_tool(), ["--data", folder, "fill", "--small", "100", "--picture", picture], {
      stdio: "inherit",
    });
  });
  browser = await launch_browser();
  page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  // the probe first, so that the shim's socket is the observed one
  await page.addInitScript(install_probe);
  await page.addInitScript(install_bridge_shim, host.token);
  await page.goto(host.page_address);
  // items out of view are not rendered, so present is what counts
  await page.waitForSelector(`#message-${kNewest}`, { state: "attached", timeout: 120_000 });
}, 600_000);

afterAll(async () => {
  print_rows();
  await browser?.close();
  await host?.stop();
});

describe("window", () => {
  test("opening the room of 10,000 messages", async () => {
    const paints: number[] = [];
    const answers: number[] = [];
    const small: number[] = [];
    for (let i = 0; i < 5; i++) {
      await open_room(kOtherRoom, kOtherNewest);
      const opened = await open_room(kBigRoom, kNewest);
      paints.push(opened.paint);
      answers.push(opened.messages);
      await open_room(kOtherRoom, kOtherNewest);
      small.push((await open_room(kSmallRoom, kSmallNewest)).paint);
    }
    const p = stats(paints);
    const anchor = stats(small).median;
    figure("open Room 0: first paint of the timeline, median of 5", p.median, "ms", 1500);
    figure("open Room 0: first paint of the timeline, slowest of 5", p.max, "ms", 1500);
    note("open Room 0: the messages call alone, median", stats(answers).median, "ms");
    note("open the small room (anchor): first paint of the timeline, median of 5", anchor, "ms");
    figure("open Room 0: its median as a ratio to the small room's", p.median / anchor, "x", 2);
  }, 600_000);

  // `room` open: five `changed` reloads, each adding one message to `store_room`.
  async function changed_reloads(room: string, last: string, store_room: string | null) {
    await open_room(room, last);
    const times: number[] = [];
    const renders: number[] = [];
    for (let n = 1; n <= 5; n++) {
      const more = store_room === null ? [] : ["--room", store_room];
      execFileSync(seed_tool(), ["--data", data, "add", String(n), ...more]);
      const id = store_room === null ? `new${n}` : `${store_room}-new${n}`;
      const got = await page.evaluate(async (id) => {
        const probe = window.__probe!;
        const before = probe.calls.length;
        const start = performance.now();
        probe.emit("changed", null);
        await probe.until(() => document.getElementById(`message-${id}`) !== null, 60_000);
        const painted = await probe.after_paint();
        const call = probe.calls.slice(before).find((c) => c.cmd === "messages");
        return { all: painted - start, render: call?.answered ? painted - call.answered : -1 };
      }, id);
      times.push(got.all);
      renders.push(got.render);
    }
    return { renders: stats(renders), times: stats(times) };
  }

  test("a changed reload adding one message", async () => {
    const small = await changed_reloads(kSmallRoom, kSmallNewest, "small");
    // Room 0 last: the typing figures are taken with it open
    const { renders: r, times: t } = await changed_reloads(kBigRoom, kNewest, null);
    figure("changed reload adding a message: messages answer to painted card, median of 5", r.median, "ms", 150);
    figure("changed reload adding a message: messages answer to painted card, slowest", r.max, "ms", 150);
    note("changed reload adding a message: event to painted card, median (the calls included)", t.median, "ms");
    note("changed reload in the small room (anchor): answer to painted card, median of 5", small.renders.median, "ms");
    note("changed reload in the small room (anchor): event to painted card, median", small.times.median, "ms");
    figure("changed reload: answer to painted card, median as a ratio to the small room's", r.median / small.renders.median, "x", 1.5);
    figure("changed reload: event to painted card, median as a ratio to the small room's", t.median / small.times.median, "x", 1.5);
  }, 600_000);

  // Keys typed into the composer of the open room, each from the key to the laid-out field.
  async function type_keys(): Promise<{ keys: number[]; called: string[] }> {
    const field = page.getByRole("textbox", { name: "Message", exact: true });
    await field.click();
    await page.evaluate(() => {
      const w = window as unknown as { __keys: number[]; __keysWatched?: boolean };
      w.__keys = [];
      if (w.__keysWatched) return;
      w.__keysWatched = true;
      let down = 0;
      document.addEventListener("keydown", (e) => (down = e.timeStamp), true);
      document.addEventListener(
        "input",
        () => {
          // after the page's own handlers and the effects they scheduled
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            void document.body.getBoundingClientRect();
            w.__keys.push(performance.now() - down);
          };
          channel.port2.postMessage(null);
        },
        true,
      );
    });
    const before = await page.evaluate(() => window.__probe!.calls.length);
    await field.pressSequentially("the beds are wet after the rain and the beans grow well", { delay: 40 });
    const keys = await page.evaluate(() => (window as unknown as { __keys: number[] }).__keys);
    const called = await page.evaluate((from) => window.__probe!.calls.slice(from).map((c) => c.cmd), before);
    await field.fill("");
    return { keys, called };
  }

  test("typing in the composer", async () => {
    await open_room(kSmallRoom, kSmallNewest);
    const small = stats((await type_keys()).keys);
    await open_room(kBigRoom, kNewest);
    const { keys, called } = await type_keys();
    const k = stats(keys);
    figure(`typing: per key, median of ${keys.length}`, k.median, "ms", 16);
    figure("typing: per key, 95th percentile", k.p95, "ms", 16);
    figure("typing: per key, slowest", k.max, "ms", 16);
    note(`typing: bridge calls made while typing (${[...new Set(called)].join(" ") || "none"})`, called.length, "calls");
    note("typing with the small room open (anchor): per key, median", small.median, "ms");
    note("typing with the small room open (anchor): per key, 95th percentile", small.p95, "ms");
  }, 600_000);
});

describe("window settings", () => {
  // the six commands Settings opens with, each waiting for the one before
  const kOpening = ["backup_status", "own_names", "storage_report", "key_code", "notifications_available", "invites"];

  test("opening Settings until the storage section is drawn, and a keep-time preview", async () => {
    const opens: number[] = [];
    const ratios: number[] = [];
    const previews: number[] = [];
    for (let i = 0; i < 5; i++) {
      const got = await page.evaluate(async (opening) => {
        const probe = window.__probe!;
        const button = [...document.querySelectorAll<HTMLButtonElement>('[aria-label="You"] button')].find(
          (b) => b.textContent?.trim() === "Settings",
        );
        if (!button) throw new Error("no Settings button");
        const before = probe.calls.length;
        const start = performance.now();
        button.click();
        await probe
          .until(() => document.querySelector('[aria-label^="Storage of "]') !== null, 60_000)
          .catch(() => {
            const done = probe.calls.slice(before).map((c) => `${c.cmd}${c.answered === null ? "…" : ""}`);
            throw new Error(`Settings did not draw the storage rooms; calls: ${done.join(" ")}`);
          });
        const painted = await probe.after_paint();
        // the rest of the chain ends before the keep time changes, so that nothing else is in flight
        await probe.until(() => probe.calls.slice(before).some((c) => c.cmd === "invites" && c.answered !== null), 60_000);
        const chainPainted = await probe.after_paint();
        const calls = probe.calls.slice(before).filter((c) => opening.includes(c.cmd) && c.answered !== null);
        const seen = calls.map((c) => c.cmd);
        if (seen.join(" ") !== opening.join(" ")) throw new Error(`Settings opened with ${seen.join(" ")}`);
        const trips = calls.reduce((sum, c) => sum + (c.answered! - c.sent), 0);
        // a keep-time change up to the plan text shown
        const list = document.querySelector<HTMLSelectElement>('select[aria-label="Keep photos on this device"]')!;
        const planBefore = probe.calls.length;
        const changed = performance.now();
        list.value = list.value === "0" ? "7" : "0";
        list.dispatchEvent(new Event("change", { bubbles: true }));
        const storage = () => document.querySelector('[aria-label="Storage on this computer"]');
        await probe
          .until(() => /would go/.test(storage()?.querySelector('[role="status"]')?.textContent ?? ""), 60_000)
          .catch(() => {
            const done = probe.calls.slice(planBefore).map((c) => `${c.cmd}${c.answered === null ? "…" : ""}`);
            throw new Error(`no plan shown; calls: ${done.join(" ")}; storage: ${storage()?.textContent?.slice(0, 300)}`);
          });
        const planPainted = await probe.after_paint();
        const plan = probe.calls.slice(planBefore).find((c) => c.cmd === "storage_plan");
        const planTrip = plan?.answered ? plan.answered - plan.sent : 0;
        // Cancel drops the preview; Close closes Settings
        [...document.querySelectorAll<HTMLButtonElement>('[aria-label="Storage on this computer"] button')]
          .find((b) => b.textContent?.trim() === "Cancel")
          ?.click();
        [...document.querySelectorAll<HTMLButtonElement>('[aria-label="Settings"] .mhead button')][0]?.click();
        return { open: painted - start, chain: chainPainted - start, trips, preview: planPainted - changed - planTrip };
      }, kOpening);
      opens.push(got.open);
      ratios.push(got.trips > 0 ? got.chain / got.trips : 0);
      previews.push(got.preview);
    }
    figure("open Settings: to the storage section drawn, median of 5", stats(opens).median, "ms", 300);
    figure("open Settings: all six steps painted, as a ratio to their round trips, median", stats(ratios).median, "x", 1.5);
    figure("keep-time change: plan shown beyond storage_plan's round trip, median", stats(previews).median, "ms", 100);
  }, 600_000);
});

describe("app", () => {
  test("scrolling the room from bottom to top", async () => {
    await open_room(kOtherRoom, kOtherNewest);
    await open_room(kBigRoom, kNewest);
    const before = await page.evaluate(() => window.__probe!.calls.length);
    const result = await page.evaluate(async () => {
      const probe = window.__probe!;
      const list = document.querySelector<HTMLElement>('[role="log"][aria-label="Messages"]')!;
      let cached = 0;
      let steps = 0;
      // the bottom first: heights of items never shown are estimates until they come into view
      for (let i = 0; i < 20 && list.scrollTop + list.clientHeight < list.scrollHeight - 1; i++) {
        list.scrollTop = list.scrollHeight;
        await probe.until(() => true, 1000);
      }
      const start = performance.now();
      for (;;) {
        const earlier = list.querySelector(".earlier");
        if (list.scrollTop === 0 && earlier === null) break;
        list.scrollTop = Math.max(0, list.scrollTop - 900);
        steps += 1;
        // one frame: the blocks that came into view are seen and their loads start
        await probe.until(() => true, 5000);
        await probe.after_paint();
        cached = Math.max(cached, list.querySelectorAll(".photoblock img").length);
      }
      return { cached, steps, ms: performance.now() - start, oldest: document.getElementById("message-m0") !== null };
    });
    // let the last loads end before counting
    await page.waitForTimeout(2000);
    const calls: ProbeCall[] = await page.evaluate(
      (from) => window.__probe!.calls.slice(from).filter((c) => c.cmd === "photo_data"),
      before,
    );
    const cachedAfter = await page.evaluate(() => document.querySelectorAll(".photoblock img").length);
    const byKey = new Map<string, ProbeCall[]>();
    for (const c of calls) {
      const key = `${c.args.room}/${c.args.message}/${c.args.index}`;
      byKey.set(key, [...(byKey.get(key) ?? []), c]);
    }
    let inFlight = 0;
    for (const list of byKey.values()) {
      for (const c of list) {
        const end = c.answered ?? Infinity;
        const overlapping = list.filter((o) => o.sent < end && (o.answered ?? Infinity) > c.sent).length;
        inFlight = Math.max(inFlight, overlapping);
      }
    }
    if (!result.oldest) throw new Error("the scroll did not reach the oldest message");
    figure("scroll to the top: pictures cached at once, most", Math.max(result.cached, cachedAfter), "pictures", 40);
    figure("scroll to the top: photo_data in flight for one picture, most", inFlight, "calls", 1);
    note("scroll to the top: photo_data calls", calls.length, "calls");
    note("scroll to the top: pictures asked for", byKey.size, "pictures");
    note(`scroll to the top: time for ${result.steps} steps of 900 px`, result.ms, "ms");
  }, 600_000);

  test("a search over 50,000 messages", async () => {
    const box = page.getByRole("textbox", { name: "Search messages", exact: true });
    const queries = ["4242", "river 31337", "garden", "12345"];
    const times: number[] = [];
    const calls: number[] = [];
    const waits: number[] = [];
    const paints: number[] = [];
    const store: { fts_ms: number; rows_ms: number }[] = [];
    let most = 0;
    await page.evaluate(() => {
      const w = window as unknown as { __last: number };
      document.addEventListener("keydown", (e) => (w.__last = e.timeStamp), true);
    });
    for (const query of queries) {
      await box.click();
      // watched from before the first key, so that the typing tool's own wait after the last key is not counted
      const before = await page.evaluate((query) => {
        const probe = window.__probe!;
        const from = probe.calls.length;
        const w = window as unknown as { __painted: Promise<number> };
        // hits of earlier texts may be on screen while typing: the answer for the whole text counts
        w.__painted = probe
          .until(() => {
            const asked = probe.calls.slice(from).filter((c) => c.cmd === "search" && c.args.query === query);
            if (asked.length === 0 || asked[asked.length - 1].answered === null) return false;
            const shown = document.querySelector(".searchresults .hits");
            return shown !== null && !shown.textContent!.includes("Searching…");
          }, 60_000)
          .then(() => probe.after_paint());
        return from;
      }, query);
      await box.pressSequentially(query, { delay: 60 });
      const got = await page.evaluate(async () => {
        const w = window as unknown as { __painted: Promise<number>; __last: number };
        return { painted: await w.__painted, key: w.__last };
      });
      const asked: ProbeCall[] = await page.evaluate(
        (from) => window.__probe!.calls.slice(from).filter((c) => c.cmd === "search"),
        before,
      );
      const last = asked.filter((c) => c.args.query === query).pop()!;
      times.push(got.painted - got.key);
      calls.push(last.answered! - last.sent);
      // where the time goes: the wait for a call in flight, the call, the paint
      waits.push(last.sent - got.key);
      paints.push(got.painted - last.answered!);
      // calls overlapping in time: the page keeps one in flight
      for (const c of asked)
        most = Math.max(most, asked.filter((o) => o.sent < (c.answered ?? Infinity) && (o.answered ?? Infinity) > c.sent).length);
      const hits = await page.locator(".searchresults .hit").count();
      note(`search "${query}": hits shown`, hits, "hits");
      note(`search "${query}": search calls while typing`, asked.length, "calls");
      // the anchor: the store's own query on the same store, while the page is idle
      store.push(JSON.parse(execFileSync(seed_tool(), ["--data", data, "search", query], { encoding: "utf8" })));
      note(`search "${query}": the search call`, calls[calls.length - 1], "ms");
      note(`search "${query}": its answer to painted hits`, paints[paints.length - 1], "ms");
      note(`search "${query}": the store's full-text query (anchor)`, store[store.length - 1].fts_ms, "ms");
      await box.fill("");
      // the next query starts with Room 0 shown again and no call in flight
      await page.evaluate(
        (id) =>
          window.__probe!.until(
            () => document.getElementById(id) !== null && window.__probe!.calls.every((c) => c.answered !== null),
            60_000,
          ),
        `message-${kNewest}`,
      );
    }
    const t = stats(times);
    figure("search: last keystroke to painted hits, median of 4", t.median, "ms", 100);
    figure("search: last keystroke to painted hits, slowest", t.max, "ms", 200);
    note("search: the search call alone, slowest", Math.max(...calls), "ms");
    note("search: last keystroke to the last call sent, slowest", Math.max(...waits), "ms");
    note("search: its answer to painted hits, slowest", Math.max(...paints), "ms");
    note("search: the store's full-text query (anchor), median of the 4", stats(store.map((s) => s.fts_ms)).median, "ms");
    note("search: the store's full-text query (anchor), slowest", Math.max(...store.map((s) => s.fts_ms)), "ms");
    note("search: the hit rows made from it, slowest", Math.max(...store.map((s) => s.rows_ms)), "ms");
    figure("search: search calls in flight at once, most", most, "calls", 1);
  }, 600_000);

  // A new message in Room 0 through a `changed` event, to its card painted,
  // once the page has settled (no call in flight, what it drew painted): the
  // person stays where they are.
  let added = 100;
  async function new_message_painted(): Promise<number> {
    await page.evaluate(async () => {
      const probe = window.__probe!;
      await probe.until(() => probe.calls.every((c) => c.answered !== null), 60_000);
      await probe.after_paint();
      await probe.after_paint();
    });
    added += 1;
    execFileSync(seed_tool(), ["--data", data, "add", String(added)]);
    return page.evaluate(async (id) => {
      const probe = window.__probe!;
      const start = performance.now();
      probe.emit("changed", null);
      await probe.until(() => document.getElementById(`message-${id}`) !== null, 60_000);
      return (await probe.after_paint()) - start;
    }, `new${added}`);
  }

  test("a search hit far back in Room 0", async () => {
    const box = page.getByRole("textbox", { name: "Search messages", exact: true });
    // the message 3,500 back, and one on the newest page as the anchor
    const hits = [
      { name: "3,500 back", n: 6499 },
      { name: "on the newest page", n: 9950 },
    ];
    const clicks = new Map<string, number[]>();
    const cards = new Map<string, number[]>();
    const arrivals = new Map<string, number[]>();
    for (let round = 0; round < 4; round++) {
      for (const hit of hits) {
        await open_room(kOtherRoom, kOtherNewest);
        await open_room(kBigRoom, kNewest);
        await box.click();
        await box.fill(String(hit.n));
        const target = page.locator(".searchresults .hit", { hasText: `message ${hit.n} about` }).first();
        await target.waitFor({ timeout: 60_000 });
        const painted = await page.evaluate(async (id) => {
          const probe = window.__probe!;
          const button = [...document.querySelectorAll<HTMLElement>(".searchresults .hit")].find((b) =>
            b.textContent!.includes(`message ${id} about`),
          )!;
          const start = performance.now();
          button.click();
          await probe.until(() => document.getElementById(`message-m${id}`) !== null, 60_000);
          return (await probe.after_paint()) - start;
        }, hit.n);
        clicks.set(hit.name, [...(clicks.get(hit.name) ?? []), painted]);
        const held = await page.evaluate(() => document.querySelectorAll(".messages > .item").length);
        cards.set(hit.name, [...(cards.get(hit.name) ?? []), held]);
        // while the person stays at the hit
        arrivals.set(hit.name, [...(arrivals.get(hit.name) ?? []), await new_message_painted()]);
        await box.fill("");
      }
      // the same room at its end
      await open_room(kOtherRoom, kOtherNewest);
      await open_room(kBigRoom, kNewest);
      arrivals.set("at the end", [...(arrivals.get("at the end") ?? []), await new_message_painted()]);
    }
    const far = stats(clicks.get("3,500 back")!).median;
    const near = stats(clicks.get("on the newest page")!).median;
    const atHit = stats(arrivals.get("3,500 back")!).median;
    const atEnd = stats(arrivals.get("at the end")!).median;
    figure("search hit 3,500 back: cards held, most", Math.max(...cards.get("3,500 back")!), "cards", 400);
    note("search hit 3,500 back: click to the hit's card painted, median of 4", far, "ms");
    note("search hit on the newest page (anchor): click to its card painted, median", near, "ms");
    figure("search hit 3,500 back: click to card as a ratio to the anchor's", far / near, "x", 1.5);
    note("search hit 3,500 back: a new message to its card painted, median", atHit, "ms");
    note("Room 0 at its end (anchor): a new message to its card painted, median", atEnd, "ms");
    figure("search hit 3,500 back: a new message as a ratio to the room at its end", atHit / atEnd, "x", 1.5);
  }, 600_000);
});
