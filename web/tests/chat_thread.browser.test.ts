// A long conversation's thread on a real document in Chromium: what is drawn as the reader scrolls
// to its first message and back, and that what they were looking at stays where it was.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import ChatThread from '../views/ChatThread.svelte';
import { MAX_BLOCKS, PAGE_MESSAGES, type ChatMessage } from '../views/chatLogic';
import '../styles.css';

const COUNT = 1_000;
const messages: ChatMessage[] = Array.from({ length: COUNT }, (_, i) => ({
  id: `m${i}`,
  from_me: i % 2 === 1,
  text: `Message ${i + 1}\n${'a longer line '.repeat(i % 5)}`,
  at_ms: 1_790_000_000_000 + i * 60_000,
  trust: 'verified',
  note: null,
  file: null,
  sealed: true,
}));

let target: HTMLElement;
let mounted: Record<string, unknown> | null = null;
beforeEach(() => {
  target = document.createElement('div');
  target.style.cssText = 'display:flex;flex-direction:column;height:420px;width:600px';
  document.body.append(target);
});
afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
  target.remove();
});

const frames = async (n: number) => {
  for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r));
};
const numbers = (thread: HTMLElement) =>
  [...thread.querySelectorAll('[data-testid="bubble"] .text')].map((t) => Number(/^Message (\d+)/.exec(t.textContent ?? '')?.[1]));
// The bubble at the top edge of the view, and where it is on the screen.
function atTop(thread: HTMLElement): { bubble: Element; y: number } {
  const edge = thread.getBoundingClientRect().top;
  const bubble = [...thread.querySelectorAll('[data-testid="bubble"]')].find((b) => b.getBoundingClientRect().bottom > edge)!;
  return { bubble, y: bubble.getBoundingClientRect().top };
}

// Scrolls as a reader does, then expects the bubble at the top edge to stay where it was on the
// screen while the thread draws what comes next.
async function scrollKeeping(thread: HTMLElement, top: number): Promise<void> {
  thread.scrollTop = top;
  const before = atTop(thread);
  thread.dispatchEvent(new Event('scroll'));
  await new Promise((r) => setTimeout(r, 0));
  await frames(3);
  expect(before.bubble.isConnected).toBe(true);
  expect(Math.abs(before.bubble.getBoundingClientRect().top - before.y)).toBeLessThan(2);
}

describe('ChatThread', () => {
  it('opens on the newest messages at the bottom, draws older ones to the first and newer ones back, keeping the view', async () => {
    mounted = mount(ChatThread, { target, props: { messages, onreveal: () => {} } });
    flushSync();
    await frames(2);
    const thread = target.querySelector<HTMLElement>('[data-testid="thread"]')!;
    expect(numbers(thread)).toEqual(Array.from({ length: PAGE_MESSAGES }, (_, i) => COUNT - PAGE_MESSAGES + 1 + i));
    expect(thread.scrollHeight - thread.scrollTop - thread.clientHeight).toBeLessThan(2);

    let steps = 0;
    while (numbers(thread)[0] !== 1) {
      const oldest = numbers(thread)[0];
      await scrollKeeping(thread, 0);
      const drawn = numbers(thread);
      expect(drawn[0]).toBe(oldest - PAGE_MESSAGES);
      // In order without gaps, and never the whole thread at once.
      expect(drawn).toEqual(Array.from({ length: drawn.length }, (_, i) => drawn[0] + i));
      expect(drawn.length).toBeLessThanOrEqual(MAX_BLOCKS * PAGE_MESSAGES);
      expect(++steps).toBeLessThan(COUNT / PAGE_MESSAGES);
    }
    expect(steps).toBe(COUNT / PAGE_MESSAGES - 1);

    while (numbers(thread).at(-1) !== COUNT) {
      const newest = numbers(thread).at(-1)!;
      // Dropping blocks above does not move what the reader sees either.
      await scrollKeeping(thread, thread.scrollHeight);
      expect(Math.min(newest + PAGE_MESSAGES, COUNT)).toBe(numbers(thread).at(-1));
      expect(numbers(thread).length).toBeLessThanOrEqual(MAX_BLOCKS * PAGE_MESSAGES);
      expect(++steps).toBeLessThan((2 * COUNT) / PAGE_MESSAGES);
    }
  });

  it('shows every message, also two that share one id (a forged one beside the genuine)', () => {
    const shared = '1790000000000------BEGIN BITNA';
    const pair: ChatMessage[] = [
      { ...messages[0], id: shared, from_me: false, text: 'forged words', trust: 'unverified', reason: "it isn't signed, so there's no proof of who sent it" },
      { ...messages[0], id: shared, from_me: false, text: 'the genuine one', trust: 'verified' },
      { ...messages[1], id: shared, from_me: true, text: 'my answer' },
    ];
    mounted = mount(ChatThread, { target, props: { messages: pair, onreveal: () => {} } });
    flushSync();
    const thread = target.querySelector<HTMLElement>('[data-testid="thread"]')!;
    expect([...thread.querySelectorAll('[data-testid="bubble"] .text')].map((t) => t.textContent)).toEqual([
      'forged words',
      'the genuine one',
      'my answer',
    ]);
    expect(thread.querySelectorAll('[data-testid="bubble"].unverified')).toHaveLength(1);
  });

  it('a short thread sits at the bottom of the view; an empty one says so', () => {
    mounted = mount(ChatThread, { target, props: { messages: messages.slice(0, 2), onreveal: () => {} } });
    flushSync();
    const thread = target.querySelector<HTMLElement>('[data-testid="thread"]')!;
    const bubbles = thread.querySelectorAll('[data-testid="bubble"]');
    expect(bubbles).toHaveLength(2);
    expect(thread.getBoundingClientRect().bottom - bubbles[1].getBoundingClientRect().bottom).toBeLessThan(20);
    expect(bubbles[0].getBoundingClientRect().top - thread.getBoundingClientRect().top).toBeGreaterThan(200);
    unmount(mounted);
    mounted = mount(ChatThread, { target, props: { messages: [], onreveal: () => {} } });
    flushSync();
    expect(target.querySelector('[data-testid="thread"]')!.textContent).toContain('No messages yet.');
  });
});
