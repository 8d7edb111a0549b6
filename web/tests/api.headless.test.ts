// The command table against a real vumo-headless: each method sends its command with exactly its
// keys, and the dispatcher knows every command and decodes every argument object it is sent; the
// declared replies hold exactly the members the backend sends.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { join } from 'node:path';
import { type Backend, startBackend } from './support/backend';
import { VumoError, api, call } from '../lib/api';
import * as members from './reply_members';

let backend: Backend;
beforeAll(async () => {
  backend = await startBackend();
  (globalThis as { window?: unknown }).window = { __VUMO_IPC__: backend.ipc };
}, 60_000);
afterAll(async () => {
  await backend?.stop();
  delete (globalThis as { window?: unknown }).window;
});

const tmp = (name: string) => join(backend.dir, name);
const UNAVAILABLE = "This command isn't available in this build yet.";


type Row = [method: keyof typeof api, args: unknown[], command: string, sent: Record<string, unknown>];
const hub = { bind: '127.0.0.1', port: 0 };
const network = { network: 'regtest' };
const rows = (): Row[] => [
  ['getSettings', [], 'get_settings', {}],
  ['saveSettings', [{ node: { url: backend.nodeUrl }, secret: null }], 'save_settings', { update: { node: { url: backend.nodeUrl }, secret: null } }],
  ['testConnection', [{ node: { url: backend.nodeUrl }, secret: null }], 'test_connection', { update: { node: { url: backend.nodeUrl }, secret: null } }],
  ['nodeStatus', [], 'node_status', {}],
  ['ownHubStatus', [], 'own_hub_status', {}],
  ['saveOwnHubSettings', [hub], 'save_own_hub_settings', { update: { hub } }],
  ['ownHubUse', [false], 'own_hub_use', { useIt: false }],
  ['ownHubStart', [], 'own_hub_start', {}],
  ['ownHubStop', [], 'own_hub_stop', {}],
  ['managedNodeStatus', [], 'managed_node_status', {}],
  ['managedNodeStart', [], 'managed_node_start', {}],
  ['managedNodeStop', [], 'managed_node_stop', {}],
  ['saveNetworkSettings', [network], 'save_network_settings', { update: { network } }],
  ['resolveName', ['alice'], 'resolve_name', { name: 'alice' }],
  ['myIdentities', [], 'my_identities', {}],
  ['labelIdentity', ['alice'], 'label_identity', { name: 'alice' }],
  ['nameSuggestions', [], 'name_suggestions', {}],
  ['sign', ['alice', 'hi'], 'notepad_sign', { signer: 'alice', text: 'hi' }],
  ['verify', ['hi'], 'notepad_verify', { text: 'hi' }],
  ['encrypt', ['alice', 'hi', null], 'notepad_encrypt', { recipient: 'alice', text: 'hi', signAs: null }],
  ['decrypt', ['hi'], 'notepad_decrypt', { text: 'hi' }],
  ['encryptMany', [['alice', 'bob'], 'hi', 'carol'], 'notepad_encrypt_many', { recipients: ['alice', 'bob'], text: 'hi', signAs: 'carol' }],
  ['encryptPassword', ['hi', 'pw', null], 'notepad_encrypt_password', { text: 'hi', password: 'pw', signAs: null }],
  ['decryptPassword', ['hi', 'pw'], 'notepad_decrypt_password', { text: 'hi', password: 'pw' }],
  ['identityOverview', [], 'identity_overview', {}],
  ['walletNewPhrase', [], 'wallet_new_phrase', {}],
  ['walletRestore', ['not a phrase'], 'wallet_restore', { phrase: 'not a phrase' }],
  ['walletCheckBackup', ['not a phrase'], 'wallet_check_backup', { phrase: 'not a phrase' }],
  ['nameAvailability', ['alice'], 'name_availability', { name: 'alice' }],
  ['registerName', ['alice', { signing_key: true, encryption_key: true }], 'register_name', { name: 'alice', publish: { signing_key: true, encryption_key: true } }],
  ['rotateKeys', ['alice', true, false], 'rotate_keys', { name: 'alice', signing: true, encryption: false }],
  ['dismissNameJob', ['alice'], 'dismiss_name_job', { name: 'alice' }],
  ['lookupName', ['alice'], 'lookup_name', { name: 'alice' }],
  ['directory', [], 'directory', {}],
  ['resolveDirectoryName', ['alice'], 'resolve_directory_name', { name: 'alice' }],
  ['nameKeyControl', ['alice'], 'name_key_control', { name: 'alice' }],
  ['activityFeed', [], 'activity_feed', {}],
  ['refreshNames', [], 'refresh_names', {}],
  ['contactsOverview', [], 'contacts_overview', {}],
  ['contactAdd', ['alice', ''], 'contact_add', { name: 'alice', note: '' }],
  ['contactTrustCurrentKeys', ['alice'], 'contact_trust_current_keys', { name: 'alice' }],
  ['contactSetNote', ['alice', 'n'], 'contact_set_note', { name: 'alice', note: 'n' }],
  ['contactRemove', ['alice'], 'contact_remove', { name: 'alice' }],
  ['contactBlock', ['alice'], 'contact_block', { name: 'alice' }],
  ['contactUnblock', ['alice'], 'contact_unblock', { name: 'alice' }],
  ['resolveProfile', ['alice'], 'resolve_profile', { name: 'alice' }],
  ['saveProfileSettings', [{ resolver_url: null, allow_private: false }], 'save_profile_settings', { profiles: { resolver_url: null, allow_private: false } }],
  ['publishProfile', ['alice', { bio: 'x' }, null], 'publish_profile', { name: 'alice', document: { bio: 'x' }, hosting: null }],
  ['newReceiveAddress', [], 'new_receive_address', {}],
  ['vaultExport', [tmp('backup.vumo'), 'a long passphrase here'], 'vault_export', { path: tmp('backup.vumo'), passphrase: 'a long passphrase here' }],
  ['vaultImport', [tmp('missing.vumo'), 'a long passphrase here'], 'vault_import', { path: tmp('missing.vumo'), passphrase: 'a long passphrase here' }],
  ['channelOpen', ['alice'], 'channel_open', { name: 'alice' }],
  ['channelPosts', ['alice'], 'channel_posts', { name: 'alice' }],
  ['channelPost', ['alice', 'bob', 'hi'], 'channel_post', { name: 'alice', author: 'bob', text: 'hi' }],
  ['channelDeclare', ['alice', { kind: 'broadcast' }], 'channel_declare', { name: 'alice', channel: { kind: 'broadcast' } }],
  ['channelFollow', ['alice'], 'channel_follow', { name: 'alice' }],
  ['channelUnfollow', ['alice'], 'channel_unfollow', { name: 'alice' }],
  ['channelsFollowed', [], 'channels_followed', {}],
  ['walletOverview', [], 'wallet_overview', {}],
  ['walletHistory', [], 'wallet_history', {}],
  ['walletQuote', ['alice', 1000, 10], 'wallet_quote', { to: 'alice', sats: 1000, feeSats: 10 }],
  ['walletSend', ['alice', 1000, 10], 'wallet_send', { to: 'alice', sats: 1000, feeSats: 10 }],
  ['walletWithdraw', ['bc1qxyz', 1000, 10, 20], 'wallet_withdraw', { mainchainAddress: 'bc1qxyz', sats: 1000, feeSats: 10, mainchainFeeSats: 20 }],
  ['walletDepositAddress', [], 'wallet_deposit_address', {}],
  ['walletAddressForName', ['alice'], 'wallet_address_for_name', { name: 'alice' }],
  ['paymailQuote', ['alice', 1000, 10], 'paymail_quote', { to: 'alice', sats: 1000, feeSats: 10 }],
  ['paymailSend', ['bob', 'alice', 'hi', 1000, 10], 'paymail_send', { from: 'bob', to: 'alice', text: 'hi', sats: 1000, feeSats: 10 }],
  ['paymailCollect', [], 'paymail_collect', {}],
  ['paymailInbox', [], 'paymail_inbox', {}],
  ['paymailSetPrice', ['alice', 500], 'paymail_set_price', { name: 'alice', priceSats: 500 }],
  ['chatRotatePrekey', ['alice'], 'chat_rotate_prekey', { name: 'alice' }],
  ['chatAllow', ['alice', true], 'chat_allow', { name: 'alice', once: true }],
  ['chatDisallow', ['alice'], 'chat_disallow', { name: 'alice' }],
  ['fileSign', ['alice', tmp('a.txt')], 'file_sign', { signer: 'alice', path: tmp('a.txt') }],
  ['fileVerify', [tmp('a.txt'), null], 'file_verify', { path: tmp('a.txt'), signaturePath: null }],
  ['fileEncrypt', ['alice', tmp('a.txt'), null], 'file_encrypt', { recipient: 'alice', path: tmp('a.txt'), signAs: null }],
  ['fileDecrypt', [tmp('a.txt'), null], 'file_decrypt', { path: tmp('a.txt'), outputDir: null }],
  ['checksumsCreate', [[tmp('a.txt')], tmp('sums.b3sums')], 'checksums_create', { paths: [tmp('a.txt')], outputPath: tmp('sums.b3sums') }],
  ['checksumsVerify', [tmp('sums.b3sums')], 'checksums_verify', { path: tmp('sums.b3sums') }],
  ['chatOverview', [], 'chat_overview', {}],
  ['chatOpen', ['alice'], 'chat_open', { name: 'alice' }],
  ['chatSend', ['bob', 'alice', 'hi'], 'chat_send', { from: 'bob', to: 'alice', text: 'hi' }],
  ['chatPublishEndpoint', ['alice'], 'chat_publish_endpoint', { name: 'alice', onlyThisDevice: false }],
  ['chatPublishEndpoint', ['alice', true], 'chat_publish_endpoint', { name: 'alice', onlyThisDevice: true }],
  ['chatEndpointPublished', ['alice'], 'chat_endpoint_published', { name: 'alice' }],
  ['chainInspect', [], 'chain_inspect', {}],
  ['chainRequestBmm', [], 'chain_request_bmm', {}],
  ['chainTransaction', ['00'.repeat(32)], 'chain_transaction', { txid: '00'.repeat(32) }],
  ['chatSendFile', ['bob', 'alice', tmp('a.txt')], 'chat_send_file', { from: 'bob', to: 'alice', path: tmp('a.txt') }],
  ['chatSearch', ['hi'], 'chat_search', { query: 'hi' }],
  ['chatExport', ['alice', tmp('chat.txt'), 'bob'], 'chat_export', { name: 'alice', path: tmp('chat.txt'), me: 'bob' }],
  ['chatForget', ['alice'], 'chat_forget', { name: 'alice' }],
  ['chatCollect', [], 'chat_collect', {}],
  ['saveChatSettings', [{ hubs: [], use_mailbox: true }], 'save_chat_settings', { chat: { hubs: [], use_mailbox: true } }],
  ['hubInfo', ['http://127.0.0.1:1'], 'hub_info', { url: 'http://127.0.0.1:1' }],
  ['lockStatus', [], 'lock_status', {}],
  ['lockTouch', [], 'lock_touch', {}],
  ['lockSetIdle', [15], 'lock_set_idle', { afterMinutes: 15 }],
  ['lockSet', ['a long passphrase here'], 'lock_set', { passphrase: 'a long passphrase here' }],
  ['lockNow', [], 'lock_now', {}],
  ['unlock', ['a long passphrase here'], 'unlock', { passphrase: 'a long passphrase here' }],
  ['lockRemove', ['a long passphrase here'], 'lock_remove', { passphrase: 'a long passphrase here' }],
  // Last: without a network it fails, but it must not be refused for its arguments.
  ['managedNodeInstall', [], 'managed_node_install', {}],
];

describe('api against vumo-headless', { timeout: 180_000 }, () => {
  it('has 102 methods, one per command the page calls', () => {
    const methods = Object.keys(api);
    expect(methods).toHaveLength(102);
    expect(new Set(rows().map(([m]) => m))).toEqual(new Set(methods));
    expect(new Set(rows().map(([, , c]) => c)).size).toBe(102);
    expect(rows().some(([, , c]) => c === 'chat_reset_session')).toBe(false);
  });

  it('sends each command with exactly its keys, and none is refused as unknown or for its arguments', async () => {
    const refused: string[] = [];
    const unavailable: string[] = [];
    for (const [method, args, command, sent] of rows()) {
      const before = backend.calls.length;
      const fn = api[method] as (...a: unknown[]) => Promise<unknown>;
      const outcome = await fn(...args).then(
        () => null,
        (e: unknown) => e,
      );
      expect(backend.calls.slice(before), method).toEqual([{ cmd: command, args: sent }]);
      if (outcome === null) continue;
      expect(outcome, method).toBeInstanceOf(VumoError);
      const error = outcome as VumoError;
      // The dispatcher's own refusals are plain texts, which become kind "internal".
      if (error.kind === 'internal' && /^(invalid args|Command .* not found)/.test(error.message)) refused.push(`${command}: ${error.message}`);
      if (error.message === UNAVAILABLE) unavailable.push(command);
    }
    expect(refused).toEqual([]);
    // Every command the page calls is built.
    expect(unavailable).toEqual([]);
  });

  it('a rejection the dispatcher writes as text reaches the caller word for word', async () => {
    const error = await call('lookup_name', {}).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(VumoError);
    expect(error).toMatchObject({
      kind: 'internal',
      message: 'invalid args `name` for command `lookup_name`: command lookup_name missing required key name',
      data: {},
      priceSats: null,
      isConnectivity: false,
    });
    const unknown = await call('no_such_command').catch((e: unknown) => e);
    expect(unknown).toMatchObject({ kind: 'internal', message: 'Command no_such_command not found' });
  });

  it('a command error arrives with its kind, message and data', async () => {
    const error = (await api.lookupName('nobody-has-this').catch((e: unknown) => e)) as VumoError;
    expect(error).toBeInstanceOf(VumoError);
    expect(error.kind).toBe('not_found');
    expect(typeof error.message).toBe('string');
    expect(error.data).toEqual({});
  });
});

const keys = (value: unknown): string[] => Object.keys(value as object).sort();
const listed = (list: Record<string, true>): string[] => Object.keys(list).sort();

describe('replies against vumo-headless', { timeout: 120_000 }, () => {
  it('each reply has exactly the members its type declares', async () => {
    const settings = await api.getSettings();
    const ownHub = await api.ownHubStatus();
    const managed = await api.managedNodeStatus();
    const wallet = await api.walletOverview();
    const table: [string, unknown, Record<string, true>][] = [
      ['get_settings', settings, members.settingsMembers],
      ['get_settings node', settings.node, members.nodeSettingsMembers],
      ['get_settings profiles', settings.profiles, members.profileSettingsMembers],
      ['get_settings chat', settings.chat, members.chatSettingsMembers],
      ['node_status', await api.nodeStatus(), members.nodeStatusMembers],
      ['own_hub_status', ownHub, members.ownHubMembers],
      ['own_hub_status settings', ownHub.settings, members.hubSettingsMembers],
      ['managed_node_status', managed, members.managedNodeMembers],
      ['managed_node_status network', managed.network, members.networkMembers],
      ['lock_status', await api.lockStatus(), members.lockMembers],
      ['contacts_overview', await api.contactsOverview(), members.contactsMembers],
      ['chat_overview', await api.chatOverview(), members.chatOverviewMembers],
      ['identity_overview', await api.identityOverview(), members.identityMembers],
      ['activity_feed', await api.activityFeed(), members.feedMembers],
      ['wallet_overview', wallet, members.walletMembers],
      ['wallet_overview balance', wallet.balance, members.walletBalanceMembers],
      ['paymail_inbox', await api.paymailInbox(), members.inboxMembers],
      ['chain_inspect', await api.chainInspect(), members.chainMembers],
    ];
    const differ: Record<string, { sent: string[]; declared: string[] }> = {};
    for (const [what, reply, declared] of table) {
      const sent = keys(reply);
      if (sent.join() !== listed(declared).join()) differ[what] = { sent, declared: listed(declared) };
    }
    expect(differ).toEqual({});
    expect(table).toHaveLength(18);
  });
});
