// The message search of the sidebar: a run 250 ms after the last change of
// the box, every run numbered so that only the latest answer is shown, and
// ending the search raises the number so that nothing lands afterwards.
import type { FrontendApi } from "./bridge";
import type { SearchHit } from "./rows";

export const kSearchDelayMs = 250;

function failure_text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export class Search {
  query = $state("");
  active = $state(false);
  roomOnly = $state(false);
  results = $state.raw<SearchHit[]>([]);
  error = $state("");
  searching = $state(false);

  private timer: ReturnType<typeof setTimeout> | null = null;
  private run = 0;

  constructor(
    private readonly api: FrontendApi,
    private readonly openRoom: () => string | null,
  ) {}

  private cancel_timer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  typed(text: string): void {
    this.query = text;
    this.cancel_timer();
    if (text.trim() === "") {
      this.end();
      return;
    }
    this.active = true;
    this.searching = true;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run_search();
    }, kSearchDelayMs);
  }

  set_room_only(on: boolean): void {
    this.roomOnly = on;
    if (this.active) void this.run_search();
  }

  async run_search(): Promise<void> {
    const query = this.query.trim();
    if (query === "") return;
    const mine = ++this.run;
    this.searching = true;
    const room = this.roomOnly ? this.openRoom() : null;
    try {
      const hits = await this.api.search(query, room);
      if (mine !== this.run) return;
      this.results = hits;
      this.error = "";
    } catch (e) {
      if (mine !== this.run) return;
      this.error = failure_text(e);
      this.results = [];
    } finally {
      if (mine === this.run) this.searching = false;
    }
  }

  end(): void {
    this.cancel_timer();
    this.run += 1;
    this.active = false;
    this.query = "";
    this.results = [];
    this.error = "";
    this.searching = false;
  }
}
