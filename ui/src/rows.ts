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

// Record name to shape. Each section of this file adds its records with
// addShapes, after their types, so that sections only ever append.
export const rowShapes: Record<string, RowShape> = {};

export function addShapes(table: Record<string, RowShape>): void {
  for (const [record, shape] of Object.entries(table)) {
    if (record in rowShapes) throw new Error(`two shapes for ${record}`);
    rowShapes[record] = shape;
  }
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
  addedBy?: string;
}

export interface MessageFileView {
  index: number;
  name: string;
  size: number;
  kind: "photo" | "md" | "file";
  state: FileState;
}

// An attached Markdown file, as a relative link names it.
export interface MarkdownFileRef {
  room: string;
  message: string;
  index: number;
  name: string;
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
  ownDevice: boolean;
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
  // the refusals of an addition, when the list was added to
  refused?: string[];
}

addShapes({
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
      "addedBy",
    ],
    optional: ["nickname", "rolesFailedAt", "syncError", "description", "addedBy"],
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
      "ownDevice",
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
  MarkdownFileRef: { keys: ["room", "message", "index", "name"], optional: [] },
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
    keys: ["room", "pending", "refused"],
    optional: ["refused"],
    items: { pending: "PendingAttachment" },
  },
});

// account, devices, backup, storage, agents, providers, drafts

export interface AppStatus {
  stage: "login" | "signup" | "link" | "ready";
  name?: string;
  nickname?: string;
  server: string;
  email?: string;
  message?: string;
  startOverPending?: true;
  keyringLocked?: true;
  deviceRemoved?: true;
}

export interface DeviceView {
  id: string;
  name: string;
  nickname?: string;
  current: boolean;
  agentKey: boolean;
}

export interface LinkQr {
  svg: string;
  seconds: number;
}

export interface LinkCandidate {
  name: string;
  device: string;
}

export interface LinkWaitEvent {
  candidate?: LinkCandidate;
  error?: string;
  cancelled: boolean;
}

export interface InviteView {
  id: string;
  created: number;
  expires?: number;
  usedAt?: number;
  takenBack: boolean;
  usedBy?: string;
}

export interface InviteList {
  left: number;
  perMonth: number;
  nextAt?: number;
  invites: InviteView[];
}

export interface InviteLink {
  id: string;
  link: string;
  expires?: number;
}

export interface BackupStop {
  reason: string;
  at: number;
}

export interface DropboxFolder {
  kind: "personal" | "business";
  name: string;
}

export interface BackupStatus {
  on: boolean;
  place?: string;
  folderName?: string;
  lastAt: number | null;
  bytes: number;
  stop?: BackupStop;
  dropboxFolders: DropboxFolder[];
  dropboxError?: string;
  sameDisk: boolean;
  warning: boolean;
}

export interface BackupFolderChoice {
  folderName: string;
  sameDisk: boolean;
}

export interface RecoveryKeyResult {
  key?: string;
  settingError?: string;
}

export interface BackupEntry {
  deviceName: string;
  folderName: string;
  at: number | null;
  bytes: number;
}

export interface RestorePlace {
  id: string;
  name: string;
  backups: BackupEntry[];
}

export interface RestorePlaces {
  places: RestorePlace[];
  dropboxError?: string;
  picked?: RestorePlace;
}

// "forever", or whole days as text ("0": not kept)
export interface DeviceKeep {
  photos: string;
  files: string;
}

export interface RoomKeep {
  room: string;
  name: string;
  nickname?: string;
  private: boolean;
  text: number;
  photos: number;
  files: number;
  total: number;
  photosKeep?: string;
  filesKeep?: string;
  notSearchable?: string[];
}

export interface StorageReport {
  storeBytes: number;
  filesBytes: number;
  agentsBytes: number;
  appBytes: number;
  freeBytes: number | null;
  device: DeviceKeep;
  rooms: RoomKeep[];
}

export interface FileCount {
  count: number;
  bytes: number;
}

export interface RoomStorage {
  name: string;
  private: boolean;
  photos: FileCount;
  files: FileCount;
  total: FileCount;
}

export interface StoragePlan {
  total: FileCount;
  rooms: RoomStorage[];
}

export interface FailedFile {
  name: string;
  reason: string;
}

export type ExportResult =
  | { cancelled: true }
  | {
      folder: string;
      rooms: number;
      messages: number;
      filesCopied: number;
      filesMissing: number;
      filesFailed: FailedFile[];
    };

export interface SkippedRoom {
  room: string;
  reason: string;
}

export interface DeleteAccountResult {
  skipped: SkippedRoom[];
}

export type Reacts = "click" | "mine" | "anyone" | "every";
export type Answers = "review" | "own";

export interface AgentSummary {
  id: string;
  name: string;
  private: boolean;
  computers: string[];
  runnable: boolean;
  perMinute: number;
  reason?: string;
  outside: boolean;
  providerWords?: string;
  model?: string;
  // the setup here has no Test that still holds
  needsTest?: boolean;
}

export interface SetupWarning {
  code: string;
  reason: string;
}

export interface RoomAgentView {
  id: string;
  name: string;
  owner: boolean;
  canRemove: boolean;
  privateReason?: string;
  warnings: SetupWarning[];
  canAnswerNow: boolean;
  providers: string;
  missingKeys: boolean;
  // an own agent's runs here: why one it started on its own did not answer,
  // and from when (ms since 1970) such a run going on takes longer than usual
  runFailed?: string;
  stillAnsweringAt?: number;
}

export interface AgentInRoomSettings {
  react: Reacts;
  answers: Answers;
  files: boolean;
  roomLimits: string[];
  warnings: SetupWarning[];
}

export interface TestResult {
  answer?: string;
  files: string[];
  secs: number;
  cost?: number | null;
  error?: string;
}

export interface OutsideRequestPreview {
  name: string;
  provider: string;
  providerWords: string;
  model?: string;
  fingerprint: string;
}

export interface OutsideAgentAdded {
  id: string;
  name: string;
  providerWords: string;
  model?: string;
  identityLine: string;
}

export interface ProviderInfo {
  id: string;
  kind: "claude_api" | "subscription" | "ollama";
  baseUrl?: string;
}

export interface DraftFile {
  name: string;
  text: string;
}

export interface DraftView {
  id: string;
  agent: string;
  agentName: string;
  room: string;
  roomName: string;
  text: string;
  files: DraftFile[];
  warnings: string[];
  replyTo: string | null;
  model: string | null;
  computer: string | null;
  why: string;
  at: number;
  agentInRoom: boolean;
}

export interface FolderSpec {
  path: string;
  subfolders: boolean;
}

export interface ToolSpec {
  name: string;
  command: string;
  args: string[];
  allowed: string[];
  // The environment variables its tokens come from, kept in the OS key store.
  secrets?: string[];
}

export interface Limits {
  secs: number;
  usd: number | null;
  turns: number;
}

export interface AgentSetup {
  folders: FolderSpec[];
  skills: string[];
  tools: ToolSpec[];
  provider: string;
  model: string;
  limits: Limits;
  globalClaudeMd: boolean;
  testPassed: string | null;
}

export interface AgentRoom {
  label?: string;
  orders?: string[];
  reacts: Reacts;
  answers: Answers;
  files: boolean;
}

addShapes({
  AppStatus: {
    keys: ["stage", "name", "nickname", "server", "email", "message", "startOverPending", "keyringLocked", "deviceRemoved"],
    optional: ["name", "nickname", "email", "message", "startOverPending", "keyringLocked", "deviceRemoved"],
  },
  DeviceView: { keys: ["id", "name", "nickname", "current", "agentKey"], optional: ["nickname"] },
  LinkQr: { keys: ["svg", "seconds"], optional: [] },
  LinkCandidate: { keys: ["name", "device"], optional: [] },
  LinkWaitEvent: {
    keys: ["candidate", "error", "cancelled"],
    optional: ["candidate", "error"],
    items: { candidate: "LinkCandidate" },
  },
  InviteView: {
    keys: ["id", "created", "expires", "usedAt", "takenBack", "usedBy"],
    optional: ["expires", "usedAt", "usedBy"],
  },
  InviteList: {
    keys: ["left", "perMonth", "nextAt", "invites"],
    optional: ["nextAt"],
    items: { invites: "InviteView" },
  },
  InviteLink: { keys: ["id", "link", "expires"], optional: ["expires"] },
  BackupStop: { keys: ["reason", "at"], optional: [] },
  DropboxFolder: { keys: ["kind", "name"], optional: [] },
  BackupStatus: {
    keys: [
      "on",
      "place",
      "folderName",
      "lastAt",
      "bytes",
      "stop",
      "dropboxFolders",
      "dropboxError",
      "sameDisk",
      "warning",
    ],
    optional: ["place", "folderName", "stop", "dropboxError"],
    items: { stop: "BackupStop", dropboxFolders: "DropboxFolder" },
  },
  BackupFolderChoice: { keys: ["folderName", "sameDisk"], optional: [] },
  RecoveryKeyResult: { keys: ["key", "settingError"], optional: ["key", "settingError"] },
  BackupEntry: { keys: ["deviceName", "folderName", "at", "bytes"], optional: [] },
  RestorePlace: { keys: ["id", "name", "backups"], optional: [], items: { backups: "BackupEntry" } },
  RestorePlaces: {
    keys: ["places", "dropboxError", "picked"],
    optional: ["dropboxError", "picked"],
    items: { places: "RestorePlace", picked: "RestorePlace" },
  },
  DeviceKeep: { keys: ["photos", "files"], optional: [] },
  RoomKeep: {
    keys: [
      "room",
      "name",
      "nickname",
      "private",
      "text",
      "photos",
      "files",
      "total",
      "photosKeep",
      "filesKeep",
      "notSearchable",
    ],
    optional: ["nickname", "photosKeep", "filesKeep", "notSearchable"],
  },
  StorageReport: {
    keys: ["storeBytes", "filesBytes", "agentsBytes", "appBytes", "freeBytes", "device", "rooms"],
    optional: [],
    items: { device: "DeviceKeep", rooms: "RoomKeep" },
  },
  FileCount: { keys: ["count", "bytes"], optional: [] },
  RoomStorage: {
    keys: ["name", "private", "photos", "files", "total"],
    optional: [],
    items: { photos: "FileCount", files: "FileCount", total: "FileCount" },
  },
  StoragePlan: {
    keys: ["total", "rooms"],
    optional: [],
    items: { total: "FileCount", rooms: "RoomStorage" },
  },
  FailedFile: { keys: ["name", "reason"], optional: [] },
  // Two forms: {"cancelled":true} alone, or the counts without it.
  ExportResult: {
    keys: ["cancelled", "folder", "rooms", "messages", "filesCopied", "filesMissing", "filesFailed"],
    optional: ["cancelled", "folder", "rooms", "messages", "filesCopied", "filesMissing", "filesFailed"],
    items: { filesFailed: "FailedFile" },
  },
  SkippedRoom: { keys: ["room", "reason"], optional: [] },
  DeleteAccountResult: { keys: ["skipped"], optional: [], items: { skipped: "SkippedRoom" } },
  AgentSummary: {
    keys: [
      "id",
      "name",
      "private",
      "computers",
      "runnable",
      "perMinute",
      "reason",
      "outside",
      "providerWords",
      "model",
      "needsTest",
    ],
    optional: ["reason", "providerWords", "model", "needsTest"],
  },
  SetupWarning: { keys: ["code", "reason"], optional: [] },
  RoomAgentView: {
    keys: [
      "id",
      "name",
      "owner",
      "canRemove",
      "privateReason",
      "warnings",
      "canAnswerNow",
      "providers",
      "missingKeys",
      "runFailed",
      "stillAnsweringAt",
    ],
    optional: ["privateReason", "runFailed", "stillAnsweringAt"],
    items: { warnings: "SetupWarning" },
  },
  AgentInRoomSettings: {
    keys: ["react", "answers", "files", "roomLimits", "warnings"],
    optional: [],
    items: { warnings: "SetupWarning" },
  },
  TestResult: { keys: ["answer", "files", "secs", "cost", "error"], optional: ["answer", "cost", "error"] },
  OutsideRequestPreview: {
    keys: ["name", "provider", "providerWords", "model", "fingerprint"],
    optional: ["model"],
  },
  OutsideAgentAdded: {
    keys: ["id", "name", "providerWords", "model", "identityLine"],
    optional: ["model"],
  },
  ProviderInfo: { keys: ["id", "kind", "baseUrl"], optional: ["baseUrl"] },
  DraftFile: { keys: ["name", "text"], optional: [] },
  DraftView: {
    keys: [
      "id",
      "agent",
      "agentName",
      "room",
      "roomName",
      "text",
      "files",
      "warnings",
      "replyTo",
      "model",
      "computer",
      "why",
      "at",
      "agentInRoom",
    ],
    optional: [],
    items: { files: "DraftFile" },
  },
  FolderSpec: { keys: ["path", "subfolders"], optional: [] },
  ToolSpec: { keys: ["name", "command", "args", "allowed", "secrets"], optional: ["secrets"] },
  Limits: { keys: ["secs", "usd", "turns"], optional: [] },
  AgentSetup: {
    keys: ["folders", "skills", "tools", "provider", "model", "limits", "globalClaudeMd", "testPassed"],
    optional: [],
    items: { folders: "FolderSpec", tools: "ToolSpec", limits: "Limits" },
  },
  AgentRoom: {
    keys: ["label", "orders", "reacts", "answers", "files"],
    optional: ["label", "orders"],
  },
});

// answer requests and the drafts sent from them

export interface AnswerRequestStatus {
  state: "waiting" | "taken" | "answered" | "expired" | "failed";
  words: string;
  request: string;
  draft?: string;
  posted?: string;
  failed?: string;
  computer?: string;
}

export interface SendDraftOutcome {
  // "confirm": the edited text has warnings to confirm first, nothing was sent
  outcome: "sent" | "confirm" | "handled";
  warnings: string[];
}

addShapes({
  AnswerRequestStatus: {
    keys: ["state", "words", "request", "draft", "posted", "failed", "computer"],
    optional: ["draft", "posted", "failed", "computer"],
  },
  SendDraftOutcome: { keys: ["outcome", "warnings"], optional: [] },
});
