// The directory list without a page: which entries a search keeps and in which order they show.

export interface DirectoryEntry {
  hash: string;
  name: string | null;
  seq_id: string;
  is_mine: boolean;
  contact: { status: string } | null;
  last_change_ms: number | null;
  signing_key: string | null;
  encryption_key: string | null;
  paymail_fee_sats: number | null;
}

export type SortColumn = 'registered' | 'name';

export const PAGE_ROWS = 200;

// A sequence number without its leading zeros: two of these compare as numbers by length first,
// then by their digits.
function seqKey(seq: string): string {
  return seq.replace(/^0+(?=\d)/, '');
}

function compareSeqKeys(x: string, y: string): number {
  if (x.length !== y.length) return x.length - y.length;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Decimal digit strings of any length, compared as the numbers they write.
export function compareSeq(a: string, b: string): number {
  return compareSeqKeys(seqKey(a), seqKey(b));
}

const collator = new Intl.Collator();

export function compareByName(a: DirectoryEntry, b: DirectoryEntry): number {
  if (a.name !== null && b.name !== null) return collator.compare(a.name, b.name);
  // Hashes are lower-case hex of one length, which the locale orders as their code units.
  if (a.name === null && b.name === null) return a.hash < b.hash ? -1 : a.hash > b.hash ? 1 : 0;
  return a.name !== null ? -1 : 1;
}

function matches(name: string | null, hash: string, needle: string): boolean {
  return (name !== null && name.includes(needle)) || hash.startsWith(needle);
}

export function filterEntries(entries: DirectoryEntry[], search: string): DirectoryEntry[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return entries;
  return entries.filter((e) => matches(e.name === null ? null : e.name.toLowerCase(), e.hash, needle));
}

// Ascending and stable: entries with equal keys keep the order they came in.
function sortAscending(entries: DirectoryEntry[], column: SortColumn): DirectoryEntry[] {
  if (column === 'name') return [...entries].sort(compareByName);
  const keyed = entries.map((entry, at) => ({ entry, key: seqKey(entry.seq_id), at }));
  keyed.sort((a, b) => compareSeqKeys(a.key, b.key) || a.at - b.at);
  return keyed.map((k) => k.entry);
}

export function sortEntries(entries: DirectoryEntry[], column: SortColumn, descending: boolean): DirectoryEntry[] {
  const sorted = sortAscending(entries, column);
  if (descending) sorted.reverse();
  return sorted;
}

interface Ordered {
  rows: DirectoryEntry[];
  // Each row's name in lower case, or null, at the row's index.
  lowered: (string | null)[];
}

// One load of the directory. Each order is sorted once, the first time it is asked for; a search
// then only filters it, since keeping a sorted list's matches leaves them sorted.
export class Directory {
  readonly entries: DirectoryEntry[];
  readonly #orders = new Map<string, Ordered>();

  constructor(entries: DirectoryEntry[]) {
    this.entries = entries;
  }

  #ordered(column: SortColumn, descending: boolean): Ordered {
    const id = `${column} ${descending}`;
    let ordered = this.#orders.get(id);
    if (ordered === undefined) {
      const other = this.#orders.get(`${column} ${!descending}`);
      const rows = other !== undefined ? [...other.rows].reverse() : sortEntries(this.entries, column, descending);
      const lowered = other !== undefined ? [...other.lowered].reverse() : rows.map((e) => (e.name === null ? null : e.name.toLowerCase()));
      ordered = { rows, lowered };
      this.#orders.set(id, ordered);
    }
    return ordered;
  }

  rows(search: string, column: SortColumn, descending: boolean): DirectoryEntry[] {
    const { rows, lowered } = this.#ordered(column, descending);
    const needle = search.trim().toLowerCase();
    if (!needle) return rows;
    const kept: DirectoryEntry[] = [];
    for (let i = 0; i < rows.length; i++) if (matches(lowered[i], rows[i].hash, needle)) kept.push(rows[i]);
    return kept;
  }
}

export function visibleRows(entries: DirectoryEntry[], search: string, column: SortColumn, descending: boolean): DirectoryEntry[] {
  return new Directory(entries).rows(search, column, descending);
}

export function grouped(n: number): string {
  return n.toLocaleString();
}
