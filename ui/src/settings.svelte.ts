// The settings panel's own groups: the display name, the key code,
// notifications, invitations, updates, the data download, the Claude Code
// plug-in, the fault report and the account's deletion. Each group has its
// own busy flag and its own place for a failure.
import { export_outcome, note_or_null } from "./account";
import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { DeleteAccountResult, InviteLink, InviteList, SkippedRoom } from "./rows";

export const kFaultRefreshMs = 300;
export const kSendFailedTail = " — Copy still works: keep the text and send it again later.";

export interface UpdateInfo {
  current: string;
  available?: string;
  notes?: string;
}

export type WriteClipboard = (text: string) => Promise<void>;

export class FaultReport {
  open = $state(false);
  note = $state("");
  text = $state("");
  error = $state("");
  sent = $state("");
  copied = $state("");
  sending = $state(false);
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly api: FrontendApi) {}

  private stop_timer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  show(): Promise<void> {
    this.stop_timer();
    this.open = true;
    this.note = "";
    this.text = "";
    this.error = "";
    this.sent = "";
    this.copied = "";
    this.sending = false;
    return this.load();
  }

  async load(): Promise<void> {
    this.error = "";
    try {
      this.text = await this.api.faultReportText(note_or_null(this.note));
    } catch (e) {
      this.error = failure_text(e);
    }
  }

  typed(note: string): void {
    this.note = note;
    this.stop_timer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.load();
    }, kFaultRefreshMs);
  }

  async send(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    this.error = "";
    this.sent = "";
    try {
      await this.api.sendFaultReport(note_or_null(this.note));
      this.sent = "Sent. The operators can answer you within 30 days.";
    } catch (e) {
      this.error = failure_text(e) + kSendFailedTail;
    } finally {
      this.sending = false;
    }
  }

  async copy(write: WriteClipboard): Promise<void> {
    this.error = "";
    this.copied = "";
    try {
      await write(this.text);
      this.copied = "Copied.";
    } catch (e) {
      this.error = `the report could not be copied: ${failure_text(e)}`;
    }
  }

  close(): void {
    this.stop_timer();
    this.open = false;
    this.note = "";
    this.text = "";
    this.error = "";
    this.sent = "";
    this.copied = "";
    this.sending = false;
  }
}

export class DeleteAccount {
  open = $state(false);
  deleting = $state(false);
  error = $state("");
  skipped = $state.raw<SkippedRoom[]>([]);

  constructor(private readonly api: FrontendApi) {}

  show(): void {
    this.open = true;
    this.deleting = false;
    this.error = "";
    this.skipped = [];
  }

  async log_in(provider: "google" | "github"): Promise<void> {
    this.deleting = true;
    this.error = "";
    this.skipped = [];
    try {
      const answer: DeleteAccountResult = await this.api.deleteAccount(provider);
      this.skipped = answer.skipped;
    } catch (e) {
      this.error = failure_text(e);
    } finally {
      this.deleting = false;
    }
  }

  cancel(): void {
    if (!this.deleting) this.open = false;
  }
}

export class SettingsState {
  nameField = $state("");
  nameSaving = $state(false);
  nameSaved = $state("");
  nameError = $state("");
  keyCode = $state<string | null>(null);
  keyCodeError = $state("");
  notificationsOff = $state(false);
  invites = $state.raw<InviteList | null>(null);
  newInvite = $state.raw<InviteLink | null>(null);
  mailField = $state("");
  inviteBusy = $state(false);
  inviteError = $state("");
  copiedNote = $state("");
  sentNote = $state("");
  update = $state.raw<UpdateInfo | null>(null);
  updateBusy = $state(false);
  updateError = $state("");
  exporting = $state(false);
  exportNote = $state("");
  exportError = $state("");
  exportMissing = $state(0);
  pluginConfirming = $state(false);
  pluginArmed = $state(false);
  pluginBusy = $state(false);
  pluginMessage = $state("");
  pluginError = $state("");
  readonly fault: FaultReport;
  readonly deletion: DeleteAccount;

  constructor(private readonly api: FrontendApi) {
    this.fault = new FaultReport(api);
    this.deletion = new DeleteAccount(api);
  }

  async load_name(): Promise<void> {
    try {
      this.nameField = (await this.api.ownNames(null)).displayName ?? "";
    } catch (e) {
      this.nameError = failure_text(e);
    }
  }

  async load_key_code(): Promise<void> {
    this.keyCode = null;
    this.keyCodeError = "";
    try {
      this.keyCode = await this.api.keyCode();
    } catch (e) {
      this.keyCodeError = failure_text(e);
    }
  }

  async load_notifications(): Promise<void> {
    this.notificationsOff = false;
    try {
      this.notificationsOff = !(await this.api.notificationsAvailable());
    } catch {
      // a failure shows nothing
    }
  }

  clear_invites(): void {
    this.newInvite = null;
    this.mailField = "";
    this.inviteError = "";
    this.copiedNote = "";
    this.sentNote = "";
  }

  async open_invites(): Promise<void> {
    this.clear_invites();
    this.invites = null;
    await this.reload_invites();
  }

  async reload_invites(): Promise<void> {
    this.inviteError = "";
    try {
      this.invites = await this.api.invites();
    } catch (e) {
      this.inviteError = failure_text(e);
      this.invites = null;
    }
  }

  async save_name(room: string | null): Promise<void> {
    this.nameSaving = true;
    this.nameSaved = "";
    this.nameError = "";
    try {
      await this.api.setDisplayName(this.nameField);
      this.nameField = (await this.api.ownNames(room)).displayName ?? "";
      this.nameSaved = "Saved";
    } catch (e) {
      this.nameError = failure_text(e);
    } finally {
      this.nameSaving = false;
    }
  }

  private async invite_step(step: () => Promise<void>): Promise<void> {
    this.inviteError = "";
    this.copiedNote = "";
    this.sentNote = "";
    this.inviteBusy = true;
    try {
      await step();
    } catch (e) {
      this.inviteError = failure_text(e);
    } finally {
      this.inviteBusy = false;
    }
  }

  make_invite(): Promise<void> {
    return this.invite_step(async () => {
      try {
        this.newInvite = await this.api.makeInvite();
      } catch (e) {
        this.newInvite = null;
        throw e;
      }
      await this.reload_invites();
    });
  }

  send_invite_mail(): Promise<void> {
    return this.invite_step(async () => {
      await this.api.sendInviteMail(this.mailField);
      this.mailField = "";
      this.sentNote = "Sent. The mail names your nickname.";
      await this.reload_invites();
    });
  }

  take_back(id: string): Promise<void> {
    return this.invite_step(async () => {
      await this.api.takeBackInvite(id);
      if (this.newInvite?.id === id) this.newInvite = null;
      await this.reload_invites();
    });
  }

  async copy_invite(write: WriteClipboard): Promise<void> {
    const link = this.newInvite?.link;
    if (link === undefined) return;
    this.inviteError = "";
    this.copiedNote = "";
    try {
      await write(link);
      this.copiedNote = "Copied.";
    } catch (e) {
      this.inviteError = `the link could not be copied: ${failure_text(e)}`;
    }
  }

  async check_update(): Promise<void> {
    this.updateBusy = true;
    this.updateError = "";
    try {
      this.update = (await this.api.checkUpdate()) as UpdateInfo;
    } catch (e) {
      this.update = null;
      this.updateError = failure_text(e);
    } finally {
      this.updateBusy = false;
    }
  }

  async install_update(): Promise<void> {
    this.updateBusy = true;
    this.updateError = "";
    try {
      await this.api.installUpdate();
    } catch (e) {
      this.updateError = failure_text(e);
    } finally {
      this.updateBusy = false;
    }
  }

  async export_data(): Promise<void> {
    this.exporting = true;
    this.exportNote = "";
    this.exportError = "";
    this.exportMissing = 0;
    try {
      const outcome = export_outcome(await this.api.exportMyData());
      if (outcome !== null) {
        this.exportNote = outcome.note;
        this.exportMissing = outcome.missing;
      }
    } catch (e) {
      this.exportError = failure_text(e);
    } finally {
      this.exporting = false;
    }
  }

  async install_plugin(): Promise<void> {
    this.pluginBusy = true;
    this.pluginMessage = "";
    this.pluginError = "";
    try {
      this.pluginMessage = await this.api.installForClaudeCode();
      this.pluginConfirming = false;
    } catch (e) {
      this.pluginError = failure_text(e);
    } finally {
      this.pluginBusy = false;
    }
  }

  async remove_plugin(): Promise<void> {
    if (!this.pluginArmed) {
      this.pluginArmed = true;
      return;
    }
    this.pluginBusy = true;
    this.pluginMessage = "";
    this.pluginError = "";
    try {
      this.pluginMessage = await this.api.removeFromClaudeCode();
      this.pluginArmed = false;
    } catch (e) {
      this.pluginError = failure_text(e);
    } finally {
      this.pluginBusy = false;
    }
  }
}
