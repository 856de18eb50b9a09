// The person's agents and this computer's model providers: making, renaming
// and deleting agents, their posting limits, adding an outside agent from a
// connector's request line, and adding and removing providers.
import { SvelteMap } from "svelte/reactivity";

import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { AgentSummary, OutsideAgentAdded, OutsideRequestPreview, ProviderInfo } from "./rows";

export type ProviderKind = "subscription" | "claude_api" | "ollama";

export const kProviderKinds: { kind: ProviderKind; label: string }[] = [
  { kind: "subscription", label: "Claude subscription" },
  { kind: "claude_api", label: "Claude API" },
  { kind: "ollama", label: "Ollama" },
];

export const kDefaultOllama = "http://127.0.0.1:11434";
export const kAgentMade = "Agent made. Set it up on this computer to run it here.";

export function provider_label(p: ProviderInfo): string {
  const kind = p.kind as string;
  if (kind === "subscription") return "Claude subscription";
  if (kind === "claude_api") return "Claude API";
  if (kind === "ollama") return p.baseUrl ? `Ollama · ${p.baseUrl}` : "Ollama";
  return kind;
}

// The small line under an agent's name, after its badges.
export function agent_where(a: AgentSummary): string {
  if (a.outside) {
    const words = a.providerWords ?? "provider not stated";
    return a.model ? `${words} · ${a.model}` : words;
  }
  if (!a.runnable) return "cannot run on this computer";
  // as the members panel says it: the back end's run gate would refuse it
  if (a.needsTest) return "needs a Test on this computer";
  return a.computers.length === 0 ? "this computer" : a.computers.join(", ");
}

export class AgentsPanel {
  agents = $state.raw<AgentSummary[]>([]);
  providers = $state.raw<ProviderInfo[]>([]);
  error = $state("");
  note = $state("");

  newName = $state("");
  agentBusy = $state(false);
  renaming = $state<string | null>(null);
  renameField = $state("");
  armed = $state<string | null>(null);
  readonly limitEdits = new SvelteMap<string, number>();
  limitBusy = $state(false);

  requestLine = $state("");
  preview = $state.raw<OutsideRequestPreview | null>(null);
  added = $state.raw<OutsideAgentAdded | null>(null);
  outsideBusy = $state(false);
  outsideError = $state("");
  copied = $state("");

  providerKind = $state<ProviderKind>("subscription");
  addressField = $state("");
  keyField = $state("");
  providerBusy = $state(false);

  constructor(private readonly api: FrontendApi) {}

  async reload_agents(): Promise<void> {
    try {
      this.agents = await this.api.agents();
      this.error = "";
    } catch (e) {
      this.error = failure_text(e);
    }
  }

  async reload_providers(): Promise<void> {
    try {
      this.providers = await this.api.providers();
    } catch (e) {
      this.error = failure_text(e);
    }
  }

  // For the members panel's "Add my agent": a failure keeps the list shown.
  async load_quietly(): Promise<void> {
    try {
      this.agents = await this.api.agents();
    } catch {
      // the panel's own error line is the agents panel's
    }
  }

  async open(): Promise<void> {
    this.error = "";
    this.note = "";
    await this.reload_agents();
    await this.reload_providers();
  }

  close(): void {
    this.renaming = null;
    this.armed = null;
    this.error = "";
    this.note = "";
    this.reset_outside();
  }

  async make(): Promise<void> {
    const name = this.newName.trim();
    if (name === "") return;
    this.agentBusy = true;
    this.error = "";
    try {
      await this.api.createAgent(name);
      this.newName = "";
      this.note = kAgentMade;
      await this.reload_agents();
    } catch (e) {
      this.error = failure_text(e);
    } finally {
      this.agentBusy = false;
    }
  }

  start_rename(agent: AgentSummary): void {
    this.renaming = agent.id;
    this.renameField = agent.name;
    this.armed = null;
  }

  async save_rename(): Promise<void> {
    const id = this.renaming;
    const name = this.renameField.trim();
    if (id === null || name === "") return;
    this.agentBusy = true;
    try {
      await this.api.renameAgent(id, name);
      this.renaming = null;
      await this.reload_agents();
    } catch (e) {
      this.error = failure_text(e);
    } finally {
      this.agentBusy = false;
    }
  }

  // The first click arms, a second on the same agent deletes; true when deleted.
  async delete_click(agent: AgentSummary): Promise<boolean> {
    if (this.armed !== agent.id) {
      this.armed = agent.id;
      return false;
    }
    this.agentBusy = true;
    try {
      await this.api.deleteAgent(agent.id);
      this.armed = null;
      await this.reload_agents();
      return true;
    } catch (e) {
      this.error = failure_text(e);
      return false;
    } finally {
      this.agentBusy = false;
    }
  }

  limit_of(agent: AgentSummary): number {
    return this.limitEdits.get(agent.id) ?? agent.perMinute;
  }

  // An emptied field reads as 0, which the back end refuses with its text.
  type_limit(agent: string, field: string): void {
    const n = field.trim() === "" ? 0 : Number(field);
    this.limitEdits.set(agent, Number.isNaN(n) ? 0 : n);
  }

  async save_limit(agent: AgentSummary): Promise<void> {
    this.limitBusy = true;
    try {
      await this.api.setAgentLimit(agent.id, this.limit_of(agent));
      await this.reload_agents();
    } catch (e) {
      this.error = failure_text(e);
    } finally {
      this.limitBusy = false;
    }
  }

  // outside agent

  reset_outside(): void {
    this.requestLine = "";
    this.preview = null;
    this.added = null;
    this.outsideError = "";
    this.copied = "";
  }

  async check_line(): Promise<void> {
    const line = this.requestLine.trim();
    if (line === "") return;
    this.outsideBusy = true;
    this.outsideError = "";
    this.copied = "";
    this.preview = null;
    this.added = null;
    try {
      this.preview = await this.api.outsideRequestPreview(line);
    } catch (e) {
      this.outsideError = failure_text(e);
    } finally {
      this.outsideBusy = false;
    }
  }

  async add_outside(): Promise<void> {
    const line = this.requestLine.trim();
    if (line === "") return;
    this.outsideBusy = true;
    this.outsideError = "";
    this.copied = "";
    try {
      this.added = await this.api.addOutsideAgent(line);
      this.preview = null;
      await this.reload_agents();
    } catch (e) {
      this.outsideError = failure_text(e);
    } finally {
      this.outsideBusy = false;
    }
  }

  // The identity line goes to the clipboard as plain text, nothing else.
  async copy_identity(): Promise<void> {
    const added = this.added;
    if (added === null) return;
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(added.identityLine);
      this.copied = "Copied";
    } catch (e) {
      this.outsideError = `the line could not be copied: ${failure_text(e)}`;
    }
  }

  // providers

  async add_provider(): Promise<void> {
    const kind = this.providerKind;
    const key = this.keyField;
    this.providerBusy = true;
    this.error = "";
    try {
      await this.api.addProvider(
        kind,
        kind === "ollama" ? this.addressField : null,
        kind === "claude_api" ? key : null,
      );
      this.addressField = "";
      this.keyField = "";
      await this.reload_providers();
    } catch (e) {
      // a key echoed back in a refusal never reaches the screen
      const text = failure_text(e);
      this.error = kind === "claude_api" && key !== "" ? text.split(key).join("…") : text;
    } finally {
      this.providerBusy = false;
    }
  }

  async remove_provider(id: string, modelsGone: () => void): Promise<void> {
    this.providerBusy = true;
    try {
      await this.api.removeProvider(id);
      modelsGone();
      await this.reload_providers();
    } catch (e) {
      this.error = failure_text(e);
    } finally {
      this.providerBusy = false;
    }
  }
}
