import './styles.css';
import { mount } from 'svelte';
import AppShell from './views/AppShell.svelte';
import { applyStoredTheme } from './lib/theme.svelte';

// Before the first paint of the shell, so that it already has the chosen theme.
applyStoredTheme();

const target = document.getElementById('app');
if (!target) throw new Error('the page has no element "app"');
mount(AppShell, { target });
