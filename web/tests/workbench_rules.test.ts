// The rules the Messaging and Files views follow without a page: recipients, blockers, the run
// key, suggested actions and the sentences replies become.
import { describe, expect, it } from 'vitest';
import {
  checksumResult, fileBlocker, fileVerdict, lastComponent, outcomeLabel, suggestedAction, withPaths, type FileAction,
} from '../views/files';
import { messagingBlocker, personOf, recipientsOf, runKeyOf, type BlockerInput } from '../views/messaging';

describe('recipients typed under To', () => {
  it.each([
    ['alice, bob, , alice', ['alice', 'bob']],
    [' bob ,bob,  bob', ['bob']],
    [',,,', []],
    ['', []],
    ['carol,dave', ['carol', 'dave']],
  ])('%j gives %j', (to, expected) => expect(recipientsOf(to)).toEqual(expected));
});

describe('what stops a Messaging run', () => {
  const base: BlockerInput = {
    offline: false, direction: 'out', plaintext: 'hi', cyphertext: '', from: 'alice', recipients: ['bob'], sign: true,
    usePassword: false, password: '', armorKind: 'plain', recipientError: () => null,
  };
  const cases: [string, Partial<BlockerInput>, string | null][] = [
    ['nothing', {}, null],
    ['offline before all else', { offline: true, plaintext: '' }, 'Your BitNames node is not reachable'],
    ['a blank plaintext', { plaintext: '  ', recipients: [] }, null],
    ['no recipients', { recipients: [] }, 'Enter at least one BitName under “To”'],
    ['a recipient without a key', { recipients: ['bob', 'carol'], recipientError: (n) => (n === 'carol' ? 'carol has not published an encryption key' : null) },
      'carol has not published an encryption key'],
    ['signing without From', { from: ' ' }, 'Enter your BitName under “From”, or untick “Sign message”'],
    ['not signing without From', { from: '', sign: false }, null],
    ['a password mode without a password', { usePassword: true, recipients: [] }, 'Enter a password to encrypt with'],
    ['a password mode ignores From and To', { usePassword: true, password: 'p', recipients: [], from: '' }, null],
    ['in: a blank cyphertext', { direction: 'in', cyphertext: '' }, null],
    ['in: plain text', { direction: 'in', cyphertext: 'hello' }, 'Paste a BitNames message on the right'],
    ['in: a password block without a password', { direction: 'in', cyphertext: 'x', armorKind: 'password' },
      'Enter the password this message was encrypted with'],
    ['in: an encrypted block', { direction: 'in', cyphertext: 'x', armorKind: 'encrypted', recipients: [] }, null],
  ];
  it.each(cases)('%s', (_, change, expected) => expect(messagingBlocker({ ...base, ...change })).toBe(expected));
});

describe('the run key', () => {
  it('differs in each of its seven parts and is equal for equal states', () => {
    const parts: Parameters<typeof runKeyOf> = ['out', 'hi', 'alice', 'bob', true, false, ''];
    const key = runKeyOf(...parts);
    expect(runKeyOf(...parts)).toBe(key);
    const changed: Parameters<typeof runKeyOf>[] = [
      ['in', 'hi', 'alice', 'bob', true, false, ''],
      ['out', 'hi ', 'alice', 'bob', true, false, ''],
      ['out', 'hi', 'alic', 'bob', true, false, ''],
      ['out', 'hi', 'alice', 'bob,', true, false, ''],
      ['out', 'hi', 'alice', 'bob', false, false, ''],
      ['out', 'hi', 'alice', 'bob', true, true, ''],
      ['out', 'hi', 'alice', 'bob', true, false, 'p'],
      // Parts that would run together in a joined text stay apart.
      ['out', 'hi', 'alicebob', '', true, false, ''],
    ];
    for (const other of changed) expect(runKeyOf(...other)).not.toBe(key);
  });
});

describe('whose card a signature check names', () => {
  it.each([
    [{ status: 'verified', name: 'alice' }, [], 'alice'],
    [{ status: 'key_mismatch', name: 'alice', onchain_key: null }, [], 'alice'],
    [{ status: 'unknown_name', name: 'ghost' }, [], null],
    [{ status: 'unclaimed', matching_names: ['ab'] }, ['carol', 'dave'], 'carol'],
    [{ status: 'unclaimed', matching_names: [] }, [], null],
  ] as const)('%j', (signer, known, expected) =>
    expect(personOf({ signature_valid: true, signer: signer as never, known_matches: [...known] })).toBe(expected));
});

describe('the suggested file action', () => {
  it.each([
    [[], 'alice', 'bob', null],
    [['/a/x.bnenc', '/a/y.bnenc'], 'alice', 'bob', 'decrypt'],
    [['/a/s.b3sums'], '', '', 'check_sums'],
    [['/a/x.bnsig'], 'alice', '', 'verify'],
    [['/a/x', '/a/x.bnsig'], '', '', null],
    [['/a/x'], 'alice', 'bob', 'sign_encrypt'],
    [['/a/x'], ' ', 'bob', 'encrypt'],
    [['/a/x'], 'alice', ' ', 'sign'],
  ] as const)('%j from %j to %j', (paths, from, to, expected) => expect(suggestedAction([...paths], from, to)).toBe(expected));
});

describe('what blocks a file action', () => {
  const ready = { offline: false, running: false, paths: ['/a/x.txt'], from: 'alice', to: 'bob' };
  const cases: [FileAction, Partial<typeof ready>, string | null][] = [
    ['sign', {}, null],
    ['sign', { offline: true }, 'Your BitNames node is not reachable'],
    ['sign', { running: true }, 'Working…'],
    ['sign', { paths: [] }, 'Choose some files first'],
    ['sign', { from: '' }, 'Enter your BitName under “From”'],
    ['encrypt', { to: ' ', from: '' }, 'Enter who it\'s for under “To”'],
    ['sign_encrypt', { to: '', from: '' }, 'Enter who it\'s for under “To”'],
    ['sign_encrypt', { from: '' }, 'Enter your BitName under “From”'],
    ['verify', { from: '', to: '' }, null],
    ['decrypt', {}, 'Choose .bnenc files'],
    ['decrypt', { paths: ['/a/x.bnenc', '/a/y.bnenc'] }, null],
    ['decrypt', { paths: ['/a/x.bnenc', '/a/y.txt'] }, 'Choose .bnenc files'],
    ['sums', { offline: true, running: true }, null],
    ['sums', { paths: [] }, 'Choose some files first'],
    ['check_sums', { offline: true }, 'Choose a .b3sums file'],
    ['check_sums', { offline: true, running: true, paths: ['/a/c.b3sums'] }, null],
  ];
  it.each(cases)('%s with %j', (action, change, expected) => expect(fileBlocker(action, { ...ready, ...change })).toBe(expected));
});

describe('file replies as results', () => {
  const good = { signature_valid: true, signer: { status: 'verified' as const, name: 'alice' } };
  it('names the file in a good verdict and points at the signer', () => {
    const r = fileVerdict('a.txt', { content_matches: true, verification: good });
    expect([r.tone, r.title, r.person]).toEqual(['ok', 'a.txt: Good signature from alice', 'alice']);
  });
  it.each([
    ['a.txt', 'The file changed after it was signed. Ask the sender for it again.'],
    ['b.txt', 'The file changed after it was signed (it was signed as “b.txt”). Ask the sender for it again.'],
  ])('a changed file signed as %s', (signed, detail) => {
    const r = fileVerdict('a.txt', { content_matches: false, signed_file_name: signed, verification: good });
    expect(r).toEqual({ tone: 'bad', title: "a.txt doesn't match its signature", detail });
  });
  it.each([
    [{ ok: 1, failed: 0, checked: [{ file_name: 'a', outcome: 'ok' }] }, 'ok', 'All 1 file match s.b3sums'],
    [{ ok: 3, failed: 0, checked: [] }, 'ok', 'All 3 files match s.b3sums'],
    [{ ok: 1, failed: 2, checked: [{ file_name: 'a', outcome: 'ok' }, { file_name: 'b', outcome: 'changed' }, { file_name: 'c', outcome: 'missing' }] },
      'bad', "2 of 3 files don't match s.b3sums"],
    [{ ok: 1, failed: 1, checked: [{ file_name: 'a', outcome: 'ok' }, { file_name: 'b', outcome: 'changed' }] },
      'bad', "1 of 2 files doesn't match s.b3sums"],
    [{ ok: 0, failed: 1, checked: [{ file_name: 'b', outcome: 'missing' }] }, 'bad', "1 of 1 file doesn't match s.b3sums"],
  ])('a checksum report %#', (report, tone, title) => expect(checksumResult('s.b3sums', report)).toMatchObject({ tone, title, report }));
  it.each([['ok', null], ['changed', 'changed'], ['missing', 'not found'], ['unreadable', 'unreadable'], ['odd', 'unreadable']])(
    'outcome %s is labelled %j', (outcome, label) => expect(outcomeLabel(outcome)).toBe(label));
});

describe('the list of chosen files', () => {
  it('appends new paths once, in order, and ignores a cancelled chooser', () => {
    expect(withPaths(['/a'], ['/b', '/a', '/c', '/b'])).toEqual(['/a', '/b', '/c']);
    expect(withPaths(['/a'], '/d')).toEqual(['/a', '/d']);
    expect(withPaths(['/a'], null)).toEqual(['/a']);
  });
  it.each([['/home/u/a.txt', 'a.txt'], ['C:\\u\\b.bin', 'b.bin'], ['plain', 'plain']])('%s ends in %s', (p, last) =>
    expect(lastComponent(p)).toBe(last));
});
