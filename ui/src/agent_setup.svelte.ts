// How one of the person's agents runs on this computer, edited in place and
// saved whole after every change, and the Test that lets it answer here.
import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { AgentSetup, AgentSummary, TestResult, ToolSpec } from "./rows";

export const kSaved = "Saved. A changed setup needs a new Test.";
export const kTesting = "Testing: the agent reads its folder and answers. This can take a minute.";

export function split_args(field: string): string[] {
  return field.split(/\s+/).filter((p) => p !== "");
}

export function split_actions(field: string): string[] {
  return field
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

// The three lines of a Test's good note.
export function test_lines(result: TestResult): string[] {
  const read = result.files.length === 0 ? "no files" : result.files.join(", ");
  const cost = typeof result.cost === "number" ? `· $${result.cost.toFixed(2)}` : "· cost unknown";
  return [result.answer ?? "", `Read: ${read}`, `${result.secs} s ${cost}`];
}

// A Test failed when its result carries an error at all: an empty one still
// is a failure, never a pass.
export function test_failure(result: TestResult): string | null {
  if (result.error === undefined || result.error === null) return null;
  return result.error.trim() === "" ? "the Test failed without saying why" : result.error;
}

export type LimitKey = "secs" | "usd" | "turns";

export class SetupDialog {
  agent = $state.raw<AgentSummary | null>(null);
  setup = $state<AgentSetup | null>(null);
  error = $state("");
  note = $state("");
  saving = $state(false);

  folderField = $state("");
  subfolders = $state(false);
  skillField = $state("");
  toolName = $state("");
  toolCommand = $state("");
  toolArgs = $state("");
  toolActions = $state("");
  toolSecrets = $state("");
  // The tools' secrets that have a value kept on this computer; a value is
  // only ever typed and sent, never read back.
  keptSecrets = $state.raw<string[]>([]);
  secretValues = $state<Record<string, string>>({});

  models = $state.raw<string[]>([]);
  modelsBusy = $state(false);
  modelsError = $state("");

  testing = $state(false);
  testResult = $state.raw<TestResult | null>(null);
  testError = $state("");
  testCount = 0;
  // raised when the outcome area is to be brought into view
  outcomeShows = $state(0);

  constructor(
    private readonly api: FrontendApi,
    // the agents panel: its list after a save or Test, its error for a failed load
    private readonly reloadAgents: () => Promise<void>,
    private readonly panelError: (text: string) => void,
  ) {}

  get open(): boolean {
    return this.agent !== null && this.setup !== null;
  }

  async show(agent: AgentSummary): Promise<void> {
    this.agent = agent;
    this.setup = null;
    this.error = "";
    this.note = "";
    this.testError = "";
    this.testResult = null;
    try {
      const setup = await this.api.agentSetup(agent.id);
      if (this.agent?.id !== agent.id) return;
      this.setup = setup;
      await this.load_kept();
    } catch (e) {
      if (this.agent?.id === agent.id) this.agent = null;
      this.panelError(failure_text(e));
    }
  }

  close(): void {
    this.agent = null;
    this.setup = null;
    this.testResult = null;
    this.testError = "";
    this.error = "";
    this.note = "";
    this.models = [];
    this.modelsError = "";
    this.keptSecrets = [];
    this.secretValues = {};
  }

  async save(): Promise<void> {
    const agent = this.agent;
    if (agent === null || this.setup === null) return;
    this.saving = true;
    this.error = "";
    const count = this.testCount;
    try {
      const saved = await this.api.setAgentSetup(agent.id, $state.snapshot(this.setup));
      if (this.agent?.id !== agent.id) return;
      this.setup = saved;
      if (this.testCount === count) {
        this.testResult = null;
        this.testError = "";
      }
      this.note = kSaved;
      await this.load_kept();
      await this.reloadAgents();
    } catch (e) {
      this.error = failure_text(e);
      this.outcomeShows += 1;
    } finally {
      this.saving = false;
    }
  }

  async add_folder(): Promise<void> {
    const path = this.folderField.trim();
    if (this.setup === null || path === "") return;
    this.setup.folders.push({ path, subfolders: this.subfolders });
    this.folderField = "";
    this.subfolders = false;
    await this.save();
  }

  async choose_folder(): Promise<void> {
    try {
      const path = await this.api.agentPickFolder();
      if (typeof path === "string") this.folderField = path;
    } catch (e) {
      this.error = failure_text(e);
    }
  }

  async remove_at(list: "folders" | "skills" | "tools", at: number): Promise<void> {
    if (this.setup === null) return;
    this.setup[list].splice(at, 1);
    await this.save();
  }

  async add_skill(): Promise<void> {
    const path = this.skillField.trim();
    if (this.setup === null || path === "") return;
    this.setup.skills.push(path);
    this.skillField = "";
    await this.save();
  }

  async add_tool(): Promise<void> {
    const name = this.toolName.trim();
    const command = this.toolCommand.trim();
    if (this.setup === null || name === "" || command === "") return;
    const tool: ToolSpec = { name, command, args: split_args(this.toolArgs), allowed: split_actions(this.toolActions) };
    const secrets = split_actions(this.toolSecrets);
    if (secrets.length > 0) tool.secrets = secrets;
    this.setup.tools.push(tool);
    this.toolName = "";
    this.toolCommand = "";
    this.toolArgs = "";
    this.toolActions = "";
    this.toolSecrets = "";
    await this.save();
  }

  // A failed look leaves the list as it was and shows the error.
  async load_kept(): Promise<void> {
    const names = [...new Set((this.setup?.tools ?? []).flatMap((t) => t.secrets ?? []))];
    try {
      this.keptSecrets = names.length === 0 ? [] : await this.api.toolSecretsKept(names);
    } catch (e) {
      this.error = failure_text(e);
    }
  }

  async save_secret(name: string): Promise<void> {
    const value = this.secretValues[name] ?? "";
    if (value.trim() === "") return;
    if (await this.secret_change(() => this.api.saveToolSecret(name, value))) delete this.secretValues[name];
  }

  async remove_secret(name: string): Promise<void> {
    await this.secret_change(() => this.api.removeToolSecret(name));
  }

  private async secret_change(change: () => Promise<null>): Promise<boolean> {
    this.saving = true;
    this.error = "";
    this.note = "";
    try {
      await change();
    } catch (e) {
      this.error = failure_text(e);
      this.outcomeShows += 1;
      return false;
    } finally {
      this.saving = false;
    }
    await this.load_kept();
    return true;
  }

  async choose_provider(provider: string): Promise<void> {
    if (this.setup === null) return;
    if (provider !== this.setup.provider) this.setup.model = "";
    this.setup.provider = provider;
    this.models = [];
    this.modelsError = "";
    await this.save();
  }

  // Takes the value at once; the save follows when the edit is committed.
  type_model(model: string): void {
    if (this.setup !== null) this.setup.model = model;
  }

  // An empty field is sent as null, which the back end refuses whole.
  type_limit(key: LimitKey, field: string): void {
    if (this.setup === null) return;
    const limits = this.setup.limits as unknown as Record<LimitKey, number | null>;
    limits[key] = field.trim() === "" ? null : Number(field);
  }

  async set_global_claude_md(on: boolean): Promise<void> {
    if (this.setup === null) return;
    this.setup.globalClaudeMd = on;
    await this.save();
  }

  async load_models(): Promise<void> {
    const provider = this.setup?.provider ?? "";
    if (provider === "") return;
    this.modelsBusy = true;
    this.modelsError = "";
    try {
      this.models = await this.api.models(provider);
    } catch (e) {
      this.models = [];
      this.modelsError = failure_text(e);
    } finally {
      this.modelsBusy = false;
    }
  }

  async test(): Promise<void> {
    const agent = this.agent;
    if (agent === null) return;
    this.testing = true;
    this.testCount += 1;
    this.testResult = null;
    this.testError = "";
    try {
      const result = await this.api.testAgent(agent.id);
      if (this.agent?.id !== agent.id) return;
      this.testResult = result;
      // the saved setup is the tested one now
      if (test_failure(result) === null && this.note === kSaved) this.note = "";
      await this.reloadAgents();
    } catch (e) {
      this.testError = failure_text(e);
    } finally {
      this.testing = false;
      this.outcomeShows += 1;
    }
  }
}
