// The main window with Settings open over a fake back end, for the settings,
// backup and storage tests.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { expect } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { BackupStatus, InviteList, StorageReport } from "../../src/rows";
import { FakeApi, type Handler } from "./fake_api";

export const kOffStatus: BackupStatus = {
  on: false,
  lastAt: null,
  bytes: 0,
  dropboxFolders: [],
  sameDisk: false,
  warning: false,
};
export const kReport: StorageReport = {
  storeBytes: 2048,
  filesBytes: 0,
  agentsBytes: 0,
  appBytes: 4096,
  freeBytes: 1024 * 1024,
  device: { photos: "forever", files: "forever" },
  rooms: [],
};
export const kInvites: InviteList = {
  left: 2,
  perMonth: 5,
  invites: [{ id: "i1", created: Date.UTC(2026, 0, 5), takenBack: false }],
};

export function settings_handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    rooms: () => [],
    set_room_in_view: () => null,
    backup_status: () => kOffStatus,
    own_names: () => ({ displayName: "Ann Lee" }),
    storage_report: () => kReport,
    key_code: () => "1234 5678 9012",
    notifications_available: () => true,
    invites: () => kInvites,
    ...over,
  };
}

export async function open_settings(over: Record<string, Handler> = {}) {
  const fake = new FakeApi(settings_handlers(over));
  render(MainWindow, { api: fake.api, error: "", connection: "", nickname: "ann.204" });
  await waitFor(() => expect(fake.names()).toContain("rooms"));
  await fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  await waitFor(() => expect(fake.names()).toContain("invites"));
  const panel = screen.getByRole("complementary", { name: "Settings" });
  return { fake, panel, section: (name: string) => within(panel).getByRole("region", { name }) };
}

