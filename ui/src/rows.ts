// The records the commands return to the screens, one type per record, and
// the table of their keys: the order the program writes them in and the
// keys it may leave out. The program's writers (app/rows/) and this table are
// held to the same golden files in tests/fixtures/rows/ by rows.test.ts.

export interface RowShape {
  // every key the record can carry, in writing order
  keys: string[];
  // the keys that may be absent (left out, left out when empty, only when true)
  optional: string[];
  // keys holding a record or a list of records, with that record's name
  items?: Record<string, string>;
}

export type RoomRole = "owner" | "admin" | "member";
export type FileState = "kept" | "missing" | "gone" | "asked" | "none";

// rooms, members and messages

export interface RoomSummary {
  id: string;
  name: string;
  nickname?: string;
  last: number | null;
  confirmed: boolean;
  deleted: boolean;
  left: boolean;
  private: boolean;
  rolesFailedAt?: number;
  syncError?: string;
  description?: string;
}

export interface MessageFileView {
  index: number;
  name: string;
  size: number;
  kind: "photo" | "md" | "file";
  state: FileState;
}

export interface MentionView {
  index: number;
  name: string;
  nickname?: string;
  me: boolean;
}

export interface MessageView {
  id: string;
  kind: string;
  author: string;
  authorNickname?: string;
  text: string;
  at: number;
  mine: boolean;
  hiddenNewKey: boolean;
  hiddenSuspicious: boolean;
  files: MessageFileView[];
  mentions: MentionView[];
  providerWords?: string;
  agentWord?: string;
  delivery: "sent" | "waiting" | "failed";
  failedReason?: string;
}

export interface SearchHit {
  room: string;
  roomName: string;
  message: string;
  author: string;
  authorNickname?: string;
  at: number;
  snippet: string;
}

export interface MemberView {
  name: string;
  handle?: string;
  devices: number;
  role: RoomRole;
  me: boolean;
  canMakeAdmin: boolean;
  canUnmakeAdmin: boolean;
  canPassOwnership: boolean;
  canRemove: boolean;
  agentsOff: boolean;
}

export interface RoomRights {
  role: RoomRole;
  canRename: boolean;
  canAdd: boolean;
  canDelete: boolean;
  canLeave: boolean;
  leaveReason?: string;
  agentCeiling: number | null;
  suspiciousOff: boolean;
  agentFiles: "review" | "never" | "own";
}

export interface KeyChangeRoom {
  id: string;
  name: string;
}

export interface KeyChangeView {
  nickname: string;
  name?: string;
  code: string;
  newKey: string;
  rooms: KeyChangeRoom[];
  unfinished: boolean;
}

export interface OwnNames {
  displayName?: string;
  nickname?: string;
  roomName?: string;
}

export interface PendingAttachment {
  id: string;
  name: string;
  size: number;
  kind: "photo" | "file";
  warning?: string;
}

export interface PendingAttachments {
  room: string;
  pending: PendingAttachment[];
}

export const rowShapes: Record<string, RowShape> = {
  RoomSummary: {
    keys: [
      "id",
      "name",
      "nickname",
      "last",
      "confirmed",
      "deleted",
      "left",
      "private",
      "rolesFailedAt",
      "syncError",
      "description",
    ],
    optional: ["nickname", "rolesFailedAt", "syncError", "description"],
  },
  MessageView: {
    keys: [
      "id",
      "kind",
      "author",
      "authorNickname",
      "text",
      "at",
      "mine",
      "hiddenNewKey",
      "hiddenSuspicious",
      "files",
      "mentions",
      "providerWords",
      "agentWord",
      "delivery",
      "failedReason",
    ],
    optional: ["authorNickname", "providerWords", "agentWord", "failedReason"],
    items: { files: "MessageFileView", mentions: "MentionView" },
  },
  MessageFileView: { keys: ["index", "name", "size", "kind", "state"], optional: [] },
  MentionView: { keys: ["index", "name", "nickname", "me"], optional: ["nickname"] },
  SearchHit: {
    keys: ["room", "roomName", "message", "author", "authorNickname", "at", "snippet"],
    optional: ["authorNickname"],
  },
  MemberView: {
    keys: [
      "name",
      "handle",
      "devices",
      "role",
      "me",
      "canMakeAdmin",
      "canUnmakeAdmin",
      "canPassOwnership",
      "canRemove",
      "agentsOff",
    ],
    optional: ["handle"],
  },
  RoomRights: {
    keys: [
      "role",
      "canRename",
      "canAdd",
      "canDelete",
      "canLeave",
      "leaveReason",
      "agentCeiling",
      "suspiciousOff",
      "agentFiles",
    ],
    optional: ["leaveReason"],
  },
  KeyChangeRoom: { keys: ["id", "name"], optional: [] },
  KeyChangeView: {
    keys: ["nickname", "name", "code", "newKey", "rooms", "unfinished"],
    optional: ["name"],
    items: { rooms: "KeyChangeRoom" },
  },
  OwnNames: {
    keys: ["displayName", "nickname", "roomName"],
    optional: ["displayName", "nickname", "roomName"],
  },
  PendingAttachment: { keys: ["id", "name", "size", "kind", "warning"], optional: ["warning"] },
  PendingAttachments: {
    keys: ["room", "pending"],
    optional: [],
    items: { pending: "PendingAttachment" },
  },

  // account, devices, backup, storage, agents, providers, drafts
};
