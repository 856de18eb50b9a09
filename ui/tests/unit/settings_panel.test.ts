import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import RootApp from "../../src/RootApp.svelte";
import type { BackupStatus } from "../../src/rows";
import { FaultReport } from "../../src/settings.svelte";
import { FakeApi, fails } from "./fake_api";
import { kInvites, kOffStatus, open_settings, settings_handlers } from "./settings_fixture";

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

afterEach(() => vi.useRealTimers());

describe("SettingsPanel", () => {
  it("runs its six opening steps one after the other", async () => {
    const status = deferred<BackupStatus>();
    const fake = new FakeApi(settings_handlers({ backup_status: () => status.promise }));
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    // the start's last step
    await waitFor(() => expect(fake.names()).toContain("drafts"));
    const before = fake.calls.length;
    await fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await waitFor(() => expect(fake.names()).toContain("backup_status"));
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.names()).not.toContain("own_names");
    expect(within(screen.getByRole("region", { name: "Backup" })).getByText("checking…")).toBeTruthy();
    status.resolve(kOffStatus);
    await waitFor(() => expect(fake.names()).toContain("invites"));
    const steps = fake
      .names()
      .slice(before)
      .filter((n) => n !== "set_room_in_view");
    expect(steps).toEqual(["backup_status", "own_names", "storage_report", "key_code", "notifications_available", "invites"]);
    expect((screen.getByRole("textbox", { name: "Your name" }) as HTMLInputElement).value).toBe("Ann Lee");
  });

  it("shows each failure in its own group's place and keeps the panel open", async () => {
    const { panel, section } = await open_settings({
      key_code: fails("the store is locked"),
      invites: fails("the relay is not reachable"),
      backup_status: fails("a backup is running; try again in a moment"),
    });
    expect(within(section("Your key code")).getByRole("alert").textContent).toBe("the store is locked");
    expect(within(section("Invite friends")).getByRole("alert").textContent).toBe("the relay is not reachable");
    expect(within(section("Invite friends")).getByText("reading…")).toBeTruthy();
    expect(panel.querySelector(":scope > .note.bad")?.textContent).toBe("a backup is running; try again in a moment");
    expect(within(section("Backup")).getByText("checking…")).toBeTruthy();
    // commands that land later answer "not built yet" in their own places
    await fireEvent.click(within(section("Invite friends")).getByText("Make a link"));
    await waitFor(() =>
      expect(within(section("Invite friends")).getByRole("alert").textContent).toBe("make_invite is not built yet"),
    );
    await fireEvent.click(within(section("Coding sessions")).getByText("Install for Claude Code"));
    await fireEvent.click(within(section("Coding sessions")).getByText("Install"));
    await waitFor(() =>
      expect(within(section("Coding sessions")).getByRole("alert").textContent).toBe(
        "install_for_claude_code is not built yet",
      ),
    );
    expect(within(section("Coding sessions")).getByText("Install the nolvane plugin for Claude Code on this computer?")).toBeTruthy();
    expect(screen.getByRole("complementary", { name: "Settings" })).toBeTruthy();
  });

  it("arms the plug-in removal on the first click and removes on the second", async () => {
    const { fake, section } = await open_settings({
      remove_from_claude_code: () => "Removed: Claude Code no longer has the nolvane plugin.",
    });
    const coding = section("Coding sessions");
    await fireEvent.click(within(coding).getByText("Remove from Claude Code"));
    expect(within(coding).getByText("Really remove?")).toBeTruthy();
    expect(fake.called("remove_from_claude_code")).toHaveLength(0);
    await fireEvent.click(within(coding).getByText("Really remove?"));
    await waitFor(() => expect(within(coding).getByText("Removed: Claude Code no longer has the nolvane plugin.")).toBeTruthy());
    expect(within(coding).getByText("Remove from Claude Code")).toBeTruthy();
  });

  it("hides the shown link when its invitation is taken back", async () => {
    const made = { id: "i2", link: "https://nolvane.example/i/abc", expires: Date.UTC(2026, 6, 1) };
    let list = kInvites;
    const { fake, section } = await open_settings({
      invites: () => list,
      make_invite: () => {
        list = { ...kInvites, left: 1, invites: [...kInvites.invites, { id: "i2", created: Date.now(), takenBack: false }] };
        return made;
      },
      take_back_invite: () => {
        list = { ...list, invites: list.invites.map((i) => (i.id === "i2" ? { ...i, takenBack: true } : i)) };
        return null;
      },
    });
    const invite = section("Invite friends");
    await fireEvent.click(within(invite).getByText("Make a link"));
    await waitFor(() => expect((within(invite).getByLabelText("Your invitation link") as HTMLInputElement).value).toBe(made.link));
    expect(within(invite).getByText(/^Shown once\. Good for one sign-up until/)).toBeTruthy();
    const rows = within(invite).getAllByLabelText("Invitation");
    expect(rows).toHaveLength(2);
    await fireEvent.click(within(rows[1]).getByText("Take back"));
    await waitFor(() => expect(within(invite).queryByLabelText("Your invitation link")).toBeNull());
    expect(within(invite).queryByText(/^Shown once/)).toBeNull();
    expect(fake.called("take_back_invite")[0].args).toEqual(["i2"]);
    expect(within(within(invite).getAllByLabelText("Invitation")[1]).queryByText("Take back")).toBeNull();
  });

  it("shows nothing for a cancelled download, and counts missing and failed files", async () => {
    let answer: unknown = { cancelled: true };
    const { fake, section } = await open_settings({ export_my_data: () => answer });
    const download = section("Download my data");
    const button = within(download).getByRole("button", { name: "Download my data" });
    await fireEvent.click(button);
    await waitFor(() => expect(fake.called("export_my_data")).toHaveLength(1));
    await waitFor(() => expect(button.textContent).toBe("Download my data"));
    expect(download.querySelectorAll(".note")).toHaveLength(0);
    answer = {
      folder: "/tmp/out",
      rooms: 1,
      messages: 3,
      filesCopied: 2,
      filesMissing: 2,
      filesFailed: [{ name: "a.png", reason: "gone" }],
    };
    await fireEvent.click(button);
    await waitFor(() => expect(within(download).getByText("Saved in /tmp/out: 1 rooms, 3 messages, 2 files")).toBeTruthy());
    expect(within(download).getByText("3 files could not be copied")).toBeTruthy();
  });

  it("sends a failed fault report's text with the copy hint, and copies the report", async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (t: string) => (writes.push(t), Promise.resolve()) },
    });
    const { fake, section } = await open_settings({
      fault_report_text: () => "version 0.1\nconnected",
      send_fault_report: fails("the report could not be sent: the server refused: not now"),
    });
    await fireEvent.click(within(section("Report a problem")).getByRole("button", { name: "Report a problem" }));
    const dialog = screen.getByRole("dialog", { name: "Report a problem" });
    await waitFor(() => expect(within(dialog).getByLabelText("The report").textContent).toBe("version 0.1\nconnected"));
    expect(fake.called("fault_report_text")[0].args).toEqual([null]);
    await fireEvent.click(within(dialog).getByText("Send to nolvane"));
    await waitFor(() =>
      expect(within(dialog).getByRole("alert").textContent).toBe(
        "the report could not be sent: the server refused: not now — Copy still works: keep the text and send it again later.",
      ),
    );
    await fireEvent.click(within(dialog).getByText("Copy"));
    await waitFor(() => expect(within(dialog).getByText("Copied.")).toBeTruthy());
    expect(writes).toEqual(["version 0.1\nconnected"]);
  });

  it("deletes the account after a login with the chosen provider and lists skipped rooms", async () => {
    const { fake, section } = await open_settings({
      delete_account: () => ({ skipped: [{ room: "Garden", reason: "the relay refused" }] }),
    });
    await fireEvent.click(within(section("Delete my account")).getByRole("button", { name: "Delete my account" }));
    const dialog = screen.getByRole("dialog", { name: "Delete my account" });
    await fireEvent.click(within(dialog).getByText("Log in with Google"));
    await waitFor(() => expect(within(dialog).getByText("One room was skipped:")).toBeTruthy());
    expect(within(dialog).getByText("Garden: the relay refused")).toBeTruthy();
    expect(fake.called("delete_account")[0].args).toEqual(["google"]);
  });
});

describe("DeleteAccountDialog", () => {
  it("gives way to the login screen once the account is gone", async () => {
    let stage = "ready";
    const fake: FakeApi = new FakeApi(
      settings_handlers({
        status: () => ({ stage, server: "http://127.0.0.1:8787" }),
        delete_account: () => {
          stage = "login";
          fake.emit("changed");
          return { skipped: [] };
        },
      }),
    );
    render(RootApp, { load: async () => fake.api });
    await fireEvent.click(await screen.findByRole("button", { name: "Settings" }));
    await waitFor(() => expect(fake.names()).toContain("invites"));
    await fireEvent.click(screen.getByRole("button", { name: "Delete my account" }));
    await fireEvent.click(within(screen.getByRole("dialog", { name: "Delete my account" })).getByText("Log in with GitHub"));
    expect(await screen.findByRole("button", { name: "Continue with Google" })).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "Delete my account" })).toBeNull();
    expect(fake.called("delete_account")[0].args).toEqual(["github"]);
  });
});

describe("FaultReport", () => {
  it("reads the report again 300 ms after the last key, sending a note of blanks as null", async () => {
    vi.useFakeTimers();
    const fake = new FakeApi({ fault_report_text: (note) => `report ${String(note)}` });
    const report = new FaultReport(fake.api);
    await report.show();
    report.typed("I o");
    await vi.advanceTimersByTimeAsync(200);
    report.typed("I opened");
    await vi.advanceTimersByTimeAsync(299);
    expect(fake.called("fault_report_text")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.called("fault_report_text").map((c) => c.args[0])).toEqual([null, "I opened"]);
    expect(report.text).toBe("report I opened");
    report.typed("   ");
    await vi.advanceTimersByTimeAsync(300);
    expect(fake.called("fault_report_text").at(-1)?.args).toEqual([null]);
    report.typed("x");
    report.close();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.called("fault_report_text")).toHaveLength(3);
    cleanup();
  });
});

describe("SettingsPanel reopened", () => {
  it("stops an earlier opening's steps, so they cannot drop what the new opening shows", async () => {
    const status = deferred<BackupStatus>();
    let first = true;
    const fake = new FakeApi(
      settings_handlers({
        backup_status: () => {
          if (!first) return kOffStatus;
          first = false;
          return status.promise;
        },
      }),
    );
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    await waitFor(() => expect(fake.names()).toContain("rooms"));
    const button = screen.getByRole("button", { name: "Settings" });
    await fireEvent.click(button);
    await waitFor(() => expect(fake.names()).toContain("backup_status"));
    const panel = screen.getByRole("complementary", { name: "Settings" });
    await fireEvent.click(within(panel).getByRole("button", { name: "Close" }));
    await fireEvent.click(button);
    await waitFor(() => expect(fake.names()).toContain("invites"));
    status.resolve(kOffStatus);
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.called("storage_report")).toHaveLength(1);
    expect(fake.called("invites")).toHaveLength(1);
  });
});

describe("the error banner", () => {
  it("opens the fault report with Report this, without Settings", async () => {
    const fake = new FakeApi(settings_handlers({ fault_report_text: () => "the report" }));
    render(MainWindow, { api: fake.api, error: "the store could not be opened", connection: "" });
    expect(screen.getByRole("alert").textContent).toBe("the store could not be opened");
    await fireEvent.click(screen.getByRole("button", { name: "Report this" }));
    const dialog = screen.getByRole("dialog", { name: "Report a problem" });
    await waitFor(() => expect(within(dialog).getByLabelText("The report").textContent).toBe("the report"));
    expect(screen.queryByRole("complementary", { name: "Settings" })).toBeNull();
    await fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog", { name: "Report a problem" })).toBeNull();
  });
});
