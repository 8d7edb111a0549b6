// The rules of the Your names, wallet set-up and Activity views that do not need a document.
import { describe, expect, it } from 'vitest';
import { filterEvents, formatAmount, iconOf, rowKey, summaryLine, type Feed, type FeedEvent } from '../views/ActivityView.svelte';
import { answersMatch, drawPositions, phraseWords } from '../views/WalletSetup.svelte';
import { jobsPending, rotateBoxes, stepNumber, stepState, type Overview } from '../views/YourNamesView.svelte';

describe('the recovery-phrase check', () => {
  const words = phraseWords('able  baker charlie delta echo fox golf hotel india juliet kilo lima');

  it('cuts at single blanks and drops empty pieces', () => {
    expect(words).toHaveLength(12);
    expect(words[1]).toBe('baker');
  });

  it('draws three distinct positions in ascending order, whatever the random source repeats', () => {
    const sequence = [0.9, 0.1, 0.9, 0.1, 0.5];
    let i = 0;
    expect(drawPositions(12, () => sequence[i++ % sequence.length])).toEqual([1, 6, 10]);
    for (let n = 0; n < 200; n++) {
      const p = drawPositions(12);
      expect(new Set(p).size).toBe(3);
      expect([...p].sort((a, b) => a - b)).toEqual(p);
      expect(p.every((x) => Number.isInteger(x) && x >= 0 && x < 12)).toBe(true);
    }
  });

  it('stops at as many positions as a short phrase has words', () => {
    expect(drawPositions(1, () => 0)).toEqual([0]);
    expect(drawPositions(2).length).toBe(2);
    expect(drawPositions(0)).toEqual([]);
  });

  it.each([
    [['baker', 'fox', 'lima'], true],
    [['  BAKER ', 'Fox', 'lima  '], true],
    [['baker', 'fox', 'lim'], false],
    [['baker', 'fox', ''], false],
    [['fox', 'baker', 'lima'], false],
  ])('answers %j match: %s', (answers, ok) => {
    expect(answersMatch(words, [1, 5, 11], answers)).toBe(ok);
  });

  it('needs three positions: a two-word phrase can never be confirmed', () => {
    expect(answersMatch(['a', 'b'], [0, 1], ['a', 'b', ''])).toBe(false);
  });

  it('compares with the word as the phrase gives it', () => {
    expect(answersMatch(['Able', 'b', 'c'], [0, 1, 2], ['able', 'b', 'c'])).toBe(false);
  });
});

describe('Your names', () => {
  const overview = (over: Partial<Overview>): Overview => ({ has_seed: true, names: [], registrations: [], rotations: [], profile_jobs: [], ...over });
  const reg = (stage: 'reserving' | 'registering' | 'done' | 'failed') => ({ name: 'a', publish: { signing_key: true, encryption_key: true }, stage });

  it.each([
    [null, false],
    [overview({}), false],
    [overview({ registrations: [reg('reserving')] }), true],
    [overview({ registrations: [reg('registering')] }), true],
    [overview({ registrations: [reg('done'), reg('failed')] }), false],
    [overview({ rotations: [{ name: 'a', stage: 'pending' }] }), true],
    [overview({ rotations: [{ name: 'a', stage: 'done' }], profile_jobs: [{ name: 'a', stage: 'failed' }] }), false],
    [overview({ profile_jobs: [{ name: 'a', stage: 'pending' }] }), true],
  ])('jobs pending for %j: %s', (o, pending) => {
    expect(jobsPending(o)).toBe(pending);
  });

  it.each([
    ['reserving', ['active', 'pending', 'pending']],
    ['registering', ['done', 'active', 'pending']],
    ['done', ['done', 'done', 'done']],
  ])('the steps at stage %s', (stage, states) => {
    const n = stepNumber(stage);
    expect([0, 1, 2].map((i) => stepState(i, n))).toEqual(states);
  });

  it.each([
    [{ signing_key: 'k', encryption_key: 'e' }, { signing: true, encryption: true }],
    [{ signing_key: 'k', encryption_key: null }, { signing: true, encryption: false }],
    [{ signing_key: null, encryption_key: 'e' }, { signing: false, encryption: true }],
    [{ signing_key: null, encryption_key: null }, { signing: true, encryption: true }],
  ])('the replacement boxes for %j', (keys, boxes) => {
    expect(rotateBoxes(keys)).toEqual(boxes);
  });
});

describe('the activity feed', () => {
  const ev = (kind: string, mine = false, extra: Partial<FeedEvent> = {}): FeedEvent => ({ kind, detail: kind, mine, ...extra });
  const feed: Feed = {
    events: [ev('name_registered'), ev('paid_message', true), ev('wallet', true), ev('paid_message'), ev('job', true)],
    total_names: 1,
    truncated: false,
  };

  it.each([
    ['all', false, ['name_registered', 'paid_message', 'wallet', 'paid_message', 'job']],
    ['all', true, ['paid_message', 'wallet', 'job']],
    ['paid_message', false, ['paid_message', 'paid_message']],
    ['paid_message', true, ['paid_message']],
    ['name_changed', false, []],
  ])('filter %s, only mine %s', (filter, mine, kinds) => {
    expect(filterEvents(feed, filter, mine).map((e) => e.kind)).toEqual(kinds);
  });

  it('keeps the mine flag of each event, in feed order', () => {
    expect(filterEvents(feed, 'paid_message', false).map((e) => e.mine)).toEqual([true, false]);
    expect(filterEvents(null, 'all', false)).toEqual([]);
  });

  it.each([
    [-1500, '\u22120.000015 BTC'],
    [0, null],
    [250000, '+0.0025 BTC'],
    [-2000000, '\u22120.02 BTC'],
  ])('%d sats reads %s', (sats, text) => {
    expect(formatAmount(sats)).toBe(text);
  });

  it('gives each kind its icon and an unknown kind none', () => {
    expect(['name_registered', 'name_changed', 'paid_message', 'wallet', 'job', 'other'].map(iconOf)).toEqual(['id', 'key', 'at', 'coins', 'sign', null]);
  });

  it.each([
    [false, null, '1,234 names registered · 250 events shown'],
    [true, null, '1,234 names registered · 250 events shown · the oldest registrations are left out'],
    [true, '3 days ago', '1,234 names registered · 250 events shown · the oldest registrations are left out · watching for changes since 3 days ago'],
    [false, '3 days ago', '1,234 names registered · 250 events shown · watching for changes since 3 days ago'],
  ])('the summary, truncated %s, watching since %s', (truncated, since, text) => {
    expect(summaryLine(1234, 250, truncated, since)).toBe(text);
  });

  it('keys rows by kind, ids and position', () => {
    expect(rowKey(ev('wallet', false, { txid: 'ab', seq_id: null, hash: 'cd' }), 3)).toBe('walletabcd3');
  });
});
