// The main window's banners and errors: the window's error line, the short
// link notice, the link waiting for confirmation, the "not confirmed"
// explanation, and the notices of changed account keys with their outcome.
import { SvelteSet } from "svelte/reactivity";

import type { FrontendApi } from "./bridge";
import type { KeyChangeView } from "./rows";

export const kLinkNoticeMs = 4000;
export const kNoFileHere = "this link points to a file nolvane does not have here";

export function failure_text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// The shell's refusals while the store is lent to a backup or another short
// job: what was asked may be asked again once a second, for at most a minute.
export const kLentRefusal = /^(a backup is running|busy); try again in a moment$/;
export const kLentRetryMs = 1000;
export const kLentRetries = 60;

export class Banners {
  windowError = $state("");
  linkNotice = $state("");
  // the address the link confirmation asks about; empty: no confirmation
  pendingLink = $state("");
  explanationOpen = $state(false);
  private linkNoticeTimer: ReturnType<typeof setTimeout> | null = null;

  // key change notices
  keyChanges = $state.raw<KeyChangeView[]>([]);
  keyChangesError = $state("");
  keyChangeResult = $state("");
  accepting = $state<string | null>(null);
  readonly putOff = new SvelteSet<string>();

  constructor(private readonly api: FrontendApi) {}

  show_link_notice(text: string): void {
    if (this.linkNoticeTimer !== null) clearTimeout(this.linkNoticeTimer);
    this.linkNotice = text;
    this.linkNoticeTimer = setTimeout(() => {
      this.linkNoticeTimer = null;
      this.linkNotice = "";
    }, kLinkNoticeMs);
  }

  async load_key_changes(): Promise<void> {
    try {
      this.keyChanges = await this.api.keyChanges();
      this.keyChangesError = "";
    } catch (e) {
      this.keyChangesError = failure_text(e);
    }
  }

  put_off_key_change(newKey: string): void {
    this.putOff.add(newKey);
  }

  // The notices that concern this room and were not put off.
  key_changes_of(room: string | null): KeyChangeView[] {
    if (room === null) return [];
    return this.keyChanges.filter((c) => c.rooms.some((r) => r.id === room) && !this.putOff.has(c.newKey));
  }
}
