// The pictures loaded in the page, for one room at a time: at most 40 data
// URLs and 48 Mi characters in all, the least recently used going first.
// Reading an entry is reactive, so a picture block shows its picture once
// the load puts it in.
import { SvelteMap } from "svelte/reactivity";

export const kPhotoEntries = 40;
export const kPhotoCharacters = 48 * 1_048_576;

export class PhotoCache {
  private readonly entries = new SvelteMap<string, string>();
  // least recently used first
  private order: string[] = [];
  private chars = 0;
  readonly loading = new Set<string>();

  get size(): number {
    return this.entries.size;
  }

  get total(): number {
    return this.chars;
  }

  keys(): string[] {
    return [...this.order];
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }

  get(key: string): string | undefined {
    return this.entries.get(key);
  }

  put(key: string, text: string): void {
    const old = this.entries.get(key);
    if (old !== undefined) {
      this.chars -= old.length;
      this.order = this.order.filter((k) => k !== key);
    }
    this.entries.set(key, text);
    this.order.push(key);
    this.chars += text.length;
    while (this.order.length > 0 && (this.entries.size > kPhotoEntries || this.chars > kPhotoCharacters)) {
      const first = this.order.shift()!;
      this.chars -= this.entries.get(first)?.length ?? 0;
      this.entries.delete(first);
    }
  }

  mark_used(key: string): void {
    if (!this.entries.has(key)) return;
    this.order = this.order.filter((k) => k !== key);
    this.order.push(key);
  }

  // Keeps the entries whose key the test accepts, in their use order.
  retain(keep: (key: string) => boolean): void {
    for (const key of this.order) if (!keep(key)) this.entries.delete(key);
    this.order = this.order.filter((key) => this.entries.has(key));
    this.chars = this.order.reduce((sum, key) => sum + this.entries.get(key)!.length, 0);
  }

  clear(): void {
    this.entries.clear();
    this.order = [];
    this.chars = 0;
  }
}

export function file_key(room: string | null, message: string, index: number): string {
  return `${room ?? ""}/${message}/${index}`;
}
