// The Coins view's history list on a real document in Chromium: the rows in their blocks, their
// texts kept as text, and what a later overview keeps, moves and drops.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { BLOCK_ROWS, historyRows, showHistory, type HistoryEntry, type HistoryRow } from '../views/coinsHistory';

const entry = (n: number, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  txid: n.toString(16).padStart(64, '0'),
  kind: 'received',
  net_sats: 1_000 + n,
  confirmations: 3,
  ...over,
});
const entries = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => entry(from + i));

let list: HTMLElement;
beforeEach(() => {
  list = document.createElement('div');
  list.setAttribute('role', 'list');
  document.body.append(list);
});
afterEach(() => list.remove());

const txids = () => [...list.querySelectorAll('li')].map((li) => li.querySelector('[title]')!.getAttribute('title'));
const blockSizes = () => [...list.children].map((block) => block.children.length);

describe('the history list', () => {
  it('writes each row in its order, in blocks, its texts as text', () => {
    const history = [entry(0, { kind: '<img src=x onerror=alert(1)>', net_sats: -5, confirmations: null }), ...entries(1, 250)];
    const rows = historyRows(history);
    const shown = showHistory(list, rows, new Map());

    expect(blockSizes()).toEqual([BLOCK_ROWS, BLOCK_ROWS, 50]);
    expect([...list.children].every((b) => b.tagName === 'UL' && b.getAttribute('role') === 'none')).toBe(true);
    expect(txids()).toEqual(history.map((e) => e.txid));
    expect(shown.size).toBe(250);

    const first = list.querySelector('li')!;
    expect(first.getAttribute('role')).toBe('listitem');
    expect(first.querySelector('.kind')!.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(first.querySelector('img')).toBeNull();
    expect(first.querySelector('[title]')!.textContent).toBe(`${'0'.repeat(16)}… · waiting for a block`);
    expect(first.querySelector('.amount')!.className).toBe('amount loss');
    expect(first.querySelector('.amount')!.textContent).toBe(rows[0].amount);
    expect(list.querySelectorAll('li')[1].querySelector('.amount')!.className).toBe('amount gain');
  });

  it('keeps the elements of unchanged rows when a new overview comes, and drops the rest', () => {
    let rows = historyRows(entries(0, 250));
    let shown = showHistory(list, rows, new Map());
    const before = new Map(rows.map((row) => [row.txid, shown.get(row)!.element]));

    // Three new entries up front push rows across the block edges; entry 5 went one block deeper;
    // entry 7 is gone.
    const next = [...entries(1_000, 1_003), ...entries(0, 250).filter((e) => e.txid !== entry(7).txid)].map((e) =>
      e.txid === entry(5).txid ? { ...e, confirmations: 4 } : e,
    );
    rows = historyRows(next, rows);
    shown = showHistory(list, rows, shown);

    expect(txids()).toEqual(next.map((e) => e.txid));
    expect(blockSizes()).toEqual([BLOCK_ROWS, BLOCK_ROWS, 52]);
    const elements = [...list.querySelectorAll('li')];
    rows.forEach((row, i) => expect(shown.get(row)!.element).toBe(elements[i]));
    for (const [i, e] of next.entries()) {
      const kept = before.get(e.txid);
      if (kept === undefined || e.txid === entry(5).txid) expect(elements[i]).not.toBe(kept);
      else expect(elements[i]).toBe(kept);
    }
    expect(elements[8].querySelector('[title]')!.textContent).toContain('4 blocks deep');
    expect(before.get(entry(7).txid)!.isConnected).toBe(false);

    // A shorter history takes its blocks away; an empty one leaves none.
    rows = historyRows(next.slice(0, 30), rows);
    shown = showHistory(list, rows, shown);
    expect(blockSizes()).toEqual([30]);
    expect(txids()).toEqual(next.slice(0, 30).map((e) => e.txid));
    shown = showHistory(list, historyRows([], rows), shown);
    expect(list.children.length).toBe(0);
    expect(shown.size).toBe(0);
  });

  it('puts reordered rows in their new places', () => {
    let rows: HistoryRow[] = historyRows(entries(0, 120));
    let shown = showHistory(list, rows, new Map());
    const reversed = entries(0, 120).reverse();
    rows = historyRows(reversed, rows);
    shown = showHistory(list, rows, shown);
    expect(txids()).toEqual(reversed.map((e) => e.txid));
    expect(blockSizes()).toEqual([BLOCK_ROWS, 20]);
    expect(new Set([...shown.values()].map((p) => p.element)).size).toBe(120);
  });
});
