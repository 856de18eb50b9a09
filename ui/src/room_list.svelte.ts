// The sidebar's room list and which room is open, with the field for a new room.
import type { FrontendApi } from "./bridge";
import type { RoomSummary } from "./rows";

export class RoomList {
  rooms = $state.raw<RoomSummary[]>([]);
  openRoom = $state<string | null>(null);
  newRoomName = $state("");

  openSummary = $derived(this.rooms.find((r) => r.id === this.openRoom) ?? null);
  isPrivate = $derived(this.openSummary?.private === true);
  notConfirmed = $derived(this.openSummary !== null && !this.openSummary.confirmed);

  constructor(private readonly api: FrontendApi) {}

  // Reads the list again: the open room stays while it is listed, else the first room opens.
  async load(): Promise<string | null> {
    const rooms = await this.api.rooms();
    this.rooms = rooms;
    if (this.openRoom !== null && !rooms.some((r) => r.id === this.openRoom)) this.openRoom = null;
    if (this.openRoom === null && rooms.length > 0) this.openRoom = rooms[0].id;
    return this.openRoom;
  }

  // Makes the room the field names and opens it; null when the field is blank.
  async create(): Promise<string | null> {
    const name = this.newRoomName.trim();
    if (name === "") return null;
    const id = await this.api.createRoom(name);
    this.newRoomName = "";
    this.openRoom = id;
    return id;
  }
}
