/// <reference types="node" />
// The real front end in chromium, through the test host to the real core.
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { Host, launch_browser, open_page, Relay } from "./fixture";

let relay: Relay;
let browser: Browser;
let host: Host;
let page: Page;

beforeAll(async () => {
  relay = await Relay.start();
  browser = await launch_browser();
});

afterAll(async () => {
  await browser?.close();
  await relay?.stop();
});

afterEach(async () => {
  await page?.close();
  await host?.stop();
});

async function start(): Promise<void> {
  host = await Host.start(relay);
  page = await open_page(browser, host);
}

// A command through the page's bridge: its result, or its error text.
function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; err?: string }> {
  return page.evaluate(
    ([cmd, args]) =>
      window.__nolvane_bridge!.invoke(cmd as string, args as Record<string, unknown>).then(
        (ok) => ({ ok }),
        (err) => ({ err: String(err) }),
      ),
    [cmd, args] as const,
  );
}

type Heard = { event: string; payload: unknown };

// Starts recording the window events the page hears.
async function record_events(): Promise<void> {
  await page.evaluate(async () => {
    const seen: Heard[] = [];
    (window as unknown as { seen: Heard[] }).seen = seen;
    for (const event of ["attachments", "error"]) {
      await window.__nolvane_bridge!.listen(event, (payload) => seen.push({ event, payload }));
    }
  });
}

function events(): Promise<Heard[]> {
  return page.evaluate(() => (window as unknown as { seen: Heard[] }).seen);
}

describe("the page through the test host", () => {
  it("leaves the splash for the login screen once the status answers", async () => {
    await start();
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    expect(await page.getByText("Starting nolvane…").count()).toBe(0);
  });

  it("answers suggest_digits with three digits", async () => {
    await start();
    const { ok } = await invoke("suggest_digits");
    expect(ok).toMatch(/^\d{3}$/);
  });

  it("gives the shell's texts for unknown names and a missing argument", async () => {
    await start();
    const rows: { cmd: string; args: Record<string, unknown>; err: string }[] = [
      { cmd: "no_such_command", args: {}, err: "no command named no_such_command" },
      { cmd: "messages", args: {}, err: "the command messages needs room as string" },
      { cmd: "resume_rooms", args: { room: "r" }, err: "no command named resume_rooms" },
    ];
    for (const row of rows) expect(await invoke(row.cmd, row.args), row.cmd).toEqual({ err: row.err });
  });

  it("turns a dropped folder and PNG into one attachments event that carries the refusal", async () => {
    await start();
    const files = join(host.folder, "files");
    mkdirSync(join(files, "folder"), { recursive: true });
    writeFileSync(join(files, "a.png"), Buffer.from("\x89PNG\r\n\x1a\nrest", "latin1"));
    expect(await invoke("set_room_in_view", { room: "r" })).toEqual({ ok: null });
    await record_events();
    await host.control("window", { event: "drop", paths: [join(files, "folder"), join(files, "a.png")] });
    await expect.poll(async () => (await events()).length).toBe(1);
    const [attachments] = await events();
    expect(attachments.event).toBe("attachments");
    const payload = attachments.payload as { room: string; pending: { name: string }[]; refused: string[] };
    expect(payload.room).toBe("r");
    expect(payload.pending.map((row) => row.name)).toEqual(["a.png"]);
    expect(payload.refused).toEqual([expect.stringContaining("folder")]);
  });

  it("keeps the warning on a HEIC file until it is confirmed as a file", async () => {
    await start();
    const heic = join(host.folder, "p.heic");
    writeFileSync(heic, Buffer.concat([Buffer.from("\0\0\0\x18ftypheic", "latin1"), Buffer.alloc(16)]));
    await invoke("set_room_in_view", { room: "r" });
    await host.control("window", { event: "drop", paths: [heic] });
    const listed = async () =>
      (await invoke("pending_attachments", { room: "r" })).ok as Record<string, unknown>[];
    await expect.poll(async () => (await listed()).length).toBe(1);
    const [row] = await listed();
    expect(row.warning).toEqual(expect.any(String));
    const confirmed = await invoke("confirm_attachment_as_file", { room: "r", id: row.id });
    expect((confirmed.ok as Record<string, unknown>[])[0].warning).toBeUndefined();
    expect((await listed())[0].warning).toBeUndefined();
  });

  it("refuses a second socket with the same token", async () => {
    await start();
    await invoke("suggest_digits");
    const second = await page.evaluate(
      ([address, token]) =>
        new Promise<string>((resolve) => {
          const socket = new WebSocket(`ws://${new URL(address).host}/bridge`);
          socket.onopen = () => socket.send(JSON.stringify({ token }));
          socket.onmessage = () => resolve("answered");
          socket.onclose = () => resolve("closed");
        }),
      [host.page_address, host.token] as const,
    );
    expect(second).toBe("closed");
    // The first connection goes on.
    expect((await invoke("suggest_digits")).ok).toMatch(/^\d{3}$/);
  });

  it("closes the socket on a frame that is not JSON, and the host goes on", async () => {
    host = await Host.start(relay);
    page = await browser.newPage();
    await page.goto(host.page_address);
    const code = await page.evaluate(
      ([address, token]) =>
        new Promise<number>((resolve) => {
          const socket = new WebSocket(`ws://${new URL(address).host}/bridge`);
          socket.onopen = () => {
            socket.send(JSON.stringify({ token }));
            socket.send("not json");
          };
          socket.onclose = (e) => resolve(e.code);
        }),
      [host.page_address, host.token] as const,
    );
    expect(code).toBe(1003);
    expect(host.alive()).toBe(true);
    expect(await host.control("state")).toHaveProperty("visible");
  });

  it("refuses an image from another origin by its policy, without a request", async () => {
    let requests = 0;
    const other: Server = createServer((_, res) => {
      requests += 1;
      res.end();
    });
    await new Promise<void>((resolve) => other.listen(0, "127.0.0.2", resolve));
    try {
      await start();
      const { port } = other.address() as { port: number };
      const violation = await page.evaluate(
        (src) =>
          new Promise<string>((resolve) => {
            document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective));
            const img = new Image();
            img.src = src;
            document.body.appendChild(img);
          }),
        `http://127.0.0.2:${port}/probe.png`,
      );
      expect(violation).toBe("img-src");
      await page.waitForTimeout(200);
      expect(requests).toBe(0);
    } finally {
      other.close();
    }
  });
});
