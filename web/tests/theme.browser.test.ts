// The theme store on a real document and web storage (Chromium).
import { afterEach, describe, expect, it } from 'vitest';
import { THEME_KEY, applyStoredTheme, applyTheme, themeStore } from '../lib/theme.svelte';
import '../styles.css';

const root = document.documentElement;
const token = (name: string) => getComputedStyle(root).getPropertyValue(name).trim();

afterEach(() => {
  localStorage.clear();
  root.removeAttribute('data-theme');
});

describe('theme store in the page', () => {
  it('puts the chosen id on the root and "system" takes it away', () => {
    applyTheme('breeze');
    expect(root.getAttribute('data-theme')).toBe('breeze');
    expect(token('--radius')).toBe('3px');
    applyTheme('system');
    expect(root.hasAttribute('data-theme')).toBe(false);
    expect(token('--radius')).toBe('10px');
  });

  it('set stores the choice, which the next start applies', () => {
    themeStore.set('adwaita');
    expect(themeStore.name).toBe('adwaita');
    expect(localStorage.getItem(THEME_KEY)).toBe('adwaita');
    root.removeAttribute('data-theme');
    applyStoredTheme();
    expect(root.getAttribute('data-theme')).toBe('adwaita');
    expect(token('--radius')).toBe('12px');
  });

  it('a storage that refuses writes still applies the theme', () => {
    const refusing = { getItem: () => null, setItem: () => { throw new Error('quota'); } };
    expect(() => themeStore.set('dark', refusing)).not.toThrow();
    expect(themeStore.name).toBe('dark');
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(token('--bg')).toBe('#0f1117');
  });

  it('an unknown stored value gives no attribute', () => {
    localStorage.setItem(THEME_KEY, 'neon');
    applyStoredTheme();
    expect(root.hasAttribute('data-theme')).toBe(false);
  });
});
