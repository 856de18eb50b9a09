// The texts of the devices and settings panels made from the back end's rows:
// the backup's one-line state, keep times, storage plans, invitation lines,
// the outcome of a data download, and the link screen after a failed restore.
import { format_day_month, format_size_binary, format_size_decimal, format_time_or_never } from "./format";
import type { BackupStatus, ExportResult, FileCount, InviteList, InviteView, StoragePlan } from "./rows";

export const kKeepValues = ["forever", "365", "90", "30", "7", "0"] as const;
// in a room's editor: the room follows the device
export const kAsDevice = "";

export const kOnlyHereWarning =
  "nolvane is only on this device and nothing is backed up. If it breaks or is lost, all your chats are gone.";

// How the back end begins a restore that stopped at a folder still coming down.
const kStillSyncing = "the backup folder is still syncing";

export function restore_waits(failure: string): boolean {
  return failure.startsWith(kStillSyncing);
}

// The link screen after a failed restore: what failed, then what is left to try.
export function restore_failed_note(failure: string, startOverPending: boolean): string {
  if (restore_waits(failure)) {
    return `The restore is not finished: ${failure}. Nothing is lost: once the folder has synced, try again.`;
  }
  const start_over = startOverPending ? "finish starting over" : "start over without a backup";
  return (
    `The restore did not work: ${failure}. Type the recovery key again, link this computer with a code ` +
    `from one of your other devices, or ${start_over}.`
  );
}

export function stop_time(at: number): string {
  return new Date(at).toLocaleString();
}

export function backup_line(status: BackupStatus): string {
  if (!status.on) return "Backup is off";
  if (status.stop) return `Backup stopped on ${stop_time(status.stop.at)}: ${status.stop.reason}`;
  const place = status.place ?? "a folder";
  return `Backup: ${place} · written ${format_time_or_never(status.lastAt)} · ${format_size_decimal(status.bytes)}`;
}

export function keep_label(value: string): string {
  if (value === kAsDevice) return "As the device";
  if (value === "forever") return "Forever";
  if (value === "0") return "Do not keep";
  return `${value} days`;
}

function files_of(count: FileCount): string {
  return `${count.count} files (${format_size_binary(count.bytes)})`;
}

export function plan_text(plan: StoragePlan): string {
  if (plan.total.count === 0) return "Nothing else would go. Messages and text stay.";
  const rooms = plan.rooms
    .map((r) => `${r.name}: ${r.total.count} (${format_size_binary(r.total.bytes)})`)
    .join(" · ");
  return `${files_of(plan.total)} would go — ${rooms}. Messages and text stay.`;
}

export function applied_note(went: FileCount): string {
  return went.count === 0 ? "Saved. Nothing else went." : `Saved. ${files_of(went)} went.`;
}

export function invites_left_line(list: InviteList): string {
  if (list.left > 0) return `${list.left} of ${list.perMonth} left this month`;
  if (list.nextAt !== undefined) return `None left; more on ${format_day_month(list.nextAt)}`;
  return "None left this month";
}

export function invite_line(invite: InviteView, now: number): string {
  let line = `made ${format_day_month(invite.created)}`;
  if (invite.expires !== undefined) line += `, until ${format_day_month(invite.expires)}`;
  if (invite.usedAt !== undefined) {
    line += ` · used on ${format_day_month(invite.usedAt)}`;
    if (invite.usedBy !== undefined) line += ` by ${invite.usedBy}`;
  } else if (invite.takenBack) line += " · taken back";
  else if (invite.expires !== undefined && invite.expires <= now) line += " · expired";
  return line;
}

export function invite_open(invite: InviteView, now: number): boolean {
  return !invite.takenBack && invite.usedAt === undefined && (invite.expires === undefined || invite.expires > now);
}

export function invite_shown_once(expires: number | undefined): string {
  return expires === undefined
    ? "Shown once. Good for one sign-up."
    : `Shown once. Good for one sign-up until ${format_day_month(expires)}.`;
}

// null: the folder dialog was closed, and nothing is shown
export function export_outcome(result: ExportResult): { note: string; missing: number } | null {
  if ("cancelled" in result) return null;
  return {
    note: `Saved in ${result.folder}: ${result.rooms} rooms, ${result.messages} messages, ${result.filesCopied} files`,
    missing: result.filesMissing + result.filesFailed.length,
  };
}

// a note of blanks is no note
export function note_or_null(note: string): string | null {
  return note.trim() === "" ? null : note;
}

export function skipped_heading(count: number): string {
  return count === 1 ? "One room was skipped:" : `${count} rooms were skipped:`;
}
