// Pure helpers of the Chat view: what its header, status and footer say.

export interface ChatOverview {
  endpoint_id: string | null;
  error: string | null;
  conversations: { name: string; unread: number; last_text: string | null; last_from_me: boolean }[];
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
}

export function deviceStatus(overview: ChatOverview | null, collecting: boolean): { tone: 'ok' | 'bad' | 'idle'; text: string } {
  if (overview?.endpoint_id) return { tone: 'ok', text: collecting ? 'checking for mail…' : 'peer-to-peer ready' };
  if (overview?.error) return { tone: 'bad', text: 'not connected' };
  return { tone: 'idle', text: 'starting…' };
}

export function reachText(endpoints: number, hubs: number): string {
  if (endpoints > 1) return `${endpoints} devices`;
  if (endpoints === 1) return 'reachable';
  if (hubs > 0) return 'not listening — mail waits at their hub';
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
