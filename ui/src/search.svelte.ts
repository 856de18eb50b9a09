// The message search of the sidebar: a run at every change of the box, with
// at most one call in flight. Text typed while a call runs waits for it and
// then runs at once, the latest text only; every run is numbered so that only
// the latest answer is shown (an answer for text typed over is dropped), and
// ending the search raises the number so that nothing lands afterwards.
import type { FrontendApi } from "./bridge";
import type { SearchHit } from "./rows";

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

  private run = 0;
  // The call in flight with its run, query and room: the same text typed
  // again (a trailing blank) while it is the latest run asks nothing more.
  private inFlight: { run: number; query: string; room: string | null } | null = null;
  private waiting = false;

  constructor(
    private readonly api: FrontendApi,
    private readonly openRoom: () => string | null,
  ) {}

  typed(text: string): void {
    this.query = text;
    if (text.trim() === "") {
      this.end();
      return;
    }
    this.active = true;
    this.searching = true;
    void this.run_search();
  }

  set_room_only(on: boolean): void {
    this.roomOnly = on;
    if (this.active) void this.run_search();
  }

  async run_search(): Promise<void> {
    const query = this.query.trim();
    if (query === "") return;
    const room = this.roomOnly ? this.openRoom() : null;
    const asked = this.inFlight;
    if (asked?.run === this.run && asked.query === query && asked.room === room) return;
    const mine = ++this.run;
    this.searching = true;
    if (asked !== null) {
      // the answer in flight is stale now; the latest text runs when it lands
      this.waiting = true;
      return;
    }
    this.inFlight = { run: mine, query, room };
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
      this.inFlight = null;
      if (mine === this.run) this.searching = false;
      if (this.waiting) {
        this.waiting = false;
        void this.run_search();
      }
    }
  }

  end(): void {
    this.run += 1;
    this.waiting = false;
    this.active = false;
    this.query = "";
    this.results = [];
    this.error = "";
    this.searching = false;
  }
}
