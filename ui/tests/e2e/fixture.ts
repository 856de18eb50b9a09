/// <reference types="node" />
// What each browser test stands on: a relay on loopback, a test host per
// person (each on its own data folder, naming that relay), and Debian's
// chromium with the WebSocket bridge installed before the page's scripts.
import { type ChildProcess, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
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

  static async start(): Promise<Relay> {
    const folder = mkdtempSync(join(tmpdir(), "nolvane-e2e-relay-"));
    const child = spawn(required("NOLVANE_RELAY_BIN"), ["--listen", "127.0.0.1:0", "--data", folder], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    const line = await first_line(child, "the relay");
    const address = line.startsWith("http") ? line : `http://${line}`;
    return new Relay(address, child, folder);
  }

  async stop(): Promise<void> {
    await stop(this.child);
    rmSync(this.folder, { recursive: true, force: true });
  }
}

export class Host {
  private constructor(
    readonly page_address: string,
    readonly token: string,
    readonly folder: string,
    private readonly child: ChildProcess,
  ) {}

  // A host on a fresh data folder whose settings name the relay; `seed`
  // writes into the folder before the host opens it.
  static async start(relay: { address: string }, seed?: (data: string) => void): Promise<Host> {
    const folder = mkdtempSync(join(tmpdir(), "nolvane-e2e-host-"));
    const data = join(folder, "data");
    mkdirSync(data, { mode: 0o700 });
    writeFileSync(join(data, "app.json"), JSON.stringify({ server: relay.address }));
    seed?.(data);
    const child = spawn(required("NOLVANE_TEST_HOST_BIN"), ["--data", data], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    const announced = JSON.parse(await first_line(child, "the test host"));
    return new Host(announced.page, announced.token, folder, child);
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

  async stop(): Promise<void> {
    await stop(this.child);
    rmSync(this.folder, { recursive: true, force: true });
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

// A page of the host with the bridge installed, loaded.
export async function open_page(browser: Browser, host: Host): Promise<Page> {
  const page = await browser.newPage();
  await page.addInitScript(install_bridge_shim, host.token);
  await page.goto(host.page_address);
  return page;
}
