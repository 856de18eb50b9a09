import { fireEvent, render, screen, waitFor } from "@testing-library/svelte";
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";

import { kOutsideAppText } from "../../src/bridge";
import RootApp from "../../src/RootApp.svelte";
import type { AppStatus } from "../../src/rows";
import { FakeApi, fails } from "./fake_api";
import { golden } from "./golden";

const kLogin: AppStatus = golden<AppStatus>("AppStatus");

function start(fake: FakeApi) {
  return render(RootApp, { load: async () => fake.api });
}

afterEach(() => {
  vi.useRealTimers();
});

describe("RootApp", () => {
  it("outside the app shows the login screen with the text, and its buttons do nothing", async () => {
    render(RootApp, { load: () => Promise.reject(kOutsideAppText) });
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", kOutsideAppText);
    await fireEvent.click(screen.getByText("Continue with Google"));
    expect(screen.queryByText("Finish in your browser")).toBeNull();
    expect(screen.getByText("Continue with Google")).toBeTruthy();
  });

  it("shows only the splash until the first status answers", async () => {
    let answer: (s: AppStatus) => void = () => {};
    const fake = new FakeApi({ status: () => new Promise<AppStatus>((resolve) => (answer = resolve)) });
    const { container } = start(fake);
    await waitFor(() => expect(fake.names()).toContain("status"));
    expect(container.textContent).toBe("Starting nolvane…");
    answer(kLogin);
    expect(await screen.findByText("Continue with GitHub")).toBeTruthy();
  });

  it("shows the login stage with the failure's text when the status fails", async () => {
    const fake = new FakeApi({ status: fails("status is not built yet") });
    start(fake);
    expect((await screen.findByRole("alert")).textContent).toBe("status is not built yet");
    await fireEvent.click(screen.getByText("Use another server"));
    // the built-in default relay address of the initial status
    expect((screen.getByLabelText("Server address") as HTMLInputElement).value).toBe("http://127.0.0.1:8787");
  });

  it("over a locked keyring asks for the prompt once after painting, then only on Try again, and goes on once open", async () => {
    const text = "the OS key store is locked, so the store key cannot be read; unlock the keyring";
    const locked: AppStatus = { stage: "login", server: "x", message: text, keyringLocked: true };
    let painted = false;
    let prompt: (v: null) => void = () => {};
    const fake = new FakeApi({
      status: () => locked,
      unlock_keyring: () => {
        expect(painted).toBe(true);
        return new Promise((resolve) => (prompt = resolve));
      },
      rooms: () => [],
    });
    start(fake);
    const note = await screen.findByText(text);
    painted = true;
    expect(note.getAttribute("role")).toBe("status");
    expect(screen.queryByText("Continue with Google")).toBeNull();
    expect(screen.queryByText("Continue with GitHub")).toBeNull();
    expect(screen.queryByText("Use another server")).toBeNull();  // it feeds only the hidden buttons
    const again = screen.getByRole("button", { name: "Try again" }) as HTMLButtonElement;
    await waitFor(() => expect(fake.called("unlock_keyring").length).toBe(1));
    expect(again.disabled).toBe(true);  // the prompt is up
    prompt(null);  // refused: the status stays the same
    await waitFor(() => expect(again.disabled).toBe(false));
    fake.emit("changed");
    await waitFor(() => expect(fake.called("status").length).toBeGreaterThanOrEqual(3));
    expect(fake.called("unlock_keyring").length).toBe(1);
    expect(fake.called("login")).toEqual([]);

    fake.on("status", () => ({ stage: "ready", server: "x" }));
    await fireEvent.click(again);
    expect(fake.called("unlock_keyring").length).toBe(2);
    prompt(null);  // unlocked: the store opened
    expect(await screen.findByText("No rooms yet.")).toBeTruthy();
    expect(fake.called("unlock_keyring").length).toBe(2);
  });

  it("clears a connected banner after 4,000 ms, unless reconnecting comes first", async () => {
    vi.useFakeTimers();
    const fake = new FakeApi({ status: () => ({ stage: "ready", server: "x" }) });
    start(fake);
    await vi.waitFor(() => expect(screen.getByText("Make a room on the left to start talking.")).toBeTruthy(), {
      timeout: 15_000,
    });
    fake.emit("connection", { state: "connected", message: "connected again" });
    await vi.advanceTimersByTimeAsync(3999);
    expect(screen.queryByText("connected again")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(screen.queryByText("connected again")).toBeNull();

    fake.emit("connection", { state: "connected", message: "connected again" });
    await vi.advanceTimersByTimeAsync(2000);
    fake.emit("connection", { state: "reconnecting", message: "connection lost, reconnecting" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(screen.queryByText("connection lost, reconnecting")).not.toBeNull();
  });

  it("sends an invitation of blanks as null", async () => {
    const fake = new FakeApi({
      status: () => ({ stage: "signup", server: "x", email: "ann@example.org" }),
      suggest_digits: () => "123",
      signup: () => fails("no")(),
    });
    start(fake);
    await screen.findByText("ann@example.org");
    await fireEvent.input(screen.getByLabelText("Your name"), { target: { value: " Ann Lee " } });
    await fireEvent.input(screen.getByLabelText("Nickname"), { target: { value: "ann" } });
    await waitFor(() => expect((screen.getByLabelText("Digits") as HTMLInputElement).value).toBe("123"));
    await fireEvent.input(screen.getByLabelText("Invitation"), { target: { value: "   " } });
    await fireEvent.click(screen.getByText("Create my account"));
    await waitFor(() => expect(fake.called("signup")).toHaveLength(1));
    expect(fake.called("signup")[0].args).toEqual([" Ann Lee ", "ann.123", null]);
  });

  // What the sign-up answers is told on the main window that follows.
  const signupRows: { name: string; answer: string | null; told: string | null }[] = [
    { name: "the invitation used", answer: null, told: null },
    {
      name: "the invitation passed over",
      answer: "The invitation was not used (this invitation has expired); this server signs people up without one.",
      told: "The invitation was not used (this invitation has expired); this server signs people up without one.",
    },
  ];
  for (const row of signupRows) {
    it(`after a sign-up with ${row.name}`, async () => {
      let stage = "signup";
      const fake = new FakeApi({
        status: () => ({ stage, server: "x", email: "ann@example.org" }),
        suggest_digits: () => "123",
        rooms: () => [],
        signup: () => {
          stage = "ready";
          return row.answer;
        },
      });
      start(fake);
      await screen.findByText("ann@example.org");
      await fireEvent.input(screen.getByLabelText("Your name"), { target: { value: "Ann" } });
      await fireEvent.input(screen.getByLabelText("Nickname"), { target: { value: "ann" } });
      await waitFor(() => expect((screen.getByLabelText("Digits") as HTMLInputElement).value).toBe("123"));
      await fireEvent.input(screen.getByLabelText("Invitation"), { target: { value: "abc" } });
      await fireEvent.click(screen.getByText("Create my account"));
      await waitFor(() => expect(screen.queryByText("ann@example.org")).toBeNull());
      expect(screen.queryByText(/The invitation was not used/)?.textContent ?? null).toBe(row.told);
    });
  }

  describe("login", () => {
    const rows: { name: string; typed: string | null; setServer: string | null; failing: boolean }[] = [
      { name: "an empty address", typed: "   ", setServer: null, failing: false },
      { name: "the current address", typed: " https://relay.example.org ", setServer: null, failing: false },
      { name: "a changed address", typed: " http://127.0.0.1:9000 ", setServer: "http://127.0.0.1:9000", failing: false },
      { name: "a refused address", typed: "http://bad", setServer: "http://bad", failing: true },
    ];
    for (const row of rows) {
      it(row.name, async () => {
        const fake = new FakeApi({
          status: () => kLogin,
          set_server: row.failing ? fails("the server address is not valid") : () => null,
          login: () => fails("the login was cancelled")(),
        });
        start(fake);
        await fireEvent.click(await screen.findByText("Use another server"));
        if (row.typed !== null)
          await fireEvent.input(screen.getByLabelText("Server address"), { target: { value: row.typed } });
        await fireEvent.click(screen.getByText("Continue with GitHub"));
        const text = row.failing ? "the server address is not valid" : "the login was cancelled";
        await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
        expect(fake.called("set_server").map((c) => c.args[0])).toEqual(row.setServer ? [row.setServer] : []);
        expect(fake.called("login").map((c) => c.args[0])).toEqual(row.failing ? [] : ["github"]);
      });
    }
  });

  it("keeps the waiting box for the whole login and the typed server across refreshes", async () => {
    let finish: () => void = () => {};
    const fake = new FakeApi({
      status: () => kLogin,
      login: () => new Promise<void>((resolve) => (finish = resolve)),
    });
    start(fake);
    await fireEvent.click(await screen.findByText("Use another server"));
    await fireEvent.input(screen.getByLabelText("Server address"), { target: { value: "http://127.0.0.1:1" } });
    fake.on("set_server", () => null);
    await fireEvent.click(screen.getByText("Continue with Google"));
    expect(await screen.findByText("Finish in your browser")).toBeTruthy();
    fake.emit("changed");
    await waitFor(() => expect(fake.called("status").length).toBeGreaterThan(1));
    expect(screen.getByText("Finish in your browser")).toBeTruthy();
    finish();
    expect(await screen.findByText("Continue with Google")).toBeTruthy();
    expect((screen.getByLabelText("Server address") as HTMLInputElement).value).toBe("http://127.0.0.1:1");
  });

  it("replaces the main window with the login screen when a changed status says login", async () => {
    const fake = new FakeApi({ status: () => ({ stage: "ready", server: "x" }), rooms: () => [] });
    start(fake);
    expect(await screen.findByText("No rooms yet.")).toBeTruthy();
    fake.on("status", () => kLogin);
    fake.emit("changed");
    expect(await screen.findByText("Continue with Google")).toBeTruthy();
    expect(screen.queryByText("No rooms yet.")).toBeNull();
  });

  it("shows the launcher icon's own drawing as the mark in the sidebar and on the sign-in screen", async () => {
    // the file the hicolor icons are rendered from and installed as (platform/linux/desktop)
    const drawing = readFileSync(`${process.cwd()}/../platform/linux/desktop/icons/org.nolvane.Nolvane.svg`, "utf8");
    const shown = () => {
      const src = document.querySelector("img.mark")?.getAttribute("src") ?? "";
      expect(src.startsWith("data:image/svg+xml,"), src).toBe(true);
      return decodeURIComponent(src.slice("data:image/svg+xml,".length));
    };
    const fake = new FakeApi({ status: () => ({ stage: "ready", server: "x" }), rooms: () => [] });
    start(fake);
    expect(await screen.findByText("No rooms yet.")).toBeTruthy();
    expect(shown()).toBe(drawing);
    fake.on("status", () => kLogin);
    fake.emit("changed");
    expect(await screen.findByText("Continue with Google")).toBeTruthy();
    expect(shown()).toBe(drawing);
  });

  it("keeps an error event's text in the main window's banner over the window's own", async () => {
    const fake = new FakeApi({ status: () => ({ stage: "ready", server: "x" }), rooms: fails("rooms failed") });
    start(fake);
    expect((await screen.findByRole("alert")).textContent).toBe("rooms failed");
    fake.emit("error", "a file could not be kept");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("a file could not be kept"));
  });
});
