// What the Chat, Contacts and Channels views say, decided from the backend's records.
import { describe, expect, it } from 'vitest';
import { declaration, kindText, splitNames } from '../views/channelsLogic';
import {
  MAX_BLOCKS,
  PAGE_MESSAGES,
  deviceStatus,
  exportFileName,
  newerSpan,
  newestSpan,
  olderSpan,
  previewOf,
  reachText,
  threadBlocks,
  type ChatMessage,
  type ThreadSpan,
} from '../views/chatLogic';
import { changedCount, changedSentence, notFoundSentence, statusTag, type Contact } from '../views/contactsLogic';

describe('chat', () => {
  it.each([
    ['before the first overview', null, false, { tone: 'idle', text: 'starting…' }],
    ['listening', { endpoint_id: 'ep1', error: null, conversations: [] }, false, { tone: 'ok', text: 'peer-to-peer ready' }],
    ['collecting', { endpoint_id: 'ep1', error: null, conversations: [] }, true, { tone: 'ok', text: 'checking for mail…' }],
    ['failed to listen', { endpoint_id: null, error: 'no port', conversations: [] }, false, { tone: 'bad', text: 'not connected' }],
    ['an endpoint wins over an error', { endpoint_id: 'ep1', error: 'stale', conversations: [] }, false, { tone: 'ok', text: 'peer-to-peer ready' }],
    ['neither yet', { endpoint_id: null, error: null, conversations: [] }, false, { tone: 'idle', text: 'starting…' }],
  ] as const)('device status %s', (_, overview, collecting, expected) => {
    expect(deviceStatus(overview, collecting)).toEqual(expected);
  });

  it.each([
    [3, [], [], false, '3 devices'],
    [2, ['h1', 'h2'], [], false, '2 devices'],
    [1, [], [], false, 'reachable'],
    [1, ['h1', 'h2'], ['h2'], false, 'reachable'],
    [0, ['theirs'], [], false, 'not listening — mail waits at their hub'],
    [0, ['theirs', 'mine'], ['mine'], false, 'not listening — mail waits at their hub'],
    [0, ['mine'], ['mine'], false, 'not listening — mail waits at your hub'],
    [0, [], [], false, 'no chat endpoint published'],
    [0, ['mine'], ['mine'], true, 'profile not read'],
  ] as const)('reach of %i endpoints, hubs %j, own hubs %j, unreadable %s', (endpoints, hubs, own, unreadable, expected) => {
    expect(reachText(endpoints, hubs, own, unreadable)).toBe(expected);
  });

  it.each([
    [{ last_text: 'hi', last_from_me: true }, 'You: hi'],
    [{ last_text: 'hi', last_from_me: false }, 'hi'],
    [{ last_text: null, last_from_me: true }, 'You: '],
    [{ last_text: null, last_from_me: false }, ''],
  ])('preview %j', (c, expected) => {
    expect(previewOf(c)).toBe(expected);
  });

  it.each([
    ['bob', 'bob.txt'],
    ['../../etc/passwd', '.._.._etc_passwd.txt'],
    ['a\\b/c', 'a_b_c.txt'],
    ['名前', '名前.txt'],
  ])('export file name of %s', (peer, expected) => {
    expect(exportFileName(peer)).toBe(expected);
    expect(exportFileName(peer)).not.toMatch(/[/\\]/);
  });
});

describe('chat thread', () => {
  const thread = (n: number): ChatMessage[] =>
    Array.from({ length: n }, (_, i) => ({
      id: `m${i}`,
      from_me: i % 2 === 1,
      text: `Message ${i + 1}`,
      at_ms: i * 60_000,
      trust: 'verified' as const,
      note: null,
      file: null,
      sealed: true,
    }));
  const drawn = (messages: ChatMessage[], span: ThreadSpan) => threadBlocks(messages, span).flatMap((b) => b.messages.map((m) => m.id));
  const ids = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `m${from + i}`);

  it.each([
    [0, { first: 0, last: 0 }, []],
    [1, { first: 0, last: 0 }, ids(0, 1)],
    [50, { first: 0, last: 0 }, ids(0, 50)],
    [51, { first: 0, last: 1 }, ids(0, 51)],
    [100, { first: 1, last: 1 }, ids(50, 100)],
    [10_000, { first: 199, last: 199 }, ids(9950, 10_000)],
    [10_017, { first: 199, last: 200 }, ids(9950, 10_017)],
  ])('a thread of %i opens on its newest messages in whole blocks', (n, span, expected) => {
    const messages = thread(n);
    expect(newestSpan(n)).toEqual(span);
    expect(drawn(messages, newestSpan(n))).toEqual(expected);
  });

  it('scrolling up draws every message once in order, never more than the cap, and back down returns to the newest', () => {
    const n = 1_234;
    const messages = thread(n);
    let span = newestSpan(n);
    const seen = new Set(drawn(messages, span));
    for (let steps = 0; ; steps++) {
      const older = olderSpan(span);
      if (!older) break;
      expect(older.first).toBe(span.first - 1);
      // The block the reader was looking at is still drawn.
      expect(older.last).toBeGreaterThanOrEqual(span.first);
      span = older;
      const now = drawn(messages, span);
      expect(now.length).toBeLessThanOrEqual(MAX_BLOCKS * PAGE_MESSAGES);
      // Consecutive and in the thread's order.
      expect(now).toEqual(ids(span.first * PAGE_MESSAGES, span.first * PAGE_MESSAGES + now.length));
      now.forEach((id) => seen.add(id));
      expect(steps).toBeLessThan(n);
    }
    expect(span.first).toBe(0);
    expect(seen.size).toBe(n);
    expect(drawn(messages, span)[0]).toBe('m0');
    for (;;) {
      const newer = newerSpan(span, n);
      if (!newer) break;
      expect(newer.first).toBeLessThanOrEqual(span.last);
      span = newer;
      expect(drawn(messages, span).length).toBeLessThanOrEqual(MAX_BLOCKS * PAGE_MESSAGES);
    }
    expect(drawn(messages, span).at(-1)).toBe(`m${n - 1}`);
    expect(olderSpan({ first: 0, last: 3 })).toBeNull();
  });

  it('hands back the blocks already drawn, and new ones where the messages changed', () => {
    const messages = thread(220);
    const before = threadBlocks(messages, { first: 2, last: 4 });
    const after = threadBlocks(messages, { first: 1, last: 4 }, before);
    expect(after.map((b) => b.start)).toEqual([50, 100, 150, 200]);
    expect(after.slice(1)).toEqual(before);
    after.slice(1).forEach((b, i) => expect(b).toBe(before[i]));
    // One more message: the newest block is a new one, the full ones are kept.
    const grown = [...messages, ...thread(221).slice(220)];
    const next = threadBlocks(grown, { first: 1, last: 4 }, after);
    expect(next[3]).not.toBe(after[3]);
    expect(next[3].messages.map((m) => m.id)).toEqual(ids(200, 221));
    next.slice(0, 3).forEach((b, i) => expect(b).toBe(after[i]));
    // A new answer brings new records: nothing of the old ones is kept.
    const reloaded = threadBlocks(thread(221), { first: 1, last: 4 }, next);
    reloaded.forEach((b, i) => expect(b).not.toBe(next[i]));
    expect(reloaded).toEqual(next);
  });
});

describe('contacts', () => {
  it.each([
    [null, 'muted', "Can't check right now"],
    [{ status: 'unchanged' }, 'ok', 'Keys unchanged'],
    [{ status: 'keys_changed', signing_changed: true }, 'warn', 'Keys changed'],
    [{ status: 'gone' }, 'bad', 'No longer registered'],
  ] as const)('tag of %j', (status, tone, text) => {
    expect(statusTag(status)).toEqual({ tone, text });
  });

  const contact = (name: string, status: Contact['status']): Contact => ({
    name,
    note: '',
    signing_key: 's',
    encryption_key: 'e',
    current_signing_key: 's',
    current_encryption_key: 'e',
    status,
  });

  it('counts only changed keys and words the count', () => {
    const list = [
      contact('a', { status: 'keys_changed', encryption_changed: true }),
      contact('b', { status: 'unchanged' }),
      contact('c', null),
      contact('d', { status: 'gone' }),
    ];
    expect(changedCount(list)).toBe(1);
    expect(changedCount([...list, contact('e', { status: 'keys_changed' })])).toBe(2);
    expect(changedSentence(1)).toBe('1 contact changed keys.');
    expect(changedSentence(2)).toBe('2 contacts changed keys.');
  });

  it('names the typed name, trimmed, between typographic quotes', () => {
    expect(notFoundSentence('  nobody ')).toBe('No BitName “nobody” is registered.');
  });
});

describe('channels', () => {
  it.each([
    ['bob, carol', ['bob', 'carol']],
    ['bob carol', ['bob', 'carol']],
    [' bob ,, \n carol,', ['bob', 'carol']],
    ['', []],
    [' , ', []],
  ])('names in %j', (text, expected) => {
    expect(splitNames(text)).toEqual(expected);
  });

  it.each([
    [{ kind: 'community', authors: ['x'], members: ['y'] }, 'anyone with a BitName may post'],
    [{ kind: 'group', authors: [], members: ['alice', 'bob'] }, '2 members, encrypted'],
    [{ kind: 'group', authors: [] }, '0 members, encrypted'],
    [{ kind: 'broadcast', authors: [] }, 'by invitation'],
    [{ kind: 'broadcast', authors: ['bob', 'carol'] }, 'by invitation · 3 authors'],
  ] as const)('kind text of %j', (channel, expected) => {
    expect(kindText({ ...channel, authors: [...channel.authors] })).toBe(expected);
  });

  it.each([
    ['broadcast', { kind: 'broadcast', authors: ['bob', 'carol'], members: [], hubs: [], title: 'News', description: null }],
    ['group', { kind: 'group', authors: [], members: ['dave'], hubs: [], title: 'News', description: null }],
    ['community', { kind: 'community', authors: [], members: [], hubs: [], title: 'News', description: null }],
  ] as const)('declares a %s with only its own list', (kind, expected) => {
    const sent = declaration(kind, { title: '  News ', authors: 'bob carol', members: 'dave' });
    expect(sent).toEqual(expected);
    expect(Object.keys(sent)).toEqual(['kind', 'authors', 'members', 'hubs', 'title', 'description']);
  });

  it('sends a blank title as null', () => {
    expect(declaration('community', { title: ' \t ', authors: '', members: '' }).title).toBeNull();
  });
});
