// The Markdown file viewer's state (the file shown, its text, Back and
// Forward through the files opened) and the two things it does to the shown
// content: the outline of headings and the find marks. Marks only ever wrap
// pieces of text nodes; no markup is parsed again.
import type { FrontendApi } from "./bridge";
import type { MarkdownFileRef } from "./links";

export interface OutlineEntry {
  level: number;
  text: string;
  id: string;
}

function failure_text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export class MdViewer {
  current = $state.raw<MarkdownFileRef | null>(null);
  text = $state("");
  error = $state("");
  loading = $state(false);
  sourceMode = $state(false);
  query = $state("");
  count = $state(0);
  active = $state(0);
  copyNote = $state("");
  outline = $state.raw<OutlineEntry[]>([]);
  history = $state.raw<MarkdownFileRef[]>([]);
  position = $state(-1);
  // raised at every load; a late md_file answer for an earlier entry is dropped
  private loadNumber = 0;

  constructor(private readonly api: FrontendApi) {}

  get canBack(): boolean {
    return this.position > 0;
  }

  get canForward(): boolean {
    return this.position < this.history.length - 1;
  }

  open(file: MarkdownFileRef): Promise<void> {
    this.history = [...this.history.slice(0, this.position + 1), file];
    this.position = this.history.length - 1;
    return this.load(file);
  }

  back(): Promise<void> {
    if (!this.canBack) return Promise.resolve();
    this.position -= 1;
    return this.load(this.history[this.position]);
  }

  forward(): Promise<void> {
    if (!this.canForward) return Promise.resolve();
    this.position += 1;
    return this.load(this.history[this.position]);
  }

  private async load(file: MarkdownFileRef): Promise<void> {
    const mine = ++this.loadNumber;
    this.current = file;
    this.error = "";
    this.query = "";
    this.count = 0;
    this.active = 0;
    this.copyNote = "";
    this.outline = [];
    this.loading = true;
    this.sourceMode = false;
    this.text = "";
    try {
      const text = await this.api.mdFile(file.room, file.message, file.index);
      if (mine === this.loadNumber) this.text = text;
    } catch (e) {
      if (mine === this.loadNumber) this.error = failure_text(e);
    } finally {
      if (mine === this.loadNumber) this.loading = false;
    }
  }

  // The history stays, so Back after a close leads to the files opened before.
  close(): void {
    this.loadNumber += 1;
    this.current = null;
    this.text = "";
    this.error = "";
    this.outline = [];
    this.loading = false;
  }

  async save(): Promise<void> {
    const file = this.current;
    if (file === null) return;
    try {
      await this.api.saveFile(file.room, file.message, file.index);
      this.error = "";
    } catch (e) {
      this.error = failure_text(e);
    }
  }

  async copy(write: (text: string) => Promise<void>): Promise<void> {
    try {
      await write(this.text);
      this.copyNote = "Copied";
    } catch (e) {
      this.error = `the text could not be copied: ${failure_text(e)}`;
    }
  }
}

// Gives the headings ids md-h-0, md-h-1… in document order and lists them.
export function build_outline(content: Element): OutlineEntry[] {
  const entries: OutlineEntry[] = [];
  content.querySelectorAll("h1, h2, h3, h4, h5, h6").forEach((heading, n) => {
    heading.id = `md-h-${n}`;
    entries.push({ level: Number(heading.tagName.slice(1)), text: heading.textContent ?? "", id: heading.id });
  });
  return entries;
}

export function clear_marks(content: Element): void {
  const marks = [...content.querySelectorAll("mark.md-find")];
  const parents = new Set<Node>();
  for (const mark of marks) {
    const parent = mark.parentNode;
    if (!parent) continue;
    parent.replaceChild(document.createTextNode(mark.textContent ?? ""), mark);
    parents.add(parent);
  }
  for (const parent of parents) parent.normalize();
}

// Wraps every match of the query (letter case ignored) within single text
// nodes; a match never spans two nodes, so never a formatting edge.
export function mark_matches(content: Element, query: string): HTMLElement[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [];
  const walker = document.createTreeWalker(content, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node as Text);
  const marks: HTMLElement[] = [];
  for (const node of texts) {
    const data = node.data;
    const lower = data.toLowerCase();
    // lower-casing may change the length (e.g. "İ"); such a piece is searched no further
    if (lower.length !== data.length) continue;
    let at = lower.indexOf(needle);
    if (at < 0) continue;
    const pieces: Node[] = [];
    let from = 0;
    while (at >= 0) {
      if (at > from) pieces.push(document.createTextNode(data.slice(from, at)));
      const mark = document.createElement("mark");
      mark.className = "md-find";
      mark.textContent = data.slice(at, at + needle.length);
      pieces.push(mark);
      marks.push(mark);
      from = at + needle.length;
      at = lower.indexOf(needle, from);
    }
    if (from < data.length) pieces.push(document.createTextNode(data.slice(from)));
    node.replaceWith(...pieces);
  }
  return marks;
}

export function make_active(marks: readonly HTMLElement[], n: number): void {
  marks.forEach((mark, i) => mark.classList.toggle("md-find-active", i === n));
  marks[n]?.scrollIntoView?.({ block: "center" });
}
