// The one gate through which written text becomes page markup: one renderer
// with raw HTML off, a link check that lets only safe addresses and mention
// links exist, images as buttons that never fetch, and mention links turned
// into name badges from a per-call table.
import MarkdownIt, { type MarkdownIt as Renderer, type Token } from "markdown-it";

export interface MentionLabel {
  name: string;
  nickname?: string;
  me: boolean;
}

export type MentionTable = ReadonlyMap<number, MentionLabel>;

// A longer detected address is left as text: linkify's scan of it is costly and no real link is that long.
const kMaxDetectedLength = 10_000;

export function escape_html(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Full-width forms, so that a label can never end the link it sits in.
export function escape_mention_label(label: string): string {
  return label
    .replace(/\[/g, "\uFF3B")
    .replace(/\]/g, "\uFF3D")
    .replace(/\(/g, "\uFF08")
    .replace(/\)/g, "\uFF09")
    .replace(/\\/g, "\uFF3C");
}

// Browsers drop these anywhere in an address, so "java\tscript:" must be judged as "javascript:".
function cleaned(address: string): string {
  return address.replace(/[\u0000-\u0020\u007F]/g, "");
}

export function is_relative_link(address: string): boolean {
  const text = cleaned(address);
  if (text === "") return false;
  if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(text)) return false;
  if (text.startsWith("/")) return false;
  // a backslash is read as "/" by browsers, so "\\host" and "/\host" would leave the document
  if (text.includes("\\")) return false;
  if (/%5c/i.test(text)) return false;
  return true;
}

export function is_safe_link(address: string): boolean {
  if (is_relative_link(address)) return true;
  const text = address.trim();
  if (text === "" || /[\u0000-\u001F\u007F]/.test(text)) return false;
  const lower = text.toLowerCase();
  if (!lower.startsWith("http://") && !lower.startsWith("https://") && !lower.startsWith("mailto:")) return false;
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:";
  } catch {
    return false;
  }
}

export function mention_index(address: string): number | null {
  const match = /^mention:(0|[1-9][0-9]*)$/.exec(cleaned(address));
  if (!match) return null;
  const n = Number(match[1]);
  return Number.isSafeInteger(n) ? n : null;
}

// Renumbers the mention links in order of first appearance and lists their handles in that order.
export function number_mentions(
  text: string,
  table: ReadonlyMap<number, string>,
): { text: string; mentions: string[] } {
  const positions = new Map<number, number>();
  const mentions: string[] = [];
  const rewritten = text.replace(/\]\(mention:([0-9]+)\)/g, (whole, digits: string) => {
    if (digits.length > 1 && digits.startsWith("0")) return whole;
    const n = Number(digits);
    const handle = table.get(n);
    if (handle === undefined) return whole;
    let position = positions.get(n);
    if (position === undefined) {
      position = mentions.length;
      positions.set(n, position);
      mentions.push(handle);
    }
    return `](mention:${position})`;
  });
  return { text: rewritten, mentions };
}

type Env = {
  mentions: MentionTable;
};

type LinkifyMatch = NonNullable<ReturnType<Renderer["linkify"]["matchAtStart"]>>;

// Read from the source, not the match: linkify itself stops "https://user:pw@host" after "user".
function detection_allowed(text: string, match: LinkifyMatch): boolean {
  if (match.lastIndex - match.index > kMaxDetectedLength) return false;
  const authority = /^[a-z][a-z0-9+.-]*:\/\/([^\s/?#]*)/i.exec(text.slice(match.index));
  return authority === null || !authority[1].includes("@");
}

function mention_badge(label: MentionLabel): string {
  const me = label.me ? "1" : "0";
  const nick =
    label.nickname !== undefined && label.nickname !== ""
      ? ` <span class="mention-nick">${escape_html(label.nickname)}</span>`
      : "";
  return `<span class="mention" data-me="${me}">@${escape_html(label.name)}${nick}</span>`;
}

// Attributes are written as texts; the type allows numbers only for the renderer's own use.
function attr(token: Token, name: string): string {
  const value = token.attrGet(name);
  return value === null ? "" : String(value);
}

function make_renderer(): Renderer {
  const md = new MarkdownIt({ html: false, linkify: true, typographer: false });
  md.linkify.set({ fuzzyLink: false, fuzzyEmail: true, fuzzyIP: false });

  const match = md.linkify.match.bind(md.linkify);
  const match_at_start = md.linkify.matchAtStart.bind(md.linkify);
  md.linkify.match = (text: string) => (match(text) ?? []).filter((found) => detection_allowed(text, found));
  md.linkify.matchAtStart = (text: string) => {
    const found = match_at_start(text);
    return found && detection_allowed(text, found) ? found : null;
  };

  md.validateLink = (url: string) => is_safe_link(url) || mention_index(url) !== null;

  const link_open = md.renderer.rules.link_open;
  md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    tokens[idx].attrSet("title", attr(tokens[idx], "href"));
    return link_open ? link_open(tokens, idx, options, env, self) : self.renderToken(tokens, idx, options);
  };

  md.renderer.rules.image = (tokens, idx, options, env, self) => {
    const token = tokens[idx];
    const src = attr(token, "src");
    const alt = self.renderInlineAsText(token.children ?? [], options, env);
    const description = alt === "" ? src : alt;
    return `<button type="button" class="md-image" title="${escape_html(src)}">image: ${escape_html(description)} — show</button>`;
  };

  md.core.ruler.push("mentions", (state) => {
    const table = (state.env as unknown as Env).mentions;
    for (const block of state.tokens) {
      if (block.type !== "inline" || !block.children) continue;
      const children = block.children;
      let i = 0;
      while (i < children.length) {
        const open = children[i];
        const n = open.type === "link_open" ? mention_index(attr(open, "href")) : null;
        if (n === null) {
          i += 1;
          continue;
        }
        let depth = 0;
        let close = -1;
        for (let j = i + 1; j < children.length; j++) {
          if (children[j].type === "link_open") depth += 1;
          else if (children[j].type === "link_close") {
            if (depth === 0) {
              close = j;
              break;
            }
            depth -= 1;
          }
        }
        if (close < 0) {
          i += 1;
          continue;
        }
        const label = table.get(n);
        if (label) {
          const badge = new state.Token("html_inline", "", 0);
          badge.content = mention_badge(label);
          children.splice(i, close - i + 1, badge);
          i += 1;
        } else {
          children.splice(close, 1);
          children.splice(i, 1);
        }
      }
    }
  });
  return md;
}

const renderer = make_renderer();
const kNoMentions: MentionTable = new Map();

export function render_markdown(text: string, mentions?: MentionTable): string {
  const env: Env = { mentions: mentions ?? kNoMentions };
  return renderer.render(text, env);
}

// Timelines render the same texts again on every reload; the cache keeps that
// to one render per text. It is bounded by what it holds, not by its number of
// entries: a few long texts must not keep many megabytes of markup alive.
// Sizes count two bytes per UTF-16 unit, the key (which holds the text) included.
export const kRenderCacheBytes = 8 * 1_048_576;

export class RenderCache {
  // least recently used first (a Map keeps insertion order)
  private readonly entries = new Map<string, string>();
  private held = 0;

  constructor(private readonly budget: number) {}

  get bytes(): number {
    return this.held;
  }

  get size(): number {
    return this.entries.size;
  }

  get(key: string): string | undefined {
    const html = this.entries.get(key);
    if (html !== undefined) {
      this.entries.delete(key);
      this.entries.set(key, html);
    }
    return html;
  }

  // An entry larger than the whole budget is not kept.
  put(key: string, html: string): void {
    const old = this.entries.get(key);
    if (old !== undefined) {
      this.entries.delete(key);
      this.held -= entry_bytes(key, old);
    }
    const bytes = entry_bytes(key, html);
    if (bytes > this.budget) return;
    while (this.held + bytes > this.budget) {
      const [oldest, kept] = this.entries.entries().next().value!;
      this.entries.delete(oldest);
      this.held -= entry_bytes(oldest, kept);
    }
    this.entries.set(key, html);
    this.held += bytes;
  }
}

function entry_bytes(key: string, html: string): number {
  return 2 * (key.length + html.length);
}

const cache = new RenderCache(kRenderCacheBytes);

function cache_key(text: string, mentions?: MentionTable): string {
  // JSON writes a NUL as an escape, so the first NUL ends the table part
  const entries = [...(mentions ?? kNoMentions).entries()].map(([n, l]) => [n, l.name, l.nickname ?? "", l.me]);
  return `${JSON.stringify(entries)}\u0000${text}`;
}

// What the page's render cache holds now, in bytes.
export function render_cache_bytes(): number {
  return cache.bytes;
}

export function render_markdown_cached(text: string, mentions?: MentionTable): string {
  const key = cache_key(text, mentions);
  const kept = cache.get(key);
  if (kept !== undefined) return kept;
  const html = render_markdown(text, mentions);
  cache.put(key, html);
  return html;
}
