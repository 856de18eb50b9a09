// Link confirmation's two judgements: which attached Markdown file a relative
// link names, and what the confirmation dialog says about an absolute one.
// Addresses are read with the WHATWG URL parser, never by pattern.
import { is_relative_link } from "./markdown";
import type { MarkdownFileRef, MessageView } from "./rows";

export type { MarkdownFileRef };

export interface LinkDescription {
  host: string;
  address: string;
  warnings: string[];
}

export const kHiddenHost = "This address hides its real host";
export const kLookAlike = "This host uses look-alike letters";

export function describe_link(link: string): LinkDescription {
  const text = link.trim();
  if (/^mailto:/i.test(text)) return { host: "", address: text.slice("mailto:".length), warnings: [] };
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return { host: "", address: text, warnings: [] };
  }
  const warnings: string[] = [];
  if (url.username !== "" || url.password !== "") warnings.push(kHiddenHost);
  // the parser gives every internationalised host in its "xn--" form
  if (url.hostname.split(".").some((label) => label.toLowerCase().startsWith("xn--"))) warnings.push(kLookAlike);
  // URL.host leaves out a scheme's default port already
  return { host: url.host, address: text, warnings };
}

// The last piece of the path, without "#…" and "?…"; percent escapes stay as written.
export function linked_file_name(link: string): string {
  const hash = link.indexOf("#");
  let path = hash >= 0 ? link.slice(0, hash) : link;
  const query = path.indexOf("?");
  if (query >= 0) path = path.slice(0, query);
  const pieces = path.split(/[/\\]/);
  return pieces[pieces.length - 1];
}

export function find_markdown_file(
  link: string,
  room: string | null,
  messages: readonly MessageView[],
): MarkdownFileRef | null {
  if (room === null || !is_relative_link(link)) return null;
  const name = linked_file_name(link);
  for (const message of messages) {
    for (const file of message.files) {
      if (file.kind === "md" && file.name === name) return { room, message: message.id, index: file.index, name };
    }
  }
  return null;
}
