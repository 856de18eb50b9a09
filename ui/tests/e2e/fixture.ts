/// <reference types="node" />
// What each browser test stands on: a relay on loopback, a test host per
// person (each on its own data folder, naming that relay), and Debian's
// chromium with the WebSocket bridge installed before the page's scripts.
import { type ChildProcess, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer, type Server, Socket } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { type Browser, chromium, type Page } from "playwright-core";

import { install_bridge_shim } from "./bridge-shim";

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the program the browser tests run`);
  return value;
}

// The program's first line of standard output; its standard error is kept for failures.
function first_line(child: ChildProcess, what: string): Promise<string> {
  return new Promise((resolve, reject) => {
    let errors = "";
    child.stderr?.on("data", (chunk) => (errors += String(chunk)));
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", (line) => resolve(line));
    child.once("exit", (code) => reject(new Error(`${what} ended with ${code} before its first line:\n${errors}`)));
  });
}

async function stop(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  await ended;
}

export class Relay {
  private constructor(
    readonly address: string,
    private readonly child: ChildProcess,
    private readonly folder: string,
  ) {}

  // public_url: the address the clients use when it is not the relay's own (a proxy in front of it).
  // extra: further flags, such as "--update-answer FILE".
  static async start(public_url?: string, extra: string[] = []): Promise<Relay> {
    const folder = mkdtempSync(join(tmpdir(), "nolvane-e2e-relay-"));
    // The built-in sign-in provider, which the hosts' stand-in browser completes.
    const args = ["--listen", "127.0.0.1:0", "--data", folder, "--test-sign-in", ...extra];
    if (public_url !== undefined) args.push("--public-url", public_url);
    const child = spawn(required("NOLVANE_RELAY_BIN"), args, { stdio: ["ignore", "pipe", "pipe"] });
    const line = await first_line(child, "the relay");
    const address = line.startsWith("http") ? line : `http://${line}`;
    return new Relay(address, child, folder);
  }

  // SIGSTOP: the relay keeps its connections and answers nothing until resume().
  pause(): void {
    this.child.kill("SIGSTOP");
  }

  resume(): void {
    this.child.kill("SIGCONT");
  }

  async stop(): Promise<void> {
    this.resume();
    await stop(this.child);
    rmSync(this.folder, { recursive: true, force: true });
  }
}

export class Host {
  // The host's standard error since its first line, for a failing test to show.
  log = "";

  private constructor(
    readonly page_address: string,
    readonly token: string,
    readonly folder: string,
    readonly data: string,
    private readonly child: ChildProcess,
  ) {}

  // A host on a fresh data folder whose settings name the relay (or a proxy in front of it),
  // which `from` may write into before the host opens it; or, given a data folder, on that one
  // as it is (it outlives the host).
  // program: another copy of the test host (NOLVANE_TEST_HOST_BIN's by default).
  // env: the host's environment, this process's by default.
  static async start(
    relay: { readonly address: string },
    from?: string | ((data: string) => void),
    program: string = required("NOLVANE_TEST_HOST_BIN"),
    env: NodeJS.ProcessEnv = process.env,
  ): Promise<Host> {
    const folder = mkdtempSync(join(tmpdir(), "nolvane-e2e-host-"));
    const data = typeof from === "string" ? from : join(folder, "data");
    if (typeof from !== "string") {
      mkdirSync(data, { mode: 0o700 });
      writeFileSync(join(data, "app.json"), JSON.stringify({ server: relay.address }));
      from?.(data);
    }
    const child = spawn(program, ["--data", data], {
      stdio: ["ignore", "pipe", "pipe"],
      env,
    });
    const announced = JSON.parse(await first_line(child, "the test host"));
    const host = new Host(announced.page, announced.token, folder, data, child);
    child.stderr?.on("data", (chunk) => (host.log += String(chunk)));
    return host;
  }

  get origin(): string {
    return new URL(this.page_address).origin;
  }

  // A request to /control/…, with the token as a bearer.
  async control(path: string, body?: unknown): Promise<unknown> {
    const response = await fetch(`${this.origin}/control/${path}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { Authorization: `Bearer ${this.token}` },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`/control/${path} answered ${response.status}`);
    return response.json();
  }

  alive(): boolean {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // SIGTERM, as the session's end sends it; the milliseconds until the host ended, with a SIGKILL
  // after `limit`. Its data stays for another host to start on, until stop().
  async terminate(limit = 20_000): Promise<number> {
    const began = Date.now();
    const kill = setTimeout(() => this.child.kill("SIGKILL"), limit);
    await stop(this.child);
    clearTimeout(kill);
    const took = Date.now() - began;
    // The last lines may still be in the pipe at the exit; a child of the host
    // holding it open is given up on.
    const stderr = this.child.stderr;
    if (stderr && !stderr.closed) {
      let timer: NodeJS.Timeout | undefined;
      await Promise.race([
        new Promise((resolve) => stderr.once("close", resolve)),
        new Promise((resolve) => (timer = setTimeout(resolve, 2_000))),
      ]);
      clearTimeout(timer);
    }
    return took;
  }

  // The host's process id, for a measurement of its own.
  get pid(): number | undefined {
    return this.child.pid;
  }

  async stop(): Promise<void> {
    await stop(this.child);
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// A TCP proxy in front of the relay that can hold the traffic, cut the
// connections and stay unreachable, and come back: the relay as a device sees
// it while the network or the server is down. It listens before the relay
// starts, so that the relay can name it as its public address (the sign-in
// page must be on the address the hosts use).
export class FaultProxy {
  private state: "open" | "held" | "down" = "open";
  private readonly pairs = new Set<{ client: Socket; upstream: Socket; held: Buffer[][] }>();
  private heldUp = 0;
  private lastTraffic = Date.now();
  private target: URL | null = null;

  private constructor(
    readonly address: string,
    private readonly server: Server,
  ) {}

  static async start(): Promise<FaultProxy> {
    let proxy: FaultProxy | null = null;
    const server = createServer((client) => proxy?.accept(client));
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const { port } = server.address() as { port: number };
    proxy = new FaultProxy(`http://127.0.0.1:${port}`, server);
    return proxy;
  }

  forward_to(relay: Relay): void {
    this.target = new URL(relay.address);
  }

  private accept(client: Socket): void {
    const target = this.target;
    if (this.state === "down" || target === null) {
      client.destroy();
      return;
    }
    const upstream = new Socket();
    const pair = { client, upstream, held: [[], []] as Buffer[][] };
    this.pairs.add(pair);
    const forward = (from: Socket, to: Socket, queue: Buffer[]) => {
      from.on("data", (chunk: Buffer) => {
        this.lastTraffic = Date.now();
        if (this.state === "open") {
          to.write(chunk);
        } else {
          queue.push(chunk);
          if (from === client) this.heldUp += chunk.length;
        }
      });
      from.on("end", () => to.end());
      from.on("error", () => to.destroy());
      from.on("close", () => {
        to.destroy();
        this.pairs.delete(pair);
      });
    };
    forward(client, upstream, pair.held[0]);
    forward(upstream, client, pair.held[1]);
    upstream.connect(Number(target.port), target.hostname);
  }

  // Resolves once nothing has passed either way for `ms`, so that what comes next is not mixed with
  // a pass still running; fails after `timeout`.
  async quiet(ms: number, timeout = 20_000): Promise<void> {
    const end = Date.now() + timeout;
    while (Date.now() - this.lastTraffic < ms) {
      if (Date.now() > end) throw new Error(`the relay's traffic did not settle for ${ms} ms`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // From now on nothing passes either way; connections stay open and what is sent waits.
  hold(): void {
    this.state = "held";
    this.heldUp = 0;
  }

  // What the clients have sent towards the relay since hold().
  held_up(): number {
    return this.heldUp;
  }

  // Cuts the connections that tried to reach the relay while held, dropping what was held, and
  // refuses new ones: for the devices that spoke, the relay is gone; an idle one notices nothing.
  down(): void {
    this.state = "down";
    for (const pair of [...this.pairs]) {
      if (pair.held[0].length === 0) continue;
      pair.client.destroy();
      pair.upstream.destroy();
      this.pairs.delete(pair);
    }
  }

  // Traffic passes again; what was held goes first, in order.
  release(): void {
    this.state = "open";
    for (const pair of this.pairs) {
      for (const chunk of pair.held[0].splice(0)) pair.upstream.write(chunk);
      for (const chunk of pair.held[1].splice(0)) pair.client.write(chunk);
    }
  }

  async stop(): Promise<void> {
    this.state = "down";
    for (const pair of this.pairs) {
      pair.client.destroy();
      pair.upstream.destroy();
    }
    this.pairs.clear();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }
}

export async function launch_browser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.NOLVANE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    // As root in a container chromium has no sandbox of its own.
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
}

// The locale and time zone every page has, so that local times compare as exact texts.
export const kPageLocale = { locale: "en-US", timezoneId: "UTC" } as const;

// A page of the host with the bridge installed, loaded.
export async function open_page(browser: Browser, host: Host): Promise<Page> {
  const page = await browser.newPage(kPageLocale);
  await page.addInitScript(install_bridge_shim, host.token);
  await page.goto(host.page_address);
  return page;
}
