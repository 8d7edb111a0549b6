// Counts with their nouns, the idle-lock choices, the wallet check's sentence and the name
// suggestions' matching.
import { describe, expect, it } from 'vitest';
import { counted } from '../lib/format';
import { matchingNames, typedPart } from '../lib/suggest';
import { idleChoices, IDLE_CHOICES } from '../views/settings';
import { wrongAnswers, wrongWordsText } from '../views/WalletSetup.svelte';

describe('a count and its noun', () => {
  it.each([
    [0, 'block', undefined, '0 blocks'],
    [1, 'block', undefined, '1 block'],
    [2, 'conversation', undefined, '2 conversations'],
    [1, 'conversation', undefined, '1 conversation'],
    [12345, 'block', undefined, '12,345 blocks'],
    [1, 'entry', 'entries', '1 entry'],
    [3, 'entry', 'entries', '3 entries'],
  ])('%d %s', (n, one, many, text) => expect(counted(n, one, many)).toBe(text));
});

describe('"Lock after" holds the stored time', () => {
  it.each([
    [0, 'Never — only when I ask'],
    [15, '15 minutes'],
    [30, '30 minutes'],
    [1, '1 minute'],
    [120, '2 hours'],
    [1440, '24 hours'],
  ])('%d minutes reads %j, in order among the choices', (stored, text) => {
    const choices = idleChoices(stored);
    expect(choices.find((c) => c.value === stored)?.text).toBe(text);
    expect(choices.map((c) => c.value)).toEqual([...choices.map((c) => c.value)].sort((a, b) => a - b));
    expect(choices.length).toBe(IDLE_CHOICES.length + (IDLE_CHOICES.some((c) => c.value === stored) ? 0 : 1));
  });
});

describe('the wallet check names the wrong words', () => {
  const words = ['apple', 'bread', 'cider', 'dough', 'egg'];
  it.each([
    [['apple', 'cider', ''], []],
    [['apple', 'cider', 'egg'], []],
    [['apple', 'bread', 'egg'], [2]],
    [[' APPLE ', 'x', 'y'], [2, 4]],
    [['a', 'b', 'c'], [0, 2, 4]],
  ])('answers %j', (answers, wrong) => expect(wrongAnswers(words, [0, 2, 4], answers)).toEqual(wrong));
  it.each([
    [[2], "Word #3 doesn't match your recovery phrase. Check what you wrote down."],
    [[2, 4], "Words #3 and #5 don't match your recovery phrase. Check what you wrote down."],
    [[0, 2, 4], "Words #1, #3 and #5 don't match your recovery phrase. Check what you wrote down."],
  ])('%j', (wrong, text) => expect(wrongWordsText(wrong)).toBe(text));
});

describe('name suggestions', () => {
  const names = ['alice', 'bob', 'bobby', 'carol', 'malice'];
  it.each([
    ['', []],
    ['b', ['bob', 'bobby']],
    ['BO', ['bob', 'bobby']],
    ['bob', []],
    ['lic', ['alice', 'malice']],
    ['ali', ['alice', 'malice']],
    ['zz', []],
  ])('%j offers %j', (typed, offered) => expect(matchingNames(names, typed)).toEqual(offered));
  it('offers no more than the limit', () => expect(matchingNames(names, 'a', 2)).toEqual(['alice', 'carol']));
  it.each([
    ['ali', false, { head: '', part: 'ali' }],
    ['alice, bo', true, { head: 'alice,', part: 'bo' }],
    ['alice,', true, { head: 'alice,', part: '' }],
    ['alice, bo', false, { head: '', part: 'alice, bo' }],
  ])('%j (several: %j)', (text, multiple, parts) => expect(typedPart(text, multiple)).toEqual(parts));
});
