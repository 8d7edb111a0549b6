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

// Decimal digit strings of any length, compared as the numbers they write.
export function compareSeq(a: string, b: string): number {
  const x = a.replace(/^0+(?=\d)/, '');
  const y = b.replace(/^0+(?=\d)/, '');
  if (x.length !== y.length) return x.length - y.length;
  return x < y ? -1 : x > y ? 1 : 0;
}

const collator = new Intl.Collator();

export function compareByName(a: DirectoryEntry, b: DirectoryEntry): number {
  if (a.name !== null && b.name !== null) return collator.compare(a.name, b.name);
  // Hashes are lower-case hex of one length, which the locale orders as their code units.
  if (a.name === null && b.name === null) return a.hash < b.hash ? -1 : a.hash > b.hash ? 1 : 0;
  return a.name !== null ? -1 : 1;
}

export function filterEntries(entries: DirectoryEntry[], search: string): DirectoryEntry[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return entries;
  return entries.filter((e) => (e.name !== null && e.name.toLowerCase().includes(needle)) || e.hash.startsWith(needle));
}

export function sortEntries(entries: DirectoryEntry[], column: SortColumn, descending: boolean): DirectoryEntry[] {
  const sorted = [...entries].sort(column === 'registered' ? (a, b) => compareSeq(a.seq_id, b.seq_id) : compareByName);
  if (descending) sorted.reverse();
  return sorted;
}

export function visibleRows(entries: DirectoryEntry[], search: string, column: SortColumn, descending: boolean): DirectoryEntry[] {
  return sortEntries(filterEntries(entries, search), column, descending);
}

export function grouped(n: number): string {
  return n.toLocaleString();
}
