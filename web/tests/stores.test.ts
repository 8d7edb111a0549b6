// The shell's stores: the router's hand-overs, the card history, and the texts of the status
// line and of the refresh note.
import { describe, expect, it } from 'vitest';
import { VumoError } from '../lib/api';
import { type NodeStatusReply, nameCard, nodePill, refreshNote, router, summaryOf } from '../lib/stores.svelte';

const status = (part: Partial<NodeStatusReply>): NodeStatusReply => ({
  endpoint: 'http://127.0.0.1:6002', checked_at_ms: 1, reachable: true, error: null, block_count: 1234,
  has_seed: true, balance: null, peers: null, ...part,
});

describe('router', () => {
  it('starts on Messaging; payMailTo sets both targets and takePaymail clears only its own', () => {
    expect(router.view).toBe('notepad');
    router.payMailTo('bob');
    expect([router.view, router.pendingLookup, router.pendingPaymail]).toEqual(['lookup', 'bob', 'bob']);
    expect(router.takePaymail()).toBe('bob');
    expect(router.pendingPaymail).toBeNull();
    expect(router.takeLookup()).toBe('bob');
    expect(router.takeLookup()).toBeNull();
  });

  it.each([
    ['writeTo', 'notepad', 'takeRecipient'],
    ['chatWith', 'chat', 'takeChat'],
    ['lookUp', 'lookup', 'takeLookup'],
  ] as const)('%s opens %s and %s hands the name over once', (go, view, take) => {
    router.go('settings');
    router[go]('carol');
    expect(router.view).toBe(view);
    expect(router[take]()).toBe('carol');
    expect(router[take]()).toBeNull();
  });
});

describe('nameCard', () => {
  it('trims, keeps a history for Back, ignores the open name and blanks, forgets on close', () => {
    nameCard.open('   ');
    expect(nameCard.name).toBeNull();
    nameCard.open('  alice ');
    expect([nameCard.name, nameCard.canGoBack]).toEqual(['alice', false]);
    nameCard.open('alice');
    expect(nameCard.history).toEqual([]);
    nameCard.open('bob');
    expect([nameCard.name, nameCard.canGoBack]).toEqual(['bob', true]);
    expect(nameCard.back()).toBe(true);
    expect([nameCard.name, nameCard.canGoBack]).toEqual(['alice', false]);
    expect(nameCard.back()).toBe(false);
    expect(nameCard.name).toBe('alice');
    nameCard.open('bob');
    nameCard.close();
    expect([nameCard.name, nameCard.history, nameCard.canGoBack]).toEqual([null, [], false]);
  });
});

describe('status line texts', () => {
  const config = new VumoError({ kind: 'config', message: 'bad address' });
  it.each([
    ['before the first reply', null, null, false, 'idle', 'Connecting…'],
    ['online', status({}), null, true, 'ok', 'Online · 1,234 blocks'],
    ['answering with errors', status({ block_count: null }), null, true, 'warn', 'Node answering with errors'],
    ['not reachable', status({ reachable: false, block_count: null }), null, false, 'bad', 'Node offline'],
    ['the request failed', null, config, false, 'bad', 'Node offline'],
  ] as const)('%s', (_what, s, e, online, tone, text) => {
    expect(nodePill(s, e, online)).toEqual({ tone, text });
  });

  const boom = new VumoError({ kind: 'unreachable', message: 'node is down' });
  it.each([
    [null, null, null],
    [null, { registered: 1, changes: 0 }, '1 new name'],
    [null, { registered: 2, changes: 3 }, '2 new names · 3 changes'],
    [null, { registered: 0, changes: 1 }, '1 change'],
    [null, { registered: 0, changes: 0 }, 'nothing new'],
    [boom, { registered: 2, changes: 0 }, "Vumo can't reach your BitNames node."],
  ])('summary with error %o and reading %o is %s', (error, last, text) => {
    expect(summaryOf(error, last)).toBe(text);
  });

  it('the refresh note adds the time of the reading', () => {
    const when = (at: number) => `at ${at}`;
    expect(refreshNote(null, '1 new name', 5, when)).toBe('1 new name · at 5');
    expect(refreshNote(null, '1 new name', 0, when)).toBe('1 new name');
    expect(refreshNote(null, null, 5, when)).toBeNull();
    expect(refreshNote(boom, 'node is down', 5, when)).toBe("Vumo can't reach your BitNames node.");
  });
});
