// The directory's search filter, its two sort orders and the numeric order of sequence numbers.
import { describe, expect, it } from 'vitest';
import { compareSeq, filterEntries, sortEntries, visibleRows, type DirectoryEntry } from '../views/lookup';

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
