// The component each view id shows. A view missing from the table shows its stand-in.
import type { Component } from 'svelte';
import type { ViewId } from '../lib/stores.svelte';
import ActivityView from './ActivityView.svelte';
import ChannelsView from './ChannelsView.svelte';
import ChatView from './ChatView.svelte';
import CoinsView from './CoinsView.svelte';
import ContactsView from './ContactsView.svelte';
import FilesView from './FilesView.svelte';
import LookupView from './LookupView.svelte';
import MessagingView from './MessagingView.svelte';
import MyPayMailView from './MyPayMailView.svelte';
import NodeView from './NodeView.svelte';
import SettingsPage from './SettingsPage.svelte';
import YourNamesView from './YourNamesView.svelte';

export const viewComponents: Partial<Record<ViewId, Component>> = {
  lookup: LookupView,
  notepad: MessagingView as Component,
  files: FilesView,
  activity: ActivityView,
  identity: YourNamesView,
  wallet: CoinsView,
  paymail: MyPayMailView,
  chat: ChatView,
  contacts: ContactsView,
  channels: ChannelsView,
  node: NodeView,
  settings: SettingsPage,
};
