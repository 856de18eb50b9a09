// The backup and the storage of this computer, as the settings panel shows
// them: the status, the folder choice, the recovery key shown once until it is
// marked written down, and keep times changed only through a previewed plan.
import { applied_note, plan_text } from "./account";
import { failure_text, kLentRefusal, kLentRetries, kLentRetryMs } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { BackupFolderChoice, BackupStatus, RecoveryKeyResult, StoragePlan, StorageReport } from "./rows";

export class BackupState {
  status = $state.raw<BackupStatus | null>(null);
  checking = $state(false);
  busy = $state(false);
  error = $state("");
  note = $state("");
  settingError = $state("");
  chosen = $state.raw<BackupFolderChoice | null>(null);
  // held here only: never written to the clipboard or the console
  shownKey = $state<string | null>(null);
  writtenDown = $state(false);
  confirmOff = $state(false);
  confirmNewKey = $state(false);

  constructor(private readonly api: FrontendApi) {}

  // a key on show that is not marked yet keeps Settings open and the other panels shut
  get keyWaits(): boolean {
    return this.shownKey !== null && !this.writtenDown;
  }

  clear_messages(): void {
    this.note = "";
    this.error = "";
    this.settingError = "";
    this.chosen = null;
    this.confirmOff = false;
    this.confirmNewKey = false;
  }

  async reload(): Promise<void> {
    this.status = await this.api.backupStatus();
  }

  // Settings opening: the status is read again from nothing.
  async open(): Promise<void> {
    this.clear_messages();
    this.checking = true;
    this.status = null;
    try {
      await this.reload();
    } catch (e) {
      this.error = failure_text(e);
    } finally {
      this.checking = false;
    }
  }

  close(): void {
    this.clear_messages();
    this.shownKey = null;
    this.writtenDown = false;
  }

  private async run(step: () => Promise<void>): Promise<void> {
    this.busy = true;
    try {
      await step();
    } catch (e) {
      this.error = failure_text(e);
    } finally {
      this.busy = false;
    }
  }

  private async took_key(answer: RecoveryKeyResult): Promise<void> {
    this.shownKey = answer.key ?? null;
    this.writtenDown = false;
    this.note = "";
    this.settingError = answer.settingError ?? "";
    await this.reload();
  }

  // a Dropbox entry's kind, or null for the chosen folder
  turn_on(kind: string | null): Promise<void> {
    return this.run(async () => {
      this.error = "";
      const answer = await this.api.backupTurnOn(kind);
      this.chosen = null;
      await this.took_key(answer);
    });
  }

  pick_folder(): Promise<void> {
    return this.run(async () => {
      this.error = "";
      this.settingError = "";
      this.chosen = await this.api.backupPickFolder();
      this.note = "";
    });
  }

  new_key(): Promise<void> {
    this.confirmNewKey = false;
    return this.run(async () => {
      this.error = "";
      await this.took_key(await this.api.backupNewRecoveryKey());
    });
  }

  turn_off(): Promise<void> {
    this.confirmOff = false;
    return this.run(async () => {
      await this.api.backupTurnOff();
      this.shownKey = null;
      this.writtenDown = false;
      this.note = "";
      this.settingError = "";
      await this.reload();
      this.error = "";
    });
  }

  back_up_now(): Promise<void> {
    return this.run(async () => {
      this.note = "";
      await this.api.backUpNow();
      await this.reload();
      this.note = "Backup made";
      this.error = "";
    });
  }
}

// room null: the whole device
export interface PendingKeep {
  room: string | null;
  photos: string;
  files: string;
}

export class StorageState {
  report = $state.raw<StorageReport | null>(null);
  error = $state("");
  applied = $state("");
  pending = $state.raw<PendingKeep | null>(null);
  plan = $state.raw<StoragePlan | null>(null);
  planText = $state("");
  applying = $state(false);
  editorRoom = $state<string | null>(null);
  private openings = 0;

  constructor(private readonly api: FrontendApi) {}

  drop_pending(): void {
    this.pending = null;
    this.plan = null;
    this.planText = "";
    this.editorRoom = null;
  }

  async reload(): Promise<void> {
    this.error = "";
    try {
      this.report = await this.api.storageReport();
    } catch (e) {
      this.error = failure_text(e);
      this.report = null;
    }
  }

  async open(): Promise<void> {
    this.drop_pending();
    this.applied = "";
    const opening = ++this.openings;
    await this.reload();
    void this.read_after_busy(opening);
  }

  // A closed section stops reading again.
  close(): void {
    ++this.openings;
    this.drop_pending();
  }

  // A report refused while a backup or another job holds the store is read
  // again once a second, as long as this opening lasts (at most a minute).
  private async read_after_busy(opening: number): Promise<void> {
    for (let tries = 0; tries < kLentRetries; ++tries) {
      if (this.report !== null || !kLentRefusal.test(this.error)) return;
      await new Promise((done) => setTimeout(done, kLentRetryMs));
      if (opening !== this.openings) return;
      await this.reload();
    }
  }

  toggle_editor(room: string): void {
    this.editorRoom = this.editorRoom === room ? null : room;
  }

  // A change of one list; the other list's value is the pending one of the same target.
  change(room: string | null, kind: "photos" | "files", value: string): Promise<void> {
    const same = this.pending !== null && this.pending.room === room ? this.pending : null;
    let photos: string;
    let files: string;
    if (room === null) {
      const device = this.report?.device;
      photos = same?.photos ?? device?.photos ?? "forever";
      files = same?.files ?? device?.files ?? "forever";
    } else {
      const row = this.report?.rooms.find((r) => r.room === room);
      photos = same?.photos ?? row?.photosKeep ?? "";
      files = same?.files ?? row?.filesKeep ?? "";
    }
    if (kind === "photos") photos = value;
    else files = value;
    return this.preview({ room, photos, files });
  }

  async preview(keep: PendingKeep): Promise<void> {
    this.pending = keep;
    this.plan = null;
    this.planText = "";
    this.error = "";
    try {
      const plan = await this.api.storagePlan(keep.room, keep.photos, keep.files);
      // answers are applied in the order they arrive
      this.plan = plan;
      this.planText = plan_text(plan);
    } catch (e) {
      this.error = failure_text(e);
      this.pending = null;
    }
  }

  async apply(): Promise<void> {
    const keep = this.pending;
    if (keep === null) return;
    this.applying = true;
    this.error = "";
    try {
      const went = await this.api.applyKeep(keep.room, keep.photos, keep.files);
      this.applied = applied_note(went);
      this.drop_pending();
      await this.reload();
    } catch (e) {
      this.error = failure_text(e);
    } finally {
      this.applying = false;
    }
  }
}
