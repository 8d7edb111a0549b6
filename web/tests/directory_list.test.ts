// The directory's search filter, its two sort orders and the numeric order of sequence numbers.
import { describe, expect, it } from 'vitest';
import { Directory, compareSeq, filterEntries, sortEntries, visibleRows, type DirectoryEntry } from '../views/lookup';

const entry = (seq: string, name: string | null, hash: string): DirectoryEntry => ({
  hash, name, seq_id: seq, is_mine: false, contact: null, last_change_ms: null, signing_key: null, encryption_key: null, paymail_fee_sats: null,
});
const H = (c: string) => c.repeat(64);
const list = [entry('10', 'Bob', H('b')), entry('9', null, H('a')), entry('100', 'alice', H('c')), entry('2', null, H('0'))];

describe('sequence numbers compare as numbers', () => {
  it.each([
    ['9', '10', -1], ['10', '9', 1], ['100', '100', 0], ['18446744073709551616', '18446744073709551615', 1], ['007', '7', 0],
  ])('%s against %s', (a, b, sign) => expect(Math.sign(compareSeq(a, b))).toBe(sign));
});

describe('sorting', () => {
  const seqs = (es: DirectoryEntry[]) => es.map((e) => e.seq_id);
  it.each([
    ['registered', false, ['2', '9', '10', '100']],
    ['registered', true, ['100', '10', '9', '2']],
    // Named before unnamed, names by the locale, unnamed by hash; descending reverses the lot.
    ['name', false, ['100', '10', '2', '9']],
    ['name', true, ['9', '2', '10', '100']],
  ] as const)('by %s, descending %s', (column, descending, expected) => expect(seqs(sortEntries(list, column, descending))).toEqual(expected));
});

describe('filtering', () => {
  it.each([
    ['', 4],
    ['  ', 4],
    ['ALI', 1],
    ['o', 1],
    ['aaaa', 1],
    ['a', 2],
    ['nobody', 0],
  ])('%j keeps %i', (search, n) => expect(filterEntries(list, search)).toHaveLength(n));
  it('leaves the entries it was given untouched', () => {
    const before = list.map((e) => e.seq_id);
    visibleRows(list, 'a', 'registered', true);
    expect(list.map((e) => e.seq_id)).toEqual(before);
  });
});

describe('one load, sorted once and searched many times', () => {
  // Leading zeros, equal sequence numbers, several unnamed and a name in capitals.
  const load = [
    entry('010', 'carol', H('d')),
    entry('9', null, H('e')),
    entry('7', 'Bob', H('1')),
    entry('007', null, H('b')),
    entry('10', 'bob', H('f')),
    entry('0', 'alice', H('2')),
  ];
  const label = (e: DirectoryEntry) => `${e.seq_id}:${e.name ?? e.hash[0]}`;

  it.each([
    ['registered', false, '', ['0:alice', '7:Bob', '007:b', '9:e', '010:carol', '10:bob']],
    ['registered', true, '', ['10:bob', '010:carol', '9:e', '007:b', '7:Bob', '0:alice']],
    ['registered', true, 'BOB', ['10:bob', '7:Bob']],
    ['registered', false, 'b', ['7:Bob', '007:b', '10:bob']],
    ['name', false, '', ['0:alice', 'n', 'n', '010:carol', '007:b', '9:e']],
    ['name', true, ' e', ['9:e', '0:alice']],
    ['registered', false, 'zz', []],
  ] as const)('by %s, descending %s, searching %j', (column, descending, search, expected) => {
    const directory = new Directory(load);
    const got = directory.rows(search, column, descending).map(label);
    // The two spellings of bob compare by the locale; only their place among the others is pinned.
    expect(got.map((l) => (column === 'name' && /bob$/i.test(l) ? 'n' : l))).toEqual(expected);
    expect(got).toEqual(sortEntries(filterEntries(load, search), column, descending).map(label));
  });

  it('gives every order the same answers in whichever order they are asked for', () => {
    const directory = new Directory(load);
    const asks = [
      ['registered', true, ''], ['registered', false, 'o'], ['name', true, ''], ['name', false, 'b'], ['registered', true, '0'],
      ['name', true, 'b'], ['registered', false, ''],
    ] as const;
    for (const [column, descending, search] of asks)
      expect(directory.rows(search, column, descending)).toEqual(sortEntries(filterEntries(load, search), column, descending));
    expect(load.map(label)).toEqual(['010:carol', '9:e', '7:Bob', '007:b', '10:bob', '0:alice']);
  });

  it('keeps the order of equal sequence numbers as they came, reversed when descending', () => {
    const twins = [entry('5', null, H('c')), entry('05', null, H('a')), entry('5', 'x', H('b'))];
    expect(visibleRows(twins, '', 'registered', false).map((e) => e.hash[0])).toEqual(['c', 'a', 'b']);
    expect(visibleRows(twins, '', 'registered', true).map((e) => e.hash[0])).toEqual(['b', 'a', 'c']);
  });
});
