// The composer's state: what is typed, per room, so that nothing typed
// crosses into another room; the attachments waiting to be sent with the
// open room's next post, and the notes and errors the composer shows.
import { SvelteMap } from "svelte/reactivity";

import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import { next_mention_number } from "./mentions";
import type { PendingAttachment, PendingAttachments } from "./rows";

// What a send took out of the field at Enter, to put back if it fails.
export interface HeldPost {
  text: string;
  mentions: Map<number, string>;
}

export class ComposerDraft {
  text = $state("");
  mentions = new SvelteMap<number, string>();

  blank(): boolean {
    return this.text.trim() === "";
  }

  // At Enter: the text leaves the field while it is on its way, so that what
  // is typed meanwhile is never sent with it. Its mentions' numbers stay
  // taken, and what is typed meanwhile numbers on after them.
  take(): HeldPost {
    const held = { text: this.text, mentions: new Map(this.mentions) };
    this.text = "";
    return held;
  }

  // After the send went: only the mentions the field still names stay.
  forget_sent(): void {
    if (this.text === "") {
      this.mentions.clear();
      return;
    }
    for (const n of [...this.mentions.keys()]) if (!this.text.includes(`](mention:${n})`)) this.mentions.delete(n);
  }

  // After the send failed: the held text goes back in front of what was typed
  // since, on a line of its own, with its mentions. A number both hold for
  // different people (the table was emptied meanwhile) moves in the later text.
  put_back(held: HeldPost): void {
    let next = next_mention_number(new Map([...held.mentions, ...this.mentions]));
    const moved = new Map<number, number>();
    for (const [n, handle] of this.mentions) {
      const before = held.mentions.get(n);
      if (before !== undefined && before !== handle) moved.set(n, next++);
    }
    const later = this.text.replace(/\]\(mention:([0-9]+)\)/g, (whole, digits: string) => {
      const to = digits.length > 1 && digits.startsWith("0") ? undefined : moved.get(Number(digits));
      return to === undefined ? whole : `](mention:${to})`;
    });
    const table = [...held.mentions, ...[...this.mentions].map(([n, h]): [number, string] => [moved.get(n) ?? n, h])];
    this.mentions.clear();
    for (const [n, handle] of table) this.mentions.set(n, handle);
    const apart = later === "" || /\s$/.test(held.text) || /^\s/.test(later);
    this.text = held.text + (apart ? "" : "\n") + later;
  }
}

export class ComposerState {
  readonly drafts = new SvelteMap<string, ComposerDraft>();
  // the open room's pending attachments
  pending = $state.raw<PendingAttachment[]>([]);
  note = $state("");
  attachmentError = $state("");
  picking = $state(false);
  // raised by "Post again" so the composer can take the focus
  focusRequests = $state(0);

  constructor(
    private readonly api: FrontendApi,
    private readonly open_room: () => string | null,
  ) {}

  draft(room: string): ComposerDraft {
    let draft = this.drafts.get(room);
    if (!draft) {
      draft = new ComposerDraft();
      this.drafts.set(room, draft);
    }
    return draft;
  }

  // A pending attachment whose warning must be settled before sending.
  blocking(): PendingAttachment | null {
    return this.pending.find((p) => p.warning !== undefined && p.warning !== "") ?? null;
  }

  async load_pending(room: string): Promise<void> {
    this.pending = await this.api.pendingAttachments(room);
  }

  // An addition's refusals are the person's to mend: they show here, where
  // no fault report is offered.
  on_attachments(payload: PendingAttachments): void {
    if (payload.room !== this.open_room()) return;
    this.pending = payload.pending;
    if (payload.refused !== undefined) this.attachmentError = payload.refused.join("\n");
  }

  private async attachment_step(call: (room: string) => Promise<PendingAttachment[]>): Promise<void> {
    const room = this.open_room();
    if (room === null) return;
    try {
      this.pending = await call(room);
      this.attachmentError = "";
    } catch (e) {
      this.attachmentError = failure_text(e);
    }
  }

  async attach(): Promise<void> {
    const room = this.open_room();
    if (room === null) return;
    this.picking = true;
    try {
      this.on_attachments(await this.api.pickAttachments(room));
    } catch (e) {
      this.attachmentError = failure_text(e);
    } finally {
      this.picking = false;
    }
  }

  remove_attachment(id: string): Promise<void> {
    return this.attachment_step((room) => this.api.removeAttachment(room, id));
  }

  confirm_as_file(id: string): Promise<void> {
    return this.attachment_step((room) => this.api.confirmAttachmentAsFile(room, id));
  }
}
