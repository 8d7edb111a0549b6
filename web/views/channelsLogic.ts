// Pure helpers of the Channels view: the kind line of a channel and the declaration it sends.
import { counted } from '../lib/format';

export type ChannelKind = 'broadcast' | 'group' | 'community';

export interface Channel {
  name: string;
  title: string | null;
  description: string | null;
  kind: ChannelKind;
  authors: string[];
  members?: string[];
  can_post: string[];
  followed: boolean;
}

export interface Post {
  id: string;
  author: string;
  at_ms: number;
  text: string;
  trust: 'verified' | 'unverified';
  reason?: string | null;
}

export function kindText(channel: { kind: ChannelKind; authors?: readonly string[]; members?: readonly string[] }): string {
  if (channel.kind === 'community') return 'anyone with a BitName may post';
  if (channel.kind === 'group') return `${counted(channel.members?.length ?? 0, 'member')}, encrypted`;
  const authors = channel.authors?.length ?? 0;
  return authors > 0 ? `by invitation · ${counted(authors + 1, 'author')}` : 'by invitation';
}

// Names typed as "bob, carol", "bob carol" or "bob ,, carol" are the same two names.
export function splitNames(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((n) => n.trim())
    .filter((n) => n !== '');
}

export function declaration(kind: ChannelKind, fields: { title: string; authors: string; members: string }) {
  const title = fields.title.trim();
  return {
    kind,
    authors: kind === 'broadcast' ? splitNames(fields.authors) : [],
    members: kind === 'group' ? splitNames(fields.members) : [],
    hubs: [] as string[],
    title: title === '' ? null : title,
    description: null,
  };
}

export function postTime(atMs: number): string {
  return new Date(atMs).toLocaleString([], { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}
