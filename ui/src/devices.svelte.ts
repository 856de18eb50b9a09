// The account's devices and the linking of a new one from this computer: a
// six-digit code, the wait for the new device, and its approval by name. The
// linking lives as long as the main window, whether the panel shows or not.
import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { DeviceView, LinkCandidate, LinkWaitEvent } from "./rows";

export type LinkState = "idle" | "waiting" | "confirm" | "linked";

// The approval's name; when a computer of the list already goes by it, the
// new device part follows, as the list tells two computers of one name apart.
export function approval_label(candidate: LinkCandidate, devices: DeviceView[]): string {
  const taken = devices.some((d) => !d.agentKey && d.name === candidate.name);
  return taken ? `${candidate.name} (${candidate.device})` : candidate.name;
}

export class DevicesState {
  devices = $state.raw<DeviceView[]>([]);
  listError = $state("");
  removalTarget = $state.raw<DeviceView | null>(null);
  removing = $state(false);
  removalError = $state("");
  linkState = $state<LinkState>("idle");
  linkCode = $state("");
  candidate = $state.raw<LinkCandidate | null>(null);
  linkError = $state("");
  linkBusy = $state(false);

  // `listed` reloads what reads the device list (the "only on this device"
  // warning) once a device came or went.
  constructor(
    private readonly api: FrontendApi,
    private readonly listed: () => Promise<void> = async () => {},
  ) {}

  async load(): Promise<void> {
    try {
      this.devices = await this.api.devices();
      this.listError = "";
    } catch (e) {
      this.listError = failure_text(e);
    }
  }

  close(): void {
    this.listError = "";
    this.removalTarget = null;
    this.removalError = "";
  }

  private to_idle(error: string): void {
    this.linkError = error;
    this.linkState = "idle";
    this.linkCode = "";
    this.candidate = null;
  }

  reset(): void {
    this.to_idle("");
  }

  async show_code(): Promise<void> {
    this.linkError = "";
    this.linkBusy = true;
    this.linkState = "waiting";
    this.candidate = null;
    try {
      this.linkCode = await this.api.linkShowCode();
      await this.api.linkWait();
    } catch (e) {
      this.to_idle(failure_text(e));
    } finally {
      this.linkBusy = false;
    }
  }

  // candidate first, then error, then cancelled
  on_link(event: LinkWaitEvent): void {
    if (event.candidate) {
      this.candidate = event.candidate;
      this.linkState = "confirm";
    } else if (event.error !== undefined) {
      this.to_idle(event.error);
    } else if (event.cancelled) {
      this.reset();
    }
  }

  async approve(): Promise<void> {
    this.linkError = "";
    this.linkBusy = true;
    try {
      await this.api.linkApprove();
      this.linkState = "linked";
      this.candidate = null;
      this.devices = await this.api.devices();
      await this.listed();
    } catch (e) {
      // a failed reload after the approval shows "idle" too
      this.linkError = failure_text(e);
      this.linkState = "idle";
    } finally {
      this.linkBusy = false;
    }
  }

  async decline(): Promise<void> {
    this.linkError = "";
    this.linkBusy = true;
    try {
      await this.api.linkDecline();
      this.linkState = "idle";
      this.candidate = null;
    } catch (e) {
      this.linkError = failure_text(e);
      this.linkState = "idle";
    } finally {
      this.linkBusy = false;
    }
  }

  async cancel(): Promise<void> {
    this.linkBusy = true;
    try {
      await this.api.linkCancel();
      this.reset();
    } catch (e) {
      this.linkError = failure_text(e);
    } finally {
      this.linkBusy = false;
    }
  }

  ask_removal(device: DeviceView): void {
    this.removalTarget = device;
    this.removalError = "";
  }

  cancel_removal(): void {
    this.removalTarget = null;
    this.removalError = "";
  }

  async remove(): Promise<void> {
    const target = this.removalTarget;
    if (target === null) return;
    this.removing = true;
    this.removalError = "";
    try {
      await this.api.removeDevice(target.id);
    } catch (e) {
      this.removalError = failure_text(e);
      this.removing = false;
      return;
    }
    this.removalTarget = null;
    // the dialog is closed: a failed reload shows nowhere
    try {
      this.devices = await this.api.devices();
      this.listError = "";
      await this.listed();
    } catch {
      // the list stays as it was
    } finally {
      this.removing = false;
    }
  }
}
