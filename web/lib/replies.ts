// What each backend command answers, as the page reads it: `api` gives every call its reply type,
// so a member the backend does not send is a type error at the call site. Types the views' own
// helpers compute with stay beside them and are named here.
import type { HistoryEntry } from '../views/coinsHistory';
import type { Contact, ContactStatus, ContactsOverview } from '../views/contactsLogic';
import type { ChatOverview, ChatMessage, Conversation } from '../views/chatLogic';
import type { Channel, Post } from '../views/channelsLogic';
import type { ChainInspection } from '../views/node_view';
import type { ChecksumReport } from '../views/files';
import type { DirectoryEntry } from '../views/lookup';
import type { AuthKind, HubInfo } from '../views/settings';
import type { Feed } from '../views/ActivityView.svelte';
import type { NameJob, Overview as IdentityOverview, Registration } from '../views/YourNamesView.svelte';
import type { ResolvedProfile } from './ProfileCard.svelte';
import type { ContactKeys, SignatureCheck } from './verdict';
import type { NodeStatusReply, RefreshSummary } from './stores.svelte';

export type {
  ChainInspection,
  ChatOverview,
  ChatMessage,
  Channel,
  ChecksumReport,
  Contact,
  ContactsOverview,
  Conversation,
  Feed,
  HubInfo,
  IdentityOverview,
  NameJob,
  NodeStatusReply,
  Post,
  RefreshSummary,
  Registration,
  ResolvedProfile,
  SignatureCheck,
};

// --- Settings, the node, the own hub and the managed node ---

export interface ProfileSettings {
  resolver_url: string | null;
  allow_private: boolean;
}

export interface ChatSettings {
  hubs: string[];
  use_mailbox: boolean;
}

export interface SettingsReply {
  node: { url: string; mainchain_url: string; auth_kind: AuthKind; username: string; timeout_secs: number };
  profiles: ProfileSettings;
  chat: ChatSettings;
  has_secret: boolean;
  secret_storage: 'keychain' | 'session_only';
  default_url: string;
}

export interface HubSettings {
  bind: string;
  port: number;
  public_addr: string;
  hub_name: string | null;
  mailbox: boolean;
  retention_days: number;
}

export interface OwnHubStatus {
  url: string | null;
  running: boolean;
  data_dir: string | null;
  in_use: boolean;
  settings: HubSettings;
  public_url: string | null;
  public_loopback_only: boolean;
}

export interface NetworkSettings {
  network: string;
  magic: string;
  mainchain_grpc: string;
  peers: string[];
  rpc_port: number | null;
  net_port: number | null;
  zmq_port: number | null;
}

export interface ManagedNodeStatus {
  supported: boolean;
  version: string;
  sha256: string | null;
  installed: boolean;
  path: string | null;
  running: boolean;
  rpc_url: string | null;
  pid: number | null;
  log: string | null;
  target: string | null;
  network: NetworkSettings;
}

// --- The lock and the backup ---

export interface LockStatus {
  state: 'off' | 'unlocked' | 'locked';
  after_minutes: number | null;
}

export interface ExportSummary {
  path: string;
  contacts: number;
  conversations: number;
  messages: number;
  weak_passphrase: boolean;
}

export interface ImportCounts {
  conversations: number;
  contacts_added: number;
  contacts_kept: number;
  names_added: number;
  messages_added: number;
}

// --- Names ---

export interface Identity {
  hash: string;
  name: string | null;
  can_sign: boolean;
  can_receive: boolean;
}

export interface ResolvedName {
  name: string;
  hash: string;
  seq_id: string | null;
  signing_key: string | null;
  encryption_key: string | null;
  contact: ContactKeys | null;
}

export interface NameLookup {
  name: string;
  is_mine: boolean;
  contact: ContactStatus | null;
  paymail_fee_sats: number | null;
  encryption_key: string | null;
}

export interface ChainTransaction {
  txid: string;
  confirmations: number | null;
  confirmed: boolean;
  fee_sats: number;
}

export interface NameAvailability {
  name: string;
  available: boolean;
}

export interface DirectoryReply {
  entries: DirectoryEntry[];
  named?: number;
  watching?: { since_ms: number | null } | null;
}

// --- Messages, files and checksums ---

export type SignedCheck = SignatureCheck & { message: string };

export interface NoteSigned {
  armored: string;
  signer: string;
  verifying_key: string;
}

export interface NoteEncrypted {
  armored: string;
  recipient: string;
  encryption_key: string;
  signer: string | null;
}

export interface EncryptManyReply {
  armored: string;
  recipients: string[];
  signer: string | null;
}

export interface DecryptReply {
  plaintext: string;
  recipient?: string | null;
  verification?: SignedCheck | null;
}

export interface FileSignReply {
  signer: string;
  signature_path: string;
}

export interface FileEncryptReply {
  recipient: string;
  signer: string | null;
  output_path: string;
}

export interface FileVerifyReply {
  content_matches: boolean;
  signed_file_name?: string | null;
  verification: SignatureCheck;
}

export interface FileDecryptReply {
  output_path: string;
  verification: FileVerifyReply | null;
}

export interface ChecksumsCreated {
  files: number;
  output_path: string;
}

// --- Coins and paid mail ---

export interface WalletOverview {
  balance: { total_sats: number; available_sats: number };
  receive_address: string | null;
  withdrawal_pending: boolean;
  history: HistoryEntry[];
}

export interface NameAddress {
  name: string;
  address: string;
  from_profile: boolean;
}

export interface WalletQuote {
  to: string;
  sats: number;
  fee_sats: number;
  total_sats: number;
}

export interface DepositAddress {
  address: string;
  deposit_address: string;
}

export interface PaymailQuote {
  price_sats: number;
  total_sats: number;
}

export interface PaidMessage {
  txid: string;
  from: string;
  text: string;
  trust: string;
  reason?: string;
  sats: number;
  at_ms: number | null;
  unspent: boolean;
  contact: { status?: string } | null;
}

export interface PaymailInbox {
  messages: PaidMessage[];
  prices: [string, number][];
}

// --- Chat ---

export interface ChatSearchHit {
  name: string;
  message: ChatMessage;
}
