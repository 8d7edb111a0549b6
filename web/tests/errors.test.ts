// The page's error object: what any thrown or rejected value becomes, and the hint under it.
import { describe, expect, it } from 'vitest';
import { VumoError, hintFor, isCommandErrorShape, toVumoError } from '../lib/api';
import { detailsOf, plainSentence } from '../lib/errors';

describe('toVumoError', () => {
  it.each([
    ['a dispatcher text', 'invalid args `name` for command `x`: bad', 'internal', 'invalid args `name` for command `x`: bad', {}],
    ['a command error', { kind: 'rpc', message: 'node said no', data: { code: -1 } }, 'rpc', 'node said no', { code: -1 }],
    ['a command error without data', { kind: 'not_found', message: 'gone' }, 'not_found', 'gone', {}],
    ['a command error with null data', { kind: 'not_found', message: 'gone', data: null }, 'not_found', 'gone', {}],
    ['a command error with list data', { kind: 'rpc', message: 'm', data: [1] }, 'rpc', 'm', {}],
    ['a kind without a text message', { kind: 'rpc', message: 5 }, 'internal', '{"kind":"rpc","message":5}', {}],
    ['a message without a kind', { message: 'only' }, 'internal', '{"message":"only"}', {}],
    ['a standard error', new TypeError('fetch failed'), 'internal', 'fetch failed', {}],
    ['a number', 42, 'internal', '42', {}],
    ['null', null, 'internal', 'null', {}],
    ['undefined', undefined, 'internal', 'undefined', {}],
    ['a list', ['a', 1], 'internal', '["a",1]', {}],
    ['an empty text', '', 'internal', '', {}],
  ])('%s', (_what, value, kind, message, data) => {
    const e = toVumoError(value);
    expect(e).toBeInstanceOf(VumoError);
    expect(e).toBeInstanceOf(Error);
    expect(e.name).toBe('VumoError');
    expect({ kind: e.kind, message: e.message, data: e.data }).toEqual({ kind, message, data });
  });

  it('an object that cannot be written as JSON still gives a message', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(toVumoError(cyclic).message).toBe('[object Object]');
    expect(toVumoError(10n).message).toBe('10');
  });

  it('returns a VumoError unchanged', () => {
    const e = new VumoError({ kind: 'blocked', message: 'no' });
    expect(toVumoError(e)).toBe(e);
  });

  it.each([
    [{ price_sats: 2500, name: 'bob' }, 2500],
    [{ price_sats: '2500' }, null],
    [{}, null],
    [undefined, null],
  ])('priceSats of data %j is %s', (data, price) => {
    expect(toVumoError({ kind: 'payment_required', message: 'pay', data }).priceSats).toBe(price);
  });

  it.each([
    ['unreachable', true],
    ['unauthorized', true],
    ['config', true],
    ['rpc', false],
    ['internal', false],
    ['unsupported', false],
  ])('isConnectivity of %s is %s', (kind, yes) => {
    expect(new VumoError({ kind, message: 'm' }).isConnectivity).toBe(yes);
  });

  it('recognises the command error shape', () => {
    expect(isCommandErrorShape({ kind: 'a', message: 'b' })).toBe(true);
    expect(isCommandErrorShape({ kind: 'a' })).toBe(false);
    expect(isCommandErrorShape(null)).toBe(false);
    expect(isCommandErrorShape('text')).toBe(false);
  });
});

describe('hintFor', () => {
  it.each([
    ['unreachable', 'Make sure your BitNames node is running, then check the address in Settings.'],
    ['unauthorized', 'Check the username and password (or token) in Settings.'],
    ['config', 'Fix the node address in Settings.'],
    ['unsupported', 'Your BitNames node is too old or too new for this feature.'],
    ['chat_undelivered', "They may be offline. The message wasn't sent; try again later."],
    ['wrong_passphrase', "Check the passphrase. If it's right, the file may have been altered or truncated."],
    ['wrong_password', "Check the password with whoever sent it. If it's right, the message has been altered."],
    ['payment_required', 'Send it as a paid message, or ask them to invite you.'],
    ['not_enough_funds', 'Add funds in Wallet, or send less.'],
    ['blocked', 'Unblock them in Contacts first.'],
    ['wallet_not_set_up', 'Set up your wallet under “Your names”: create a new one or restore it from your recovery phrase.'],
    ['not_found', null],
    ['internal', null],
    ['invalid_input', null],
    ['rpc', null],
    ['toString', null],
    ['__proto__', null],
  ])('%s', (kind, hint) => expect(hintFor(new VumoError({ kind, message: 'm' }))).toBe(hint));
});

describe('plainSentence', () => {
  const of = (kind: string, message: string) => new VumoError({ kind, message });
  it.each([
    ['a node failure', of('rpc', '`decrypt_msg` failed: failed to decrypt message (code -32000)'), "Your BitNames node couldn't do that.", true],
    ['a node out of reach', of('unreachable', 'cannot reach the BitNames node at http://127.0.0.1:1/ (refused)'), "Vumo can't reach your BitNames node.", true],
    ['a dispatcher text', of('internal', 'invalid args `feeSats` for command `wallet_quote`'), 'Something went wrong inside Vumo.', true],
    ['a kind the page does not know', of('brand_new', '{"code":1}'), 'Something went wrong inside Vumo.', true],
    ['a refusal of what was typed', of('invalid_input', 'that is not a BitNames address'), 'That is not a BitNames address.', false],
    ['a name in backticks', of('not_found', '`ten` is registered but nothing on-chain holds it right now'), '“ten” is registered but nothing on-chain holds it right now.', false],
    ['a sentence already', of('invalid_input', 'Enter an amount to send.'), 'Enter an amount to send.', false],
    ['an empty refusal', of('invalid_input', '  '), 'Something went wrong inside Vumo.', false],
    ['a setting to make first', of('config', 'Set a hosted resolver under Settings → Public profiles first, so the new key can be published.'),
      'Set a hosted resolver under Settings → Public profiles first, so the new key can be published.', false],
    ['a shortfall', of('not_enough_funds', 'you have 1994000 sats available, and that would spend 2000000 (the amount plus the fee)'),
      "Your wallet doesn't hold enough for that.", true],
  ])('%s', (_what, error, sentence, hasDetails) => {
    expect(plainSentence(error)).toBe(sentence);
    expect(detailsOf(error, plainSentence(error)) !== null).toBe(hasDetails);
  });

  it('writes its own sentence, never the backend text, for the kinds whose text comes from outside Vumo', () => {
    for (const kind of ['internal', 'file_io', 'unreachable', 'unauthorized', 'unsupported', 'rpc', 'protocol', 'bmm_failed', 'not_enough_funds']) {
      const s = plainSentence(of(kind, 'raw `x` text'));
      expect(s, kind).not.toContain('raw');
      expect(s, kind).toMatch(/^[A-Z].*\.$/);
    }
  });
});
