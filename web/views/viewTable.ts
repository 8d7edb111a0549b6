// The component each view id shows. A view missing from the table shows its stand-in.
import type { Component } from 'svelte';
import type { ViewId } from '../lib/stores.svelte';
import NodeView from './NodeView.svelte';
import SettingsPage from './SettingsPage.svelte';

export const viewComponents: Partial<Record<ViewId, Component>> = {
  node: NodeView,
  settings: SettingsPage,
};
