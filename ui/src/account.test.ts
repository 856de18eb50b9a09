import { describe, expect, it } from "vitest";

import {
  applied_note,
  backup_line,
  export_outcome,
  invite_line,
  invite_open,
  invites_left_line,
  keep_label,
  kKeepValues,
  note_or_null,
  plan_text,
  skipped_heading,
} from "./account";
import { format_date_time, format_day_month } from "./format";
import type { BackupStatus, InviteView, StoragePlan } from "./rows";

const kOff: BackupStatus = { on: false, lastAt: null, bytes: 0, dropboxFolders: [], sameDisk: false, warning: false };
const kAt = Date.UTC(2026, 2, 4, 9, 30);

describe("backup_line", () => {
  const rows: { what: string; status: BackupStatus; line: string }[] = [
    { what: "off", status: kOff, line: "Backup is off" },
    {
      what: "stopped",
      status: { ...kOff, on: true, place: "Dropbox · Personal", stop: { at: kAt, reason: "the disk is full" } },
      line: `Backup stopped on ${new Date(kAt).toLocaleString()}: the disk is full`,
    },
    { what: "on, nowhere named, never written", status: { ...kOff, on: true }, line: "Backup: a folder · written never yet · 0 B" },
    {
      what: "on in Dropbox",
      status: { ...kOff, on: true, place: "Dropbox · Personal", lastAt: kAt, bytes: 1_500_000 },
      line: `Backup: Dropbox · Personal · written ${format_date_time(kAt)} · 1.5 MB`,
    },
  ];
  it.each(rows)("$what", ({ status, line }) => expect(backup_line(status)).toBe(line));

  it("gives the stop time in the fixed test zone", () => {
    expect(new Date(kAt).toLocaleString("en-US")).toBe("3/4/2026, 9:30:00 AM");
  });
});

describe("keep values", () => {
  it("are labelled in the lists' order, with the room's own first value", () => {
    expect(["", ...kKeepValues].map(keep_label)).toEqual([
      "As the device",
      "Forever",
      "365 days",
      "90 days",
      "30 days",
      "7 days",
      "Do not keep",
    ]);
  });
});

describe("storage texts", () => {
  const room = (name: string, count: number, bytes: number) => ({
    name,
    private: false,
    photos: { count, bytes },
    files: { count: 0, bytes: 0 },
    total: { count, bytes },
  });
  const rows: { what: string; plan: StoragePlan; text: string }[] = [
    {
      what: "nothing would go",
      plan: { total: { count: 0, bytes: 0 }, rooms: [] },
      text: "Nothing else would go. Messages and text stay.",
    },
    {
      what: "two rooms",
      plan: { total: { count: 3, bytes: 3 * 2048 }, rooms: [room("Garden", 1, 2048), room("Ann Lee", 2, 4096)] },
      text: "3 files (6 KB) would go — Garden: 1 (2 KB) · Ann Lee: 2 (4 KB). Messages and text stay.",
    },
  ];
  it.each(rows)("plan: $what", ({ plan, text }) => expect(plan_text(plan)).toBe(text));

  it("says what went", () => {
    expect(applied_note({ count: 0, bytes: 0 })).toBe("Saved. Nothing else went.");
    expect(applied_note({ count: 2, bytes: 3 * 1024 * 1024 })).toBe("Saved. 2 files (3.0 MB) went.");
  });
});

describe("invitations", () => {
  const now = Date.UTC(2026, 5, 1);
  const day = 86_400_000;
  it("count what is left", () => {
    expect(invites_left_line({ left: 2, perMonth: 5, invites: [] })).toBe("2 of 5 left this month");
    expect(invites_left_line({ left: 0, perMonth: 5, nextAt: now, invites: [] })).toBe(
      `None left; more on ${format_day_month(now)}`,
    );
    expect(invites_left_line({ left: 0, perMonth: 5, invites: [] })).toBe("None left this month");
  });

  const made = format_day_month(now - day);
  const until = format_day_month(now + day);
  const base: InviteView = { id: "i1", created: now - day, takenBack: false };
  const rows: { what: string; invite: InviteView; line: string; open: boolean }[] = [
    { what: "open without end", invite: base, line: `made ${made}`, open: true },
    { what: "open until", invite: { ...base, expires: now + day }, line: `made ${made}, until ${until}`, open: true },
    {
      what: "used (and taken back after)",
      invite: { ...base, usedAt: now, takenBack: true },
      line: `made ${made} · used on ${format_day_month(now)}`,
      open: false,
    },
    {
      what: "used by someone named",
      invite: { ...base, usedAt: now, usedBy: "Carol Lee" },
      line: `made ${made} · used on ${format_day_month(now)} by Carol Lee`,
      open: false,
    },
    { what: "taken back", invite: { ...base, takenBack: true }, line: `made ${made} · taken back`, open: false },
    { what: "expired", invite: { ...base, expires: now - 1 }, line: `made ${made}, until ${format_day_month(now - 1)} · expired`, open: false },
  ];
  it.each(rows)("$what", ({ invite, line, open }) => {
    expect(invite_line(invite, now)).toBe(line);
    expect(invite_open(invite, now)).toBe(open);
  });
});

describe("the data download", () => {
  it("says where it went and counts missing and failed files together", () => {
    expect(
      export_outcome({
        folder: "/home/ann/out",
        rooms: 1,
        messages: 12,
        filesCopied: 4,
        filesMissing: 2,
        filesFailed: [{ name: "a.png", reason: "gone" }],
      }),
    ).toEqual({ note: "Saved in /home/ann/out: 1 rooms, 12 messages, 4 files", missing: 3 });
    expect(export_outcome({ cancelled: true })).toBeNull();
  });

  it("sends a note of blanks as none and counts skipped rooms", () => {
    expect([note_or_null(" \n\t"), note_or_null(" x ")]).toEqual([null, " x "]);
    expect([skipped_heading(1), skipped_heading(3)]).toEqual(["One room was skipped:", "3 rooms were skipped:"]);
  });
});
