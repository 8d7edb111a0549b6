// The component each view id shows. A view missing from the table shows its stand-in.
import type { Component } from 'svelte';
import type { ViewId } from '../lib/stores.svelte';
import CoinsView from './CoinsView.svelte';
import MyPayMailView from './MyPayMailView.svelte';

export const viewComponents: Partial<Record<ViewId, Component>> = {
  wallet: CoinsView,
  paymail: MyPayMailView,
};
