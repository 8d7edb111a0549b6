// What the Node view and the managed-node card compute from the backend's replies.

export interface Peer {
  address: string;
  status: string;
}

export interface ChainTip {
  height: number | null;
  hash: string | null;
  error: string | null;
}

export interface ChainJob {
  kind: string;
  name: string;
  txid: string | null;
  confirmed: boolean | null;
  detail: string;
  started_at_ms: number;
}

export interface ChainInspection {
  mainchain: ChainTip;
  sidechain: ChainTip;
  wealth_sats: number | null;
  withdrawal_bundle: boolean;
  bmm_inclusions: string[];
  jobs: ChainJob[];
}

export interface CommandErrorObject {
  kind: string;
  message: string;
}

// A reading the node gives as either {ok} or {err}; neither when the member is absent.
export function memberOf<T>(value: unknown): { ok: T | null; err: CommandErrorObject | null } {
  if (value === null || typeof value !== 'object') return { ok: null, err: null };
  const v = value as { ok?: T; err?: CommandErrorObject };
  return { ok: v.ok ?? null, err: v.err ?? null };
}

export function connectedCount(peers: Peer[]): number {
  return peers.filter((p) => p.status === 'Connected').length;
}

export function shortChainHash(text: string | null | undefined): string {
  if (!text) return '—';
  return `${text.slice(0, 10)}…${text.slice(-6)}`;
}

// Decimal megabytes with one digit after the point.
export function megabytes(bytes: number): string {
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

export function percentOf(received: number, total: number | null): number | null {
  return typeof total === 'number' && total > 0 ? Math.round((received / total) * 100) : null;
}

export function downloadText(received: number, total: number | null): string {
  let text = `Downloading ${megabytes(received)}`;
  if (typeof total === 'number') text += ` of ${megabytes(total)}`;
  const percent = percentOf(received, total);
  if (percent !== null) text += ` · ${percent}%`;
  return text;
}

export function splitPeers(text: string): string[] {
  return text
    .split(',')
    .map((p) => p.trim())
    .filter((p) => p !== '');
}
