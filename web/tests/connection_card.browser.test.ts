// What "Test connection" shows for each kind of answer, drawn on a real document in Chromium.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import ConnectionCard from '../views/ConnectionCard.svelte';
import '../styles.css';

const base = {
  endpoint: 'http://127.0.0.1:6002/',
  checked_at_ms: 1,
  reachable: true,
  error: null,
  block_count: 12345 as number | null,
  has_seed: true,
  balance: { ok: { total_sats: 150_000_000, available_sats: 150_000_000 } } as unknown,
  peers: { ok: [] } as unknown,
};
const failure = (message: string) => ({ kind: 'rpc', message });

let mounted: Record<string, unknown> | null = null;
afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
  document.body.replaceChildren();
});

function draw(status: typeof base | Record<string, unknown>): HTMLElement {
  const target = document.createElement('div');
  document.body.append(target);
  mounted = mount(ConnectionCard, { target, props: { status: status as never } });
  flushSync();
  return target.querySelector('[data-testid="connection-card"]') as HTMLElement;
}

const lines = (el: HTMLElement) => el.innerText.split('\n').map((l) => l.replace(/\s+/g, ' ').trim()).filter(Boolean);

describe('ConnectionCard', () => {
  it.each([
    ['a full answer', base, 'ok', ['Connected to http://127.0.0.1:6002/. 12,345 blocks. Wallet balance 1.50 BTC.']],
    ['no count and no balance', { ...base, block_count: null, balance: null }, 'ok', ['Connected to http://127.0.0.1:6002/.']],
    [
      'an error in the status',
      { ...base, error: failure('block count broke'), block_count: null },
      'warn',
      ['Connected to http://127.0.0.1:6002/. Wallet balance 1.50 BTC.', 'block count broke'],
    ],
    [
      'a wallet that failed to answer',
      { ...base, balance: { err: failure('no wallet loaded') } },
      'warn',
      ['Connected to http://127.0.0.1:6002/. 12,345 blocks.', 'Wallet: no wallet loaded'],
    ],
    [
      'no answer at all',
      { ...base, reachable: false, error: failure('cannot reach the BitNames node'), block_count: null, balance: null },
      'bad',
      ['Could not connect. cannot reach the BitNames node'],
    ],
    ['no answer and no reason', { ...base, reachable: false, error: null, balance: null }, 'bad', ['Could not connect.']],
  ])('%s', (_, status, tone, expected) => {
    const card = draw(status);
    expect(card.getAttribute('role')).toBe('status');
    expect([...card.classList].filter((c) => ['ok', 'warn', 'bad'].includes(c))).toEqual([tone]);
    expect(lines(card)).toEqual(expected);
  });

  it('writes what the node said as text, never as markup', () => {
    const card = draw({ ...base, endpoint: '<img src=x onerror=alert(1)>', error: failure('<b>bold</b>') });
    expect(card.querySelector('img, b')).toBeNull();
    expect(card.innerText).toContain('<b>bold</b>');
  });
});
