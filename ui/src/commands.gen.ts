// Written by src/commands_gen.ts from app/commands.json (`npm run gen`); edit the manifest instead.
import type {
  AgentInRoomSettings,
  AgentSetup,
  AgentSummary,
  AnswerRequestStatus,
  AppStatus,
  BackupFolderChoice,
  BackupStatus,
  DeleteAccountResult,
  DeviceView,
  DraftView,
  ExportResult,
  FileCount,
  InviteLink,
  InviteList,
  KeyChangeView,
  LinkQr,
  MarkdownFileRef,
  MemberView,
  MessageView,
  OutsideAgentAdded,
  OutsideRequestPreview,
  OwnNames,
  PendingAttachment,
  PendingAttachments,
  ProviderInfo,
  RecoveryKeyResult,
  RestorePlace,
  RestorePlaces,
  RoomAgentView,
  RoomRights,
  RoomSummary,
  SearchHit,
  SendDraftOutcome,
  StoragePlan,
  StorageReport,
  TestResult,
} from "./rows";

// Each command's argument object as the bridge sends it.
export interface CommandArgs {
  status: Record<string, never>;
  set_server: { server: string };
  login: { provider: string };
  back_to_login: Record<string, never>;
  unlock_keyring: Record<string, never>;
  signup: { displayName: string; nickname: string; invitation: string | null };
  suggest_digits: Record<string, never>;
  own_names: { room: string | null };
  set_display_name: { name: string };
  set_room_display_name: { room: string; name: string | null };
  notify_level: { room: string };
  set_notify_level: { room: string; level: string };
  notifications_available: Record<string, never>;
  rooms: Record<string, never>;
  messages: { room: string; from: number | null; older: number | null; newer: number | null; before: number | null };
  forget_failed_post: { room: string; id: string };
  search: { query: string; room: string | null };
  members: { room: string };
  room_rights: { room: string };
  rename_room: { room: string; name: string };
  set_room_description: { room: string; description: string };
  make_admin: { room: string; member: string };
  unmake_admin: { room: string; member: string };
  pass_ownership: { room: string; member: string };
  remove_member: { room: string; member: string };
  leave_room: { room: string };
  delete_room: { room: string };
  add_person: { room: string; name: string };
  start_private_chat: { room: string; member: string };
  create_room: { name: string };
  post: { room: string; text: string; mentions: string[] };
  sync: Record<string, never>;
  backup_status: Record<string, never>;
  backup_turn_on: { dropboxKind: string | null };
  backup_turn_off: Record<string, never>;
  backup_pick_folder: Record<string, never>;
  agent_pick_folder: Record<string, never>;
  backup_new_recovery_key: Record<string, never>;
  back_up_now: Record<string, never>;
  restore_list: Record<string, never>;
  restore_pick_folder: Record<string, never>;
  restore_from_backup: { key: string; place: string; folderName: string };
  start_over_check: Record<string, never>;
  start_over: Record<string, never>;
  clear_this_computer: Record<string, never>;
  delete_account: { provider: string };
  key_changes: Record<string, never>;
  accept_key_change: { newKeyHex: string };
  key_code: Record<string, never>;
  open_link: { url: string };
  device_name: Record<string, never>;
  link_device: { code: string };
  devices: Record<string, never>;
  remove_device: { id: string };
  link_show_code: Record<string, never>;
  link_show_qr: Record<string, never>;
  link_wait: Record<string, never>;
  link_cancel: Record<string, never>;
  link_approve: Record<string, never>;
  link_decline: Record<string, never>;
  set_room_in_view: { room: string | null };
  pending_attachments: { room: string };
  pick_attachments: { room: string };
  remove_attachment: { room: string; id: string };
  take_attachments: { room: string; files: string[] };
  confirm_attachment_as_file: { room: string; id: string };
  send_with_attachments: { room: string; text: string; mentions: string[]; files: string[]; chain: string | null };
  save_file: { room: string; message: string; index: number };
  export_my_data: Record<string, never>;
  fetch_file: { room: string; message: string; index: number };
  ask_other_devices: { room: string; message: string; index: number };
  photo_data: { room: string; message: string; index: number };
  md_file: { room: string; message: string; index: number };
  find_md_file: { room: string; name: string };
  storage_report: Record<string, never>;
  storage_plan: { room: string | null; photos: string; files: string };
  apply_keep: { room: string | null; photos: string; files: string };
  agents: Record<string, never>;
  create_agent: { name: string };
  rename_agent: { id: string; name: string };
  delete_agent: { id: string };
  outside_request_preview: { line: string };
  add_outside_agent: { line: string };
  install_for_claude_code: Record<string, never>;
  remove_from_claude_code: Record<string, never>;
  agent_setup: { id: string };
  set_agent_setup: { id: string; setup: object };
  providers: Record<string, never>;
  add_provider: { kind: string; baseUrl: string | null; key: string | null };
  remove_provider: { id: string };
  save_tool_secret: { name: string; value: string };
  remove_tool_secret: { name: string };
  tool_secrets_kept: { names: string[] };
  models: { id: string };
  test_agent: { id: string };
  room_agents: { room: string };
  add_agent_to_room: { room: string; id: string };
  remove_agent_from_room: { room: string; id: string };
  set_agents_allowed: { room: string; member: string; allowed: boolean };
  agent_room_settings: { id: string; room: string };
  set_agent_room: { id: string; room: string; reacts: string; answers: string; files: boolean };
  set_agent_limit: { id: string; perMinute: number };
  set_agent_ceiling: { room: string; perMinute: number | null };
  set_suspicious: { room: string; off: boolean };
  set_agent_files: { room: string; rule: string };
  resume_room: { room: string };
  room_pause_count: { room: string };
  request_answer: { room: string; agent: string; messages: string[]; mode: string };
  answer_request_status: { agent: string; request: string };
  drafts: Record<string, never>;
  send_draft: { id: string; text: string; edited: boolean; confirmed: boolean };
  discard_draft: { id: string };
  invites: Record<string, never>;
  make_invite: Record<string, never>;
  send_invite_mail: { email: string };
  take_back_invite: { id: string };
  fault_report_text: { note: string | null };
  send_fault_report: { note: string | null };
  check_update: Record<string, never>;
  install_update: Record<string, never>;
}

// What each command answers.
export interface CommandResults {
  status: AppStatus;
  set_server: null;
  login: null;
  back_to_login: null;
  unlock_keyring: null;
  signup: string | null;
  suggest_digits: string;
  own_names: OwnNames;
  set_display_name: null;
  set_room_display_name: null;
  notify_level: string;
  set_notify_level: null;
  notifications_available: boolean;
  rooms: RoomSummary[];
  messages: MessageView[];
  forget_failed_post: null;
  search: SearchHit[];
  members: MemberView[];
  room_rights: RoomRights;
  rename_room: null;
  set_room_description: null;
  make_admin: null;
  unmake_admin: null;
  pass_ownership: null;
  remove_member: null;
  leave_room: null;
  delete_room: null;
  add_person: number;
  start_private_chat: string;
  create_room: string;
  post: null;
  sync: null;
  backup_status: BackupStatus;
  backup_turn_on: RecoveryKeyResult;
  backup_turn_off: null;
  backup_pick_folder: BackupFolderChoice;
  agent_pick_folder: unknown;
  backup_new_recovery_key: RecoveryKeyResult;
  back_up_now: null;
  restore_list: RestorePlaces;
  restore_pick_folder: RestorePlace;
  restore_from_backup: unknown;
  start_over_check: unknown;
  start_over: unknown;
  clear_this_computer: null;
  delete_account: DeleteAccountResult;
  key_changes: KeyChangeView[];
  accept_key_change: string;
  key_code: string;
  open_link: null;
  device_name: string;
  link_device: unknown;
  devices: DeviceView[];
  remove_device: number;
  link_show_code: string;
  link_show_qr: LinkQr;
  link_wait: null;
  link_cancel: null;
  link_approve: null;
  link_decline: null;
  set_room_in_view: null;
  pending_attachments: PendingAttachment[];
  pick_attachments: PendingAttachments;
  remove_attachment: PendingAttachment[];
  take_attachments: null;
  confirm_attachment_as_file: PendingAttachment[];
  send_with_attachments: PendingAttachments | null;
  save_file: string;
  export_my_data: ExportResult;
  fetch_file: string;
  ask_other_devices: string;
  photo_data: string;
  md_file: string;
  find_md_file: MarkdownFileRef | null;
  storage_report: StorageReport;
  storage_plan: StoragePlan;
  apply_keep: FileCount;
  agents: AgentSummary[];
  create_agent: AgentSummary;
  rename_agent: null;
  delete_agent: null;
  outside_request_preview: OutsideRequestPreview;
  add_outside_agent: OutsideAgentAdded;
  install_for_claude_code: string;
  remove_from_claude_code: string;
  agent_setup: AgentSetup;
  set_agent_setup: AgentSetup;
  providers: ProviderInfo[];
  add_provider: ProviderInfo;
  remove_provider: null;
  save_tool_secret: null;
  remove_tool_secret: null;
  tool_secrets_kept: string[];
  models: string[];
  test_agent: TestResult;
  room_agents: RoomAgentView[];
  add_agent_to_room: null;
  remove_agent_from_room: null;
  set_agents_allowed: null;
  agent_room_settings: AgentInRoomSettings;
  set_agent_room: AgentInRoomSettings;
  set_agent_limit: null;
  set_agent_ceiling: null;
  set_suspicious: null;
  set_agent_files: null;
  resume_room: null;
  room_pause_count: number;
  request_answer: string;
  answer_request_status: AnswerRequestStatus;
  drafts: DraftView[];
  send_draft: SendDraftOutcome;
  discard_draft: SendDraftOutcome | null;
  invites: InviteList;
  make_invite: InviteLink;
  send_invite_mail: null;
  take_back_invite: null;
  fault_report_text: string;
  send_fault_report: string;
  check_update: unknown;
  install_update: unknown;
}

export type CommandName = keyof CommandArgs;

// The page's operations, one per command, named in camel case.
export interface Commands {
  status(): Promise<AppStatus>;
  setServer(server: string): Promise<null>;
  login(provider: string): Promise<null>;
  backToLogin(): Promise<null>;
  unlockKeyring(): Promise<null>;
  signup(displayName: string, nickname: string, invitation?: string | null): Promise<string | null>;
  suggestDigits(): Promise<string>;
  ownNames(room?: string | null): Promise<OwnNames>;
  setDisplayName(name: string): Promise<null>;
  setRoomDisplayName(room: string, name?: string | null): Promise<null>;
  notifyLevel(room: string): Promise<string>;
  setNotifyLevel(room: string, level: string): Promise<null>;
  notificationsAvailable(): Promise<boolean>;
  rooms(): Promise<RoomSummary[]>;
  messages(room: string, from?: number | null, older?: number | null, newer?: number | null, before?: number | null): Promise<MessageView[]>;
  forgetFailedPost(room: string, id: string): Promise<null>;
  search(query: string, room?: string | null): Promise<SearchHit[]>;
  members(room: string): Promise<MemberView[]>;
  roomRights(room: string): Promise<RoomRights>;
  renameRoom(room: string, name: string): Promise<null>;
  setRoomDescription(room: string, description: string): Promise<null>;
  makeAdmin(room: string, member: string): Promise<null>;
  unmakeAdmin(room: string, member: string): Promise<null>;
  passOwnership(room: string, member: string): Promise<null>;
  removeMember(room: string, member: string): Promise<null>;
  leaveRoom(room: string): Promise<null>;
  deleteRoom(room: string): Promise<null>;
  addPerson(room: string, name: string): Promise<number>;
  startPrivateChat(room: string, member: string): Promise<string>;
  createRoom(name: string): Promise<string>;
  post(room: string, text: string, mentions: string[]): Promise<null>;
  sync(): Promise<null>;
  backupStatus(): Promise<BackupStatus>;
  backupTurnOn(dropboxKind?: string | null): Promise<RecoveryKeyResult>;
  backupTurnOff(): Promise<null>;
  backupPickFolder(): Promise<BackupFolderChoice>;
  agentPickFolder(): Promise<unknown>;
  backupNewRecoveryKey(): Promise<RecoveryKeyResult>;
  backUpNow(): Promise<null>;
  restoreList(): Promise<RestorePlaces>;
  restorePickFolder(): Promise<RestorePlace>;
  restoreFromBackup(key: string, place: string, folderName: string): Promise<unknown>;
  startOverCheck(): Promise<unknown>;
  startOver(): Promise<unknown>;
  clearThisComputer(): Promise<null>;
  deleteAccount(provider: string): Promise<DeleteAccountResult>;
  keyChanges(): Promise<KeyChangeView[]>;
  acceptKeyChange(newKeyHex: string): Promise<string>;
  keyCode(): Promise<string>;
  openLink(url: string): Promise<null>;
  deviceName(): Promise<string>;
  linkDevice(code: string): Promise<unknown>;
  devices(): Promise<DeviceView[]>;
  removeDevice(id: string): Promise<number>;
  linkShowCode(): Promise<string>;
  linkShowQr(): Promise<LinkQr>;
  linkWait(): Promise<null>;
  linkCancel(): Promise<null>;
  linkApprove(): Promise<null>;
  linkDecline(): Promise<null>;
  setRoomInView(room?: string | null): Promise<null>;
  pendingAttachments(room: string): Promise<PendingAttachment[]>;
  pickAttachments(room: string): Promise<PendingAttachments>;
  removeAttachment(room: string, id: string): Promise<PendingAttachment[]>;
  takeAttachments(room: string, files: string[]): Promise<null>;
  confirmAttachmentAsFile(room: string, id: string): Promise<PendingAttachment[]>;
  sendWithAttachments(room: string, text: string, mentions: string[], files: string[], chain?: string | null): Promise<PendingAttachments | null>;
  saveFile(room: string, message: string, index: number): Promise<string>;
  exportMyData(): Promise<ExportResult>;
  fetchFile(room: string, message: string, index: number): Promise<string>;
  askOtherDevices(room: string, message: string, index: number): Promise<string>;
  photoData(room: string, message: string, index: number): Promise<string>;
  mdFile(room: string, message: string, index: number): Promise<string>;
  findMdFile(room: string, name: string): Promise<MarkdownFileRef | null>;
  storageReport(): Promise<StorageReport>;
  storagePlan(room: string | null, photos: string, files: string): Promise<StoragePlan>;
  applyKeep(room: string | null, photos: string, files: string): Promise<FileCount>;
  agents(): Promise<AgentSummary[]>;
  createAgent(name: string): Promise<AgentSummary>;
  renameAgent(id: string, name: string): Promise<null>;
  deleteAgent(id: string): Promise<null>;
  outsideRequestPreview(line: string): Promise<OutsideRequestPreview>;
  addOutsideAgent(line: string): Promise<OutsideAgentAdded>;
  installForClaudeCode(): Promise<string>;
  removeFromClaudeCode(): Promise<string>;
  agentSetup(id: string): Promise<AgentSetup>;
  setAgentSetup(id: string, setup: object): Promise<AgentSetup>;
  providers(): Promise<ProviderInfo[]>;
  addProvider(kind: string, baseUrl?: string | null, key?: string | null): Promise<ProviderInfo>;
  removeProvider(id: string): Promise<null>;
  saveToolSecret(name: string, value: string): Promise<null>;
  removeToolSecret(name: string): Promise<null>;
  toolSecretsKept(names: string[]): Promise<string[]>;
  models(id: string): Promise<string[]>;
  testAgent(id: string): Promise<TestResult>;
  roomAgents(room: string): Promise<RoomAgentView[]>;
  addAgentToRoom(room: string, id: string): Promise<null>;
  removeAgentFromRoom(room: string, id: string): Promise<null>;
  setAgentsAllowed(room: string, member: string, allowed: boolean): Promise<null>;
  agentRoomSettings(id: string, room: string): Promise<AgentInRoomSettings>;
  setAgentRoom(id: string, room: string, reacts: string, answers: string, files: boolean): Promise<AgentInRoomSettings>;
  setAgentLimit(id: string, perMinute: number): Promise<null>;
  setAgentCeiling(room: string, perMinute?: number | null): Promise<null>;
  setSuspicious(room: string, off: boolean): Promise<null>;
  setAgentFiles(room: string, rule: string): Promise<null>;
  resumeRoom(room: string): Promise<null>;
  roomPauseCount(room: string): Promise<number>;
  requestAnswer(room: string, agent: string, messages: string[], mode: string): Promise<string>;
  answerRequestStatus(agent: string, request: string): Promise<AnswerRequestStatus>;
  drafts(): Promise<DraftView[]>;
  sendDraft(id: string, text: string, edited: boolean, confirmed: boolean): Promise<SendDraftOutcome>;
  discardDraft(id: string): Promise<SendDraftOutcome | null>;
  invites(): Promise<InviteList>;
  makeInvite(): Promise<InviteLink>;
  sendInviteMail(email: string): Promise<null>;
  takeBackInvite(id: string): Promise<null>;
  faultReportText(note?: string | null): Promise<string>;
  sendFaultReport(note?: string | null): Promise<string>;
  checkUpdate(): Promise<unknown>;
  installUpdate(): Promise<unknown>;
}
