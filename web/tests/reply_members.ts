// The members of the declared replies, one list a reply: the type checker holds each list to its
// type (no member left out, none added), and the headless test holds the backend's answers to them.
import type {
  ChatOverview,
  ChatSettings,
  ContactsOverview,
  Feed,
  IdentityOverview,
  LockStatus,
  ManagedNodeStatus,
  NetworkSettings,
  NodeStatusReply,
  OwnHubStatus,
  HubSettings,
  PaymailInbox,
  ProfileSettings,
  SettingsReply,
  WalletOverview,
  ChainInspection,
} from '../lib/replies';

type Members<T> = Record<keyof T, true>;

export const settingsMembers = {
  node: true, profiles: true, chat: true, has_secret: true, secret_storage: true, default_url: true,
} satisfies Members<SettingsReply>;
export const nodeSettingsMembers = {
  url: true, mainchain_url: true, auth_kind: true, username: true, timeout_secs: true,
} satisfies Members<SettingsReply['node']>;
export const profileSettingsMembers = { resolver_url: true, allow_private: true } satisfies Members<ProfileSettings>;
export const chatSettingsMembers = { hubs: true, use_mailbox: true } satisfies Members<ChatSettings>;
export const nodeStatusMembers = {
  endpoint: true, checked_at_ms: true, reachable: true, error: true, block_count: true, has_seed: true, balance: true, peers: true,
} satisfies Members<NodeStatusReply>;
export const ownHubMembers = {
  url: true, running: true, data_dir: true, in_use: true, settings: true, public_url: true, public_loopback_only: true,
} satisfies Members<OwnHubStatus>;
export const hubSettingsMembers = {
  bind: true, port: true, public_addr: true, hub_name: true, mailbox: true, retention_days: true,
} satisfies Members<HubSettings>;
export const managedNodeMembers = {
  supported: true, version: true, sha256: true, installed: true, path: true, running: true, rpc_url: true, pid: true, log: true, target: true, network: true,
} satisfies Members<ManagedNodeStatus>;
export const networkMembers = {
  network: true, magic: true, mainchain_grpc: true, peers: true, rpc_port: true, net_port: true, zmq_port: true,
} satisfies Members<NetworkSettings>;
export const lockMembers = { state: true, after_minutes: true } satisfies Members<LockStatus>;
export const contactsMembers = { contacts: true, blocked: true, storage: true, error: true } satisfies Members<ContactsOverview>;
export const chatOverviewMembers = { endpoint_id: true, error: true, conversations: true, unread: true } satisfies Members<ChatOverview>;
export const identityMembers = {
  has_seed: true, names: true, registrations: true, rotations: true, profile_jobs: true,
} satisfies Members<IdentityOverview>;
export const feedMembers = { events: true, total_names: true, truncated: true, watching: true } satisfies Members<Feed>;
export const walletMembers = {
  balance: true, receive_address: true, withdrawal_pending: true, history: true,
} satisfies Members<WalletOverview>;
export const walletBalanceMembers = { total_sats: true, available_sats: true } satisfies Members<WalletOverview['balance']>;
export const inboxMembers = { messages: true, prices: true } satisfies Members<PaymailInbox>;
export const chainMembers = {
  mainchain: true, sidechain: true, wealth_sats: true, withdrawal_bundle: true, bmm_inclusions: true, jobs: true,
} satisfies Members<ChainInspection>;
