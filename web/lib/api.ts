// The command client: every backend call of the page goes through `api`, and every failure
// reaches the views as a VumoError.
import { invoke, operate, type VumoIpc } from './bridge';
import type {
  NoteEncrypted, NoteSigned, ChainInspection, ChainTransaction, ChatMessage, Contact, NameJob, Registration, ChatOverview, ChatSearchHit, ChatSettings, Channel, ChecksumReport, ChecksumsCreated, ContactsOverview,
  Conversation, DecryptReply, DepositAddress, DirectoryReply, EncryptManyReply, ExportSummary, Feed, FileDecryptReply,
  FileEncryptReply, FileSignReply, FileVerifyReply, HubInfo, Identity, IdentityOverview, ImportCounts, LockStatus,
  ManagedNodeStatus, NameAddress, NameAvailability, NameLookup, NodeStatusReply, OwnHubStatus, PaymailInbox, PaymailQuote,
  Post, ProfileSettings, RefreshSummary, ResolvedName, ResolvedProfile, SettingsReply, SignedCheck, WalletOverview,
  WalletQuote,
} from './replies';
import type { HistoryEntry } from '../views/coinsHistory';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export const CONNECTIVITY_KINDS = ['unreachable', 'unauthorized', 'config'] as const;

export interface CommandErrorShape {
  kind: string;
  message: string;
  data?: unknown;
}

export class VumoError extends Error {
  readonly kind: string;
  readonly data: Record<string, unknown>;

  constructor({ kind, message, data }: CommandErrorShape) {
    super(message);
    this.name = 'VumoError';
    this.kind = kind;
    this.data = data !== null && typeof data === 'object' && !Array.isArray(data) ? (data as Record<string, unknown>) : {};
  }

  get priceSats(): number | null {
    const price = this.data.price_sats;
    return typeof price === 'number' ? price : null;
  }

  get isConnectivity(): boolean {
    return (CONNECTIVITY_KINDS as readonly string[]).includes(this.kind);
  }
}

export function isCommandErrorShape(value: unknown): value is CommandErrorShape {
  return (
    value !== null &&
    typeof value === 'object' &&
    typeof (value as { kind?: unknown }).kind === 'string' &&
    typeof (value as { message?: unknown }).message === 'string'
  );
}

function asText(value: unknown): string {
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // a cycle or a BigInt: fall back to the plain conversion
  }
  return String(value);
}

export function toVumoError(value: unknown): VumoError {
  if (value instanceof VumoError) return value;
  if (isCommandErrorShape(value)) return new VumoError(value);
  const message = value instanceof Error ? value.message : asText(value);
  return new VumoError({ kind: 'internal', message });
}

const HINTS: Record<string, string> = {
  unreachable: 'Make sure your BitNames node is running, then check the address in Settings.',
  unauthorized: 'Check the username and password (or token) in Settings.',
  config: 'Fix the node address in Settings.',
  unsupported: 'Your BitNames node is too old or too new for this feature.',
  chat_undelivered: "They may be offline. The message wasn't sent; try again later.",
  wrong_passphrase: "Check the passphrase. If it's right, the file may have been altered or truncated.",
  wrong_password: "Check the password with whoever sent it. If it's right, the message has been altered.",
  payment_required: 'Send it as a paid message, or ask them to invite you.',
  not_enough_funds: 'Add funds in Wallet, or send less.',
  blocked: 'Unblock them in Contacts first.',
  wallet_not_set_up: 'Set up your wallet under “Your names”: create a new one or restore it from your recovery phrase.',
};

export function hintFor(error: VumoError): string | null {
  // A settings error that names its own place in Settings needs no pointer to the node address.
  if (error.kind === 'config' && error.message.includes('Settings')) return null;
  return Object.hasOwn(HINTS, error.kind) ? HINTS[error.kind] : null;
}

export async function call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (e) {
    throw toVumoError(e);
  }
}


export const api = Object.freeze({
  getSettings: (): Promise<SettingsReply> => call('get_settings'),
  saveSettings: (update: unknown): Promise<SettingsReply> => call('save_settings', { update }),
  testConnection: (update: unknown): Promise<NodeStatusReply> => call('test_connection', { update }),
  nodeStatus: (): Promise<NodeStatusReply> => call('node_status'),
  ownHubStatus: (): Promise<OwnHubStatus> => call('own_hub_status'),
  ownHubStart: (): Promise<OwnHubStatus> => call('own_hub_start'),
  ownHubStop: (): Promise<OwnHubStatus> => call('own_hub_stop'),
  ownHubUse: (useIt: boolean): Promise<OwnHubStatus> => call('own_hub_use', { useIt }),
  saveOwnHubSettings: (hub: unknown): Promise<OwnHubStatus> => call('save_own_hub_settings', { update: { hub } }),
  managedNodeStatus: (): Promise<ManagedNodeStatus> => call('managed_node_status'),
  managedNodeInstall: (): Promise<ManagedNodeStatus> => call('managed_node_install'),
  managedNodeStart: (): Promise<ManagedNodeStatus> => call('managed_node_start'),
  managedNodeStop: (): Promise<ManagedNodeStatus> => call('managed_node_stop'),
  saveNetworkSettings: (network: unknown): Promise<ManagedNodeStatus> => call('save_network_settings', { update: { network } }),
  resolveName: (name: string): Promise<ResolvedName> => call('resolve_name', { name }),
  myIdentities: (): Promise<Identity[]> => call('my_identities'),
  labelIdentity: (name: string): Promise<null> => call('label_identity', { name }),
  nameSuggestions: (): Promise<string[]> => call('name_suggestions'),
  sign: (signer: string, text: string): Promise<NoteSigned> => call('notepad_sign', { signer, text }),
  verify: (text: string): Promise<SignedCheck> => call('notepad_verify', { text }),
  encrypt: (recipient: string, text: string, signAs: string | null): Promise<NoteEncrypted> =>
    call('notepad_encrypt', { recipient, text, signAs }),
  decrypt: (text: string): Promise<DecryptReply> => call('notepad_decrypt', { text }),
  encryptMany: (recipients: string[], text: string, signAs: string | null): Promise<EncryptManyReply> =>
    call('notepad_encrypt_many', { recipients, text, signAs }),
  encryptPassword: (text: string, password: string, signAs: string | null): Promise<string> =>
    call('notepad_encrypt_password', { text, password, signAs }),
  decryptPassword: (text: string, password: string): Promise<DecryptReply> => call('notepad_decrypt_password', { text, password }),
  identityOverview: (): Promise<IdentityOverview> => call('identity_overview'),
  walletNewPhrase: (): Promise<string> => call('wallet_new_phrase'),
  walletRestore: (phrase: string): Promise<null> => call('wallet_restore', { phrase }),
  walletCheckBackup: (phrase: string): Promise<boolean> => call('wallet_check_backup', { phrase }),
  nameAvailability: (name: string): Promise<NameAvailability> => call('name_availability', { name }),
  registerName: (name: string, publish: unknown): Promise<Registration> => call('register_name', { name, publish }),
  rotateKeys: (name: string, signing: boolean, encryption: boolean): Promise<NameJob> =>
    call('rotate_keys', { name, signing, encryption }),
  dismissNameJob: (name: string): Promise<null> => call('dismiss_name_job', { name }),
  lookupName: (name: string): Promise<NameLookup> => call('lookup_name', { name }),
  directory: (): Promise<DirectoryReply> => call('directory'),
  resolveDirectoryName: (name: string): Promise<string | null> => call('resolve_directory_name', { name }),
  nameKeyControl: (name: string): Promise<string> => call('name_key_control', { name }),
  activityFeed: (): Promise<Feed> => call('activity_feed'),
  refreshNames: (): Promise<RefreshSummary> => call('refresh_names'),
  contactsOverview: (): Promise<ContactsOverview> => call('contacts_overview'),
  contactAdd: (name: string, note: string): Promise<Contact> => call('contact_add', { name, note }),
  contactTrustCurrentKeys: (name: string): Promise<Contact> => call('contact_trust_current_keys', { name }),
  contactSetNote: (name: string, note: string): Promise<null> => call('contact_set_note', { name, note }),
  contactRemove: (name: string): Promise<null> => call('contact_remove', { name }),
  contactBlock: (name: string): Promise<null> => call('contact_block', { name }),
  contactUnblock: (name: string): Promise<null> => call('contact_unblock', { name }),
  resolveProfile: (name: string): Promise<ResolvedProfile> => call('resolve_profile', { name }),
  saveProfileSettings: (profiles: unknown): Promise<ProfileSettings> => call('save_profile_settings', { profiles }),
  publishProfile: (name: string, document: unknown, hosting: unknown): Promise<NameJob> =>
    call('publish_profile', { name, document, hosting }),
  newReceiveAddress: (): Promise<string> => call('new_receive_address'),
  lockStatus: (): Promise<LockStatus> => call('lock_status'),
  lockSet: (passphrase: string): Promise<LockStatus> => call('lock_set', { passphrase }),
  lockRemove: (passphrase: string): Promise<LockStatus> => call('lock_remove', { passphrase }),
  lockNow: (): Promise<LockStatus> => call('lock_now'),
  unlock: (passphrase: string): Promise<LockStatus> => call('unlock', { passphrase }),
  lockSetIdle: (afterMinutes: number): Promise<LockStatus> => call('lock_set_idle', { afterMinutes }),
  lockTouch: (): Promise<null> => call('lock_touch'),
  vaultExport: (path: string, passphrase: string): Promise<ExportSummary> => call('vault_export', { path, passphrase }),
  vaultImport: (path: string, passphrase: string): Promise<ImportCounts> => call('vault_import', { path, passphrase }),
  channelOpen: (name: string): Promise<Channel> => call('channel_open', { name }),
  channelPosts: (name: string): Promise<Post[]> => call('channel_posts', { name }),
  channelPost: (name: string, author: string, text: string): Promise<Post> => call('channel_post', { name, author, text }),
  channelDeclare: (name: string, channel: unknown): Promise<NameJob> => call('channel_declare', { name, channel }),
  channelFollow: (name: string): Promise<string[]> => call('channel_follow', { name }),
  channelUnfollow: (name: string): Promise<string[]> => call('channel_unfollow', { name }),
  channelsFollowed: (): Promise<string[]> => call('channels_followed'),
  walletOverview: (): Promise<WalletOverview> => call('wallet_overview'),
  walletHistory: (): Promise<HistoryEntry[]> => call('wallet_history'),
  walletQuote: (to: string, sats: number, feeSats: number): Promise<WalletQuote> => call('wallet_quote', { to, sats, feeSats }),
  walletSend: (to: string, sats: number, feeSats: number): Promise<string> => call('wallet_send', { to, sats, feeSats }),
  walletWithdraw: (mainchainAddress: string, sats: number, feeSats: number, mainchainFeeSats: number): Promise<string> =>
    call('wallet_withdraw', { mainchainAddress, sats, feeSats, mainchainFeeSats }),
  walletDepositAddress: (): Promise<DepositAddress> => call('wallet_deposit_address'),
  walletAddressForName: (name: string): Promise<NameAddress> => call('wallet_address_for_name', { name }),
  paymailQuote: (to: string, sats: number, feeSats: number): Promise<PaymailQuote> => call('paymail_quote', { to, sats, feeSats }),
  paymailSend: (from: string, to: string, text: string, sats: number, feeSats: number): Promise<ChatMessage> =>
    call('paymail_send', { from, to, text, sats, feeSats }),
  paymailCollect: (): Promise<string[]> => call('paymail_collect'),
  paymailInbox: (): Promise<PaymailInbox> => call('paymail_inbox'),
  paymailSetPrice: (name: string, priceSats: number | null): Promise<string> => call('paymail_set_price', { name, priceSats }),
  chatRotatePrekey: (name: string): Promise<NameJob> => call('chat_rotate_prekey', { name }),
  chatAllow: (name: string, once: boolean): Promise<null> => call('chat_allow', { name, once }),
  chatDisallow: (name: string): Promise<null> => call('chat_disallow', { name }),
  fileSign: (signer: string, path: string): Promise<FileSignReply> => call('file_sign', { signer, path }),
  fileVerify: (path: string, signaturePath: string | null): Promise<FileVerifyReply> => call('file_verify', { path, signaturePath }),
  fileEncrypt: (recipient: string, path: string, signAs: string | null): Promise<FileEncryptReply> =>
    call('file_encrypt', { recipient, path, signAs }),
  fileDecrypt: (path: string, outputDir: string | null): Promise<FileDecryptReply> => call('file_decrypt', { path, outputDir }),
  checksumsCreate: (paths: string[], outputPath: string): Promise<ChecksumsCreated> => call('checksums_create', { paths, outputPath }),
  checksumsVerify: (path: string): Promise<ChecksumReport> => call('checksums_verify', { path }),
  chatOverview: (): Promise<ChatOverview> => call('chat_overview'),
  chatOpen: (name: string): Promise<Conversation> => call('chat_open', { name }),
  chatSend: (from: string, to: string, text: string): Promise<ChatMessage> => call('chat_send', { from, to, text }),
  chatPublishEndpoint: (name: string, onlyThisDevice = false): Promise<NameJob> =>
    call('chat_publish_endpoint', { name, onlyThisDevice }),
  chatEndpointPublished: (name: string): Promise<boolean> => call('chat_endpoint_published', { name }),
  chainInspect: (): Promise<ChainInspection> => call('chain_inspect'),
  chainRequestBmm: (): Promise<string> => call('chain_request_bmm'),
  chainTransaction: (txid: string): Promise<ChainTransaction> => call('chain_transaction', { txid }),
  chatSendFile: (from: string, to: string, path: string): Promise<ChatMessage> => call('chat_send_file', { from, to, path }),
  chatSearch: (query: string): Promise<ChatSearchHit[]> => call('chat_search', { query }),
  chatExport: (name: string, path: string, me: string | null): Promise<string> => call('chat_export', { name, path, me }),
  chatForget: (name: string): Promise<null> => call('chat_forget', { name }),
  chatCollect: (): Promise<string[]> => call('chat_collect'),
  saveChatSettings: (chat: unknown): Promise<ChatSettings> => call('save_chat_settings', { chat }),
  hubInfo: (url: string): Promise<HubInfo> => call('hub_info', { url }),
});

// --- The host's own facilities (checked against the page's grants) ---

export interface PageEvent<T = unknown> {
  payload: T;
}

function ipc(): VumoIpc {
  const bridge = window.__VUMO_IPC__;
  if (!bridge) throw new Error('the page runs without its host: no bridge to the backend');
  return bridge;
}

export async function unsubscribeEvent(event: string, eventId: unknown): Promise<void> {
  await operate('event|unlisten', { event, eventId });
}

export async function subscribeEvent<T = unknown>(event: string, handler: (e: PageEvent<T>) => void): Promise<() => void> {
  const drop = ipc().listen(event, (payload) => handler({ payload: payload as T }));
  let eventId: unknown;
  try {
    eventId = await operate('event|listen', { event });
  } catch (e) {
    drop();
    throw e;
  }
  return () => {
    drop();
    unsubscribeEvent(event, eventId).catch(() => {});
  };
}

export function chooseFiles(options: { title: string; multiple: boolean }): Promise<string | string[] | null> {
  return operate('dialog|open', Object.freeze({ ...options }));
}

export function chooseSavePath(options: { title: string; defaultPath: string }): Promise<string | null> {
  return operate('dialog|save', Object.freeze({ ...options }));
}

export async function copyText(text: string): Promise<void> {
  await operate('clipboard|write_text', { text });
}

export function pasteText(): Promise<string> {
  return operate('clipboard|read_text', {});
}

export async function openExternal(url: string): Promise<void> {
  await operate('opener|open_url', { url });
}

export async function revealInFolder(paths: string | string[]): Promise<void> {
  const list = Array.isArray(paths) ? paths : [paths];
  for (const path of list) await operate('opener|reveal_item_in_dir', { path });
}

export interface DragDropPayload {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
  position?: { x: number; y: number };
}

export async function onDragDrop(handler: (e: PageEvent<DragDropPayload>) => void): Promise<() => void> {
  const stops = await Promise.all(
    ['enter', 'over', 'drop', 'leave'].map((type) =>
      subscribeEvent<DragDropPayload>(`drag-drop`, (e) => {
        if (e.payload?.type === type) handler(e);
      }),
    ),
  );
  return () => stops.forEach((stop) => stop());
}
