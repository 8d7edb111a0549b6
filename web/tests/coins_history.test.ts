// The Coins view's history rows: their texts, and which rows a new overview keeps.
import { describe, expect, it } from 'vitest';
import { historyRows, type HistoryEntry } from '../views/coinsHistory';

const TXID = 'ab'.repeat(32);
const entry = (over: Partial<HistoryEntry> = {}): HistoryEntry => ({ txid: TXID, kind: 'received', net_sats: 29_000_000, confirmations: 3, ...over });
const texts = (e: HistoryEntry) => {
  const [row] = historyRows([e]);
  return [row.label, row.line, row.amount, row.tone];
};

describe('history rows', () => {
  it.each([
    ['a gain', entry(), ['Received', `${TXID.slice(0, 16)}… · 3 blocks deep`, '+0.29 BTC', 'gain']],
    ['a payment', entry({ kind: 'sent', net_sats: -29_001_000 }), ['Sent', `${TXID.slice(0, 16)}… · 3 blocks deep`, '-0.29001 BTC', 'loss']],
    ['nothing either way', entry({ kind: 'name', net_sats: 0 }), ['BitName', `${TXID.slice(0, 16)}… · 3 blocks deep`, '0.00 BTC', '']],
    ['a deposit in no block', entry({ kind: 'deposit', confirmations: null }), ['Deposit from Bitcoin', `${TXID.slice(0, 16)}… · waiting for a block`, '+0.29 BTC', 'gain']],
    ['a withdrawal in the latest block', entry({ kind: 'withdrawal', net_sats: -1, confirmations: 0 }), ['Withdrawal to Bitcoin', `${TXID.slice(0, 16)}… · in the latest block`, '-0.00000001 BTC', 'loss']],
    ['one block deep', entry({ confirmations: 1 }), ['Received', `${TXID.slice(0, 16)}… · 1 block deep`, '+0.29 BTC', 'gain']],
    ['a kind of its own', entry({ kind: 'toString' }), ['toString', `${TXID.slice(0, 16)}… · 3 blocks deep`, '+0.29 BTC', 'gain']],
  ])('%s', (_, e, expected) => expect(texts(e)).toEqual(expected));

  it('keeps the order and the full txid', () => {
    const history = ['03', '01', '02'].map((t) => entry({ txid: t.repeat(32) }));
    expect(historyRows(history).map((r) => r.txid)).toEqual(history.map((e) => e.txid));
  });

  it('hands back the rows of unchanged entries and writes new ones for changed entries', () => {
    const a = entry({ txid: 'aa'.repeat(32) });
    const b = entry({ txid: 'bb'.repeat(32), confirmations: null });
    const c = entry({ txid: 'cc'.repeat(32), kind: 'sent', net_sats: -5 });
    const first = historyRows([a, b, c]);
    // A block later b is in it, c moved up front and d is new.
    const d = entry({ txid: 'dd'.repeat(32) });
    const next = historyRows([{ ...c }, { ...a }, { ...b, confirmations: 0 }, d], first);
    expect(next[0]).toBe(first[2]);
    expect(next[1]).toBe(first[0]);
    expect(next[2]).not.toBe(first[1]);
    expect(next[2].line).toBe(`${'bb'.repeat(8)}… · in the latest block`);
    expect(next[3].txid).toBe(d.txid);
    for (const [changed, field] of [[{ kind: 'name' }, 'label'], [{ net_sats: 7 }, 'amount']] as const) {
      const [row] = historyRows([{ ...a, ...changed }], first);
      expect(row).not.toBe(first[0]);
      expect(row[field]).not.toBe(first[0][field]);
    }
  });

  it('never stands one row object twice in the list, even for a repeated txid', () => {
    const first = historyRows([entry()]);
    const next = historyRows([entry(), entry()], first);
    expect(next[0]).toBe(first[0]);
    expect(next[1]).not.toBe(next[0]);
    expect(next[1]).toEqual(next[0]);
  });
});
