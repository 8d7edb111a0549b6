// The Coins view's history rows, written out once per overview: a row holds only finished texts,
// so drawing a long history does no formatting and watches nothing.
import { formatBtc } from '../lib/format';

export interface HistoryEntry {
  txid: string;
  kind: string;
  net_sats: number;
  confirmations: number | null;
}

export interface HistoryRow {
  txid: string;
  label: string;
  // "{first 16 characters of the txid}… · {depth}"
  line: string;
  amount: string;
  tone: 'gain' | 'loss' | '';
  // What the row was written from, to tell whether the next overview changed it.
  kind: string;
  net_sats: number;
  confirmations: number | null;
}

const KIND_LABELS: Record<string, string> = {
  deposit: 'Deposit from Bitcoin',
  withdrawal: 'Withdrawal to Bitcoin',
  received: 'Received',
  sent: 'Sent',
  name: 'BitName',
};

export function depth(confirmations: number | null | undefined): string {
  if (confirmations === null || confirmations === undefined) return 'waiting for a block';
  if (confirmations === 0) return 'in the latest block';
  return `${confirmations} blocks deep`;
}

function rowOf(entry: HistoryEntry): HistoryRow {
  const net = entry.net_sats;
  return {
    txid: entry.txid,
    label: Object.hasOwn(KIND_LABELS, entry.kind) ? KIND_LABELS[entry.kind] : entry.kind,
    line: `${entry.txid.slice(0, 16)}… · ${depth(entry.confirmations)}`,
    amount: net > 0 ? `+${formatBtc(net)}` : formatBtc(net),
    tone: net > 0 ? 'gain' : net < 0 ? 'loss' : '',
    kind: entry.kind,
    net_sats: net,
    confirmations: entry.confirmations,
  };
}

// The rows of `history` in its order. A row of `previous` whose entry is unchanged is handed back
// as the same object, so the list keeps its element; each object stands in the list once.
export function historyRows(history: readonly HistoryEntry[], previous: readonly HistoryRow[] = []): HistoryRow[] {
  const kept = new Map<string, HistoryRow>();
  for (const row of previous) if (!kept.has(row.txid)) kept.set(row.txid, row);
  return history.map((entry) => {
    const row = kept.get(entry.txid);
    if (row === undefined || row.kind !== entry.kind || row.net_sats !== entry.net_sats || row.confirmations !== entry.confirmations)
      return rowOf(entry);
    kept.delete(entry.txid);
    return row;
  });
}
