// The Coins view's history rows, written out once per overview: a row holds only finished texts,
// so drawing a long history does no formatting and watches nothing. The list's elements are made
// here by copying one finished row and setting its texts, which draws thousands of rows far
// sooner than a component per row.
import { placeInBlocks, textElement, type BlockRows, type Placed } from '../lib/blockList';
import { counted, formatBtc } from '../lib/format';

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
  return `${counted(confirmations, 'block')} deep`;
}

function rowOf(entry: HistoryEntry): HistoryRow {
  const net = entry.net_sats;
  const label = Object.hasOwn(KIND_LABELS, entry.kind) ? KIND_LABELS[entry.kind] : String(entry.kind);
  const txid = String(entry.txid);
  const line = `${txid.slice(0, 16)}… · ${depth(entry.confirmations)}`;
  const amount = net > 0 ? `+${formatBtc(net)}` : formatBtc(net);
  const tone = net > 0 ? 'gain' : net < 0 ? 'loss' : '';
  return {
    txid,
    label,
    line,
    amount,
    tone,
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

// Rows stand in blocks of this many, each block its own <ul>.
export const BLOCK_ROWS = 100;

// One row's element: <li role="listitem"><div.entry-left><span.kind>label</span><span.small.mono.faint
// title=txid>line</span></div><span.amount.{tone}>amount</span></li>, every text set as text. The
// blocks are no lists of their own to a screen reader: the rows are the items of the one list
// around them.
function historyRowsIn(doc: Document): BlockRows<HistoryRow, HistoryRow> {
  const li = doc.createElement('li');
  li.setAttribute('role', 'listitem');
  const left = li.appendChild(doc.createElement('div'));
  left.className = 'entry-left';
  left.appendChild(textElement(doc, 'span', 'kind'));
  left.appendChild(textElement(doc, 'span', 'small mono faint'));
  li.appendChild(textElement(doc, 'span', 'amount'));
  return {
    size: BLOCK_ROWS,
    // A row object stands for one unchanged entry (see historyRows), so it is its own key.
    key: (row) => row,
    make(row) {
      const copy = li.cloneNode(true) as Element;
      const kind = copy.firstChild!.firstChild as Element;
      const line = kind.nextSibling as Element;
      const amount = copy.lastChild as Element;
      (kind.firstChild as Text).data = row.label;
      line.setAttribute('title', row.txid);
      (line.firstChild as Text).data = row.line;
      if (row.tone !== '') amount.className = `amount ${row.tone}`;
      (amount.firstChild as Text).data = row.amount;
      return copy;
    },
    block(d) {
      const block = d.createElement('ul');
      block.className = 'block';
      block.setAttribute('role', 'none');
      return block;
    },
  };
}

// Puts `rows` in `list` (a role="list" element) in their order, in blocks. `shown` is what the last
// call returned: the elements of rows still there stay, so a new overview changes only what
// changed.
export function showHistory(list: Element, rows: readonly HistoryRow[], shown: ReadonlyMap<HistoryRow, Placed<HistoryRow>>) {
  return placeInBlocks(list, rows, shown, historyRowsIn(list.ownerDocument));
}
