// What the Node and Settings views compute from the backend's replies before they draw them.
import { describe, expect, it } from 'vitest';
import { connectedCount, downloadText, memberOf, percentOf, shortChainHash, splitPeers } from '../views/node_view';
import { backupFileName, hubAddress, hubSummary, nodeUpdate, type NodeForm } from '../views/settings';

describe('download progress', () => {
  it.each([
    [12_345_678, 45_000_000, 'Downloading 12.3 MB of 45.0 MB · 27%', 27],
    [12_345_678, null, 'Downloading 12.3 MB', null],
    [0, 0, 'Downloading 0.0 MB of 0.0 MB', null],
    [45_000_000, 45_000_000, 'Downloading 45.0 MB of 45.0 MB · 100%', 100],
    [1_049_999, 4_198_625, 'Downloading 1.0 MB of 4.2 MB · 25%', 25],
  ])('%d of %s', (received, total, text, percent) => {
    expect(downloadText(received, total)).toBe(text);
    expect(percentOf(received, total)).toBe(percent);
  });
});

describe('readings the node gives as ok or err', () => {
  it.each([
    [{ ok: { total_sats: 5 } }, { ok: { total_sats: 5 }, err: null }],
    [{ err: { kind: 'rpc', message: 'no wallet' } }, { ok: null, err: { kind: 'rpc', message: 'no wallet' } }],
    [null, { ok: null, err: null }],
    [undefined, { ok: null, err: null }],
    ['text', { ok: null, err: null }],
  ])('%j', (value, expected) => expect(memberOf(value)).toEqual(expected));

  it('counts only connected peers', () => {
    const peers = [
      { address: 'a:1', status: 'Connected' },
      { address: 'b:1', status: 'Connecting' },
      { address: 'c:1', status: 'Connected' },
    ];
    expect(connectedCount(peers)).toBe(2);
    expect(connectedCount([])).toBe(0);
  });

  it.each([
    ['0123456789abcdef0123456789abcdef', '0123456789…abcdef'],
    [null, '—'],
    ['', '—'],
  ])('short chain hash of %s', (hash, short) => expect(shortChainHash(hash)).toBe(short));
});

describe('peer list typed with commas', () => {
  it.each([
    [' a, ,b , c', ['a', 'b', 'c']],
    ['', []],
    [',,', []],
    ['one:1', ['one:1']],
  ])('%j', (text, peers) => expect(splitPeers(text)).toEqual(peers));
});

describe('the node update', () => {
  const form = (over: Partial<NodeForm>): NodeForm => ({
    url: ' http://127.0.0.1:6002 ',
    mainchainUrl: ' ',
    auth: 'basic',
    username: ' me ',
    secret: 'typed',
    changingSecret: false,
    timeout: 10,
    ...over,
  });
  it.each([
    ['no authentication never sends a secret', form({ auth: 'none', changingSecret: true }), true, null],
    ['a held secret is kept unless changed', form({}), true, null],
    ['changing it sends what is typed', form({ changingSecret: true }), true, 'typed'],
    ['changing it to nothing deletes it', form({ changingSecret: true, secret: '' }), true, ''],
    ['without a held secret the entry goes', form({ secret: 'pw' }), false, 'pw'],
    ['a token is a secret too', form({ auth: 'bearer', secret: 't', changingSecret: true }), true, 't'],
  ])('%s', (_, f, hasSecret, secret) => expect(nodeUpdate(f, hasSecret).secret).toBe(secret));

  it('trims the addresses and the username, and sends an empty time-out as null', () => {
    expect(nodeUpdate(form({ timeout: null }), false).node).toEqual({
      url: 'http://127.0.0.1:6002',
      mainchain_url: '',
      auth_kind: 'basic',
      username: 'me',
      timeout_secs: null,
    });
    expect(nodeUpdate(form({ timeout: Number.NaN }), false).node.timeout_secs).toBeNull();
    expect(nodeUpdate(form({ timeout: 400 }), false).node.timeout_secs).toBe(400);
  });
});

describe('hubs and backups', () => {
  it.each([
    [' https://hub.example.org/ ', 'https://hub.example.org'],
    ['https://hub.example.org//', 'https://hub.example.org/'],
    ['   ', ''],
    ['http://127.0.0.1:7777', 'http://127.0.0.1:7777'],
  ])('hub address %j', (typed, stored) => expect(hubAddress(typed)).toBe(stored));

  it.each([
    [{ name: 'hubby', roles: ['mailbox', 'resolver'] }, 'hubby — mailbox, resolver'],
    [{ name: null, roles: ['resolver'] }, 'resolver'],
    [{ name: '', roles: [] }, ''],
  ])('hub summary %j', (info, line) => expect(hubSummary(info)).toBe(line));

  it('names the backup by the UTC day', () => {
    expect(backupFileName(new Date('2026-03-10T23:30:00-05:00'))).toBe('vumo-backup-2026-03-11.vumo');
  });
});
