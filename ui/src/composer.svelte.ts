// The composer's state: what is typed, per room, so that nothing typed
// crosses into another room; the attachments waiting to be sent with the
// open room's next post, and the notes and errors the composer shows.
import { SvelteMap } from "svelte/reactivity";

import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { PendingAttachment, PendingAttachments } from "./rows";

export class ComposerDraft {
  text = $state("");
  mentions = new SvelteMap<number, string>();

  blank(): boolean {
    return this.text.trim() === "";
  }

  // After a send of `sent`: it leaves the field, and what was typed behind it
  // while it was on its way stays, with the mentions that text still names.
  // A field changed inside the sent part is left as it is.
  take_sent(sent: string): void {
    if (!this.text.startsWith(sent)) return;
    this.text = this.text.slice(sent.length);
    if (this.text === "") {
      this.mentions.clear();
      return;
    }
    for (const n of [...this.mentions.keys()]) if (!this.text.includes(`](mention:${n})`)) this.mentions.delete(n);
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

  on_attachments(payload: PendingAttachments): void {
    if (payload.room === this.open_room()) this.pending = payload.pending;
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
    if (this.open_room() === null) return;
    this.picking = true;
    try {
      await this.attachment_step((room) => this.api.pickAttachments(room));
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
