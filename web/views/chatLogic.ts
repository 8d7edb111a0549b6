// Pure helpers of the Chat view: what its header, status and footer say.

export interface ChatOverview {
  endpoint_id: string | null;
  error: string | null;
  conversations: { name: string; unread: number; last_text: string | null; last_from_me: boolean }[];
  unread: number;
}

export interface ChatMessage {
  id: string;
  from_me: boolean;
  text: string;
  at_ms: number;
  trust: 'verified' | 'unverified';
  reason?: string | null;
  note: string | null;
  file: string | null;
  sealed: boolean;
}

export interface Conversation {
  name: string;
  messages: ChatMessage[];
  endpoints: unknown[];
  hubs: unknown[];
  contact: { status: string } | null;
  unreachable: string | null;
  // Why the stored conversations are not all shown (damage found and set aside).
  error: string | null;
}

export function deviceStatus(overview: Pick<ChatOverview, 'endpoint_id' | 'error'> | null, collecting: boolean): { tone: 'ok' | 'bad' | 'idle'; text: string } {
  if (overview?.endpoint_id) return { tone: 'ok', text: collecting ? 'checking for mail…' : 'peer-to-peer ready' };
  if (overview?.error) return { tone: 'bad', text: 'not connected' };
  return { tone: 'idle', text: 'starting…' };
}

// What the header says of the peer, from what their profile gave: `hubs` is the conversation's
// list (theirs, then the own), `ownHubs` the own chat hubs, `unreadable` whether their profile
// could not be read at all.
export function reachText(endpoints: number, hubs: readonly unknown[], ownHubs: readonly unknown[], unreadable = false): string {
  if (unreadable) return 'profile not read';
  if (endpoints > 1) return `${endpoints} devices`;
  if (endpoints === 1) return 'reachable';
  if (hubs.some((h) => !ownHubs.includes(h))) return 'not listening — mail waits at their hub';
  if (hubs.length > 0) return 'not listening — mail waits at your hub';
  return 'no chat endpoint published';
}

export function previewOf(c: { last_text: string | null; last_from_me: boolean }): string {
  return `${c.last_from_me ? 'You: ' : ''}${c.last_text ?? ''}`;
}

// A name from the chain must not steer the save dialog into another folder.
export function exportFileName(peer: string): string {
  return `${peer.replace(/[/\\]/g, '_')}.txt`;
}

export function avatarLetter(name: string): string {
  return name.charAt(0).toUpperCase();
}

// One formatter for every bubble: making one per call costs more than the bubble itself.
let clock: Intl.DateTimeFormat | null = null;
export function clockTime(atMs: number): string {
  clock ??= new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
  return clock.format(new Date(atMs));
}

export const PUBLISH_CHECK_MS = 3_000;
export const PUBLISH_CHECKS = 20;
export const PAID_FEE_SATS = 1000;
export const PAGE_MESSAGES = 50;

// At most this many blocks are in the document: reading far back does not keep every bubble drawn.
export const MAX_BLOCKS = 6;

export interface ThreadBlock {
  start: number;
  messages: ChatMessage[];
}

// The blocks drawn, by index (block k holds messages k*PAGE_MESSAGES onwards), first and last included.
export interface ThreadSpan {
  first: number;
  last: number;
}

const lastBlock = (length: number) => Math.max(0, Math.ceil(length / PAGE_MESSAGES) - 1);

// A thread opens on its newest PAGE_MESSAGES messages, in whole blocks counted from the first message.
export function newestSpan(length: number): ThreadSpan {
  return { first: Math.floor(Math.max(0, length - PAGE_MESSAGES) / PAGE_MESSAGES), last: lastBlock(length) };
}

// One older block in front; the newest one goes once more than MAX_BLOCKS would be drawn. Null at the first message.
export function olderSpan(span: ThreadSpan): ThreadSpan | null {
  if (span.first <= 0) return null;
  const first = span.first - 1;
  return { first, last: Math.min(span.last, first + MAX_BLOCKS - 1) };
}

// One newer block behind; the oldest one goes once more than MAX_BLOCKS would be drawn. Null at the newest message.
export function newerSpan(span: ThreadSpan, length: number): ThreadSpan | null {
  if (span.last >= lastBlock(length)) return null;
  const last = span.last + 1;
  return { first: Math.max(span.first, last - MAX_BLOCKS + 1), last };
}

// The messages of the span's blocks. A block of the previous answer whose messages are the very
// same is handed back as it was, so that what is already drawn is not gone over again.
export function threadBlocks(messages: readonly ChatMessage[], span: ThreadSpan, previous: readonly ThreadBlock[] = []): ThreadBlock[] {
  const kept = new Map(previous.map((b) => [b.start, b]));
  const out: ThreadBlock[] = [];
  for (let k = span.first; k <= span.last; k++) {
    const start = k * PAGE_MESSAGES;
    const end = Math.min(start + PAGE_MESSAGES, messages.length);
    if (start >= end) break;
    const old = kept.get(start);
    if (old && old.messages.length === end - start && old.messages.every((m, i) => m === messages[start + i])) out.push(old);
    else out.push({ start, messages: messages.slice(start, end) });
  }
  return out;
}
