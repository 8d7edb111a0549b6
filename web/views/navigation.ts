// The two navigation groups and their twelve views, in the sidebar's order.
import type { ViewId } from '../lib/stores.svelte';

export interface NavEntry {
  id: ViewId;
  label: string;
  icon: string;
  title: string;
}

export const mainViews: NavEntry[] = [
  { id: 'wallet', label: 'Coins', icon: 'coins', title: 'Send, receive, deposit and withdraw' },
  { id: 'lookup', label: 'Lookup', icon: 'search', title: 'A directory of every registered name' },
  { id: 'paymail', label: 'My PayMail', icon: 'at', title: 'On-chain messages sent to you, and what you charge for them' },
  { id: 'notepad', label: 'Messaging', icon: 'notepad', title: 'Encrypt, sign, decrypt and verify' },
  { id: 'activity', label: 'Activity', icon: 'activity', title: 'What the chain has been doing' },
];

export const moreViews: NavEntry[] = [
  { id: 'chat', label: 'Chat', icon: 'chat', title: 'Ongoing conversations, off-chain' },
  { id: 'channels', label: 'Channels', icon: 'broadcast', title: 'Broadcasts, groups and communities' },
  { id: 'files', label: 'Files', icon: 'file', title: 'Sign, encrypt and check files' },
  { id: 'contacts', label: 'Contacts', icon: 'contacts', title: 'Names you saved, with the keys you pinned' },
  { id: 'identity', label: 'Your names', icon: 'id', title: "Your wallet's names and keys" },
  { id: 'node', label: 'Node', icon: 'node', title: 'Your BitNames node' },
  { id: 'settings', label: 'Settings', icon: 'settings', title: 'Node, profiles, hubs, lock and backup' },
];

export const allViews = [...mainViews, ...moreViews];

// A view id outside the table shows Settings.
export function viewEntry(id: string): NavEntry {
  return allViews.find((v) => v.id === id) ?? allViews[allViews.length - 1];
}
