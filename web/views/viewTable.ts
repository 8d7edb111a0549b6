// The component each view id shows. A view missing from the table shows its stand-in.
import type { Component } from 'svelte';
import type { ViewId } from '../lib/stores.svelte';
import ChannelsView from './ChannelsView.svelte';
import ChatView from './ChatView.svelte';
import ContactsView from './ContactsView.svelte';

export const viewComponents: Partial<Record<ViewId, Component>> = {
  chat: ChatView,
  contacts: ContactsView,
  channels: ChannelsView,
};
