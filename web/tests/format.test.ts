// Amounts, keys, hashes, prices and times as the page writes them, on a fixed clock in the
// Europe/Berlin time zone under the en-US locale (the test script fixes both).
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  ENCRYPTED_BEGIN, PASSWORD_BEGIN, SIGNED_BEGIN, coarseTime, countArmorBlocks, detectArmor, formatBtc, formatPrice,
  nameWithSeq, relativeTime, shortHash, shortenKey,
} from '../lib/format';

// 2026-03-10 15:00:00 in Berlin (CET, UTC+1).
const NOW = Date.UTC(2026, 2, 10, 14, 0, 0);
const ago = (ms: number) => NOW - ms;
const S = 1000;
const MIN = 60 * S;
const H = 60 * MIN;

beforeAll(() => {
  expect(Intl.DateTimeFormat().resolvedOptions().locale).toBe('en-US');
  expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('Europe/Berlin');
});

describe('formatBtc', () => {
  it.each([
    [150_000_000, '1.50 BTC'],
    [1, '0.00000001 BTC'],
    [0, '0.00 BTC'],
    [-0, '0.00 BTC'],
    [25_000, '0.00025 BTC'],
    [123_456_789, '1.23456789 BTC'],
    [123_456_789_012, '1,234.56789012 BTC'],
    [-1, '-0.00000001 BTC'],
    [-250_000_000, '-2.50 BTC'],
    [2_100_000_000_000_000, '21,000,000.00 BTC'],
    [10, '0.0000001 BTC'],
    [0.5, '0.00000001 BTC'],
    [1.49, '0.00000001 BTC'],
    [-0.5, '-0.00000001 BTC'],
    [1e15 + 1, '10,000,000.00000001 BTC'],
    [2 ** 60, '11,529,215,046.06846976 BTC'],
    [-(2 ** 54), '-180,143,985.09481984 BTC'],
    [999_999_999_999, '9,999.99999999 BTC'],
  ])('%d sats → %s', (sats, text) => expect(formatBtc(sats)).toBe(text));
});

describe('shortenKey', () => {
  const rest13 = 'abcdefghijklm';
  it.each([
    ['bn1' + rest13, 'bn1' + rest13],
    ['bn1' + rest13 + 'n', 'bn1abcdef…ijklmn'],
    ['1' + rest13 + 'n', '1abcde…ijklmn'],
    ['xyzxyzxyzxyzxyzxyz', 'xyzxyz…xyzxyz'],
    ['bc1qqqqqqqqqqqqqqqq1xyz', 'bc1qqqqqqqqqqqqqqqq1xyz'],
    ['', ''],
  ])('%s → %s', (value, text) => expect(shortenKey(value)).toBe(text));

  it('takes other head and tail lengths', () => {
    expect(shortenKey('bn1abcdefghijkl', 2, 3)).toBe('bn1ab…jkl');
    expect(shortenKey('bn1abcdef', 2, 3)).toBe('bn1abcdef');
  });
});

describe('shortHash and nameWithSeq', () => {
  it.each([
    ['0123456789abcdef0123', '01234567…0123'],
    ['abcdef', 'abcdef…cdef'],
  ])('shortHash %s → %s', (text, out) => expect(shortHash(text)).toBe(out));

  it.each([
    ['alice', '42', 'alice (42)'],
    ['alice', 42, 'alice (42)'],
    ['alice', 0, 'alice'],
    ['alice', '0', 'alice'],
    ['alice', '', 'alice'],
    ['alice', null, 'alice'],
    ['alice', undefined, 'alice'],
  ])('nameWithSeq %s %s → %s', (name, seq, out) => expect(nameWithSeq(name, seq)).toBe(out));
});

describe('relativeTime', () => {
  it.each([
    [0, 'just now'],
    [4.4 * S, 'just now'],
    [4.5 * S, '5s ago'],
    [42 * S, '42s ago'],
    [59.4 * S, '59s ago'],
    [59.5 * S, '1 min ago'],
    [90 * S, '2 min ago'],
    [3569 * S, '59 min ago'],
    [3570 * S, '2:00:30 PM'],
    [2 * H, '1:00:00 PM'],
    [-MIN, 'just now'],
  ])('%d ms ago → %s', (ms, text) => expect(relativeTime(ago(ms), NOW)).toBe(text));

  it('an earlier local day gives its date with the time', () => {
    // 23:30 the evening before, local time: an hour and a half ago from 01:00.
    const oneAm = Date.UTC(2026, 2, 10, 0, 0, 0);
    expect(relativeTime(oneAm - 90 * MIN, oneAm)).toBe('3/9/2026, 11:30:00 PM');
    expect(relativeTime(ago(7 * 24 * H), NOW)).toBe('3/3/2026, 3:00:00 PM');
  });

  describe('without a given now', () => {
    beforeAll(() => {
      vi.useFakeTimers();
      vi.setSystemTime(NOW);
    });
    afterAll(() => vi.useRealTimers());
    it('reads the clock', () => {
      expect(relativeTime(NOW - 42 * S)).toBe('42s ago');
      expect(coarseTime(NOW - 3 * H)).toBe('3 hours ago');
    });
  });
});

describe('coarseTime', () => {
  it.each([
    [42 * S, '42s ago'],
    [3580 * S, '2:00:20 PM'],
    [60 * MIN, '1 hour ago'],
    [89 * MIN, '1 hour ago'],
    [90 * MIN, '2 hours ago'],
    [23 * H, '23 hours ago'],
    [23.5 * H, '1 day ago'],
    [36 * H, '2 days ago'],
    [155 * H, '6 days ago'],
    [155.5 * H, '3/4/2026'],
    [-5 * H, 'just now'],
  ])('%d ms ago → %s', (ms, text) => expect(coarseTime(ago(ms), NOW)).toBe(text));
});

describe('armor detection', () => {
  const sealed = '-----BEGIN BITNAMES SEALED MESSAGE-----\nabc\n-----END BITNAMES SEALED MESSAGE-----';
  it.each([
    ['hello', 'plain', 0],
    [sealed, 'plain', 0],
    [`${SIGNED_BEGIN}\nx`, 'signed', 1],
    [`note first\n${PASSWORD_BEGIN}\nx`, 'password', 1],
    [`${ENCRYPTED_BEGIN}\na\n${SIGNED_BEGIN}\nb\n${ENCRYPTED_BEGIN}`, 'encrypted', 3],
    [`${SIGNED_BEGIN} ${ENCRYPTED_BEGIN}`, 'signed', 2],
    [SIGNED_BEGIN.toLowerCase(), 'plain', 0],
  ])('%#: %s', (text, kind, count) => {
    expect(detectArmor(text)).toBe(kind);
    expect(countArmorBlocks(text)).toBe(count);
  });
});

describe('formatPrice', () => {
  it.each([
    [null, 'free'],
    [undefined, 'free'],
    [0, 'free'],
    [1, '1 sats'],
    [5000, '5,000 sats'],
    [1_234_567, '1,234,567 sats'],
  ])('%s → %s', (price, text) => expect(formatPrice(price)).toBe(text));
});
