import { describe, expect, it } from 'vitest';
import { THEME_INFO, THEME_KEY, THEMES, isTheme, readTheme } from '../lib/theme.svelte';

function storage(value: string | null) {
  return { getItem: (key: string) => (key === THEME_KEY ? value : null), setItem: () => {} };
}

describe('theme choice', () => {
  it('knows the five themes in order, with their labels', () => {
    expect(THEMES).toEqual(['system', 'light', 'dark', 'breeze', 'adwaita']);
    expect(THEMES.map((t) => THEME_INFO[t].label)).toEqual(['Follow the system', 'Light', 'Dark', 'Breeze', 'Adwaita']);
    expect(THEME_INFO.adwaita.detail).toBe('GNOME: warm greys, blue accent, round');
    expect(THEME_KEY).toBe('vumo.theme');
  });

  it.each([
    ['light', true], ['breeze', true], ['system', true], ['Light', false], ['', false], [null, false], [3, false], [['dark'], false],
  ])('isTheme(%j) is %s', (value, expected) => {
    expect(isTheme(value)).toBe(expected);
  });

  it.each([
    [null, 'system'], ['', 'system'], ['solarized', 'system'], ['dark ', 'system'], ['dark', 'dark'], ['adwaita', 'adwaita'],
  ])('a stored %j reads as %s', (stored, expected) => {
    expect(readTheme(storage(stored))).toBe(expected);
  });

  it('reads "system" from storage that throws or is missing', () => {
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(readTheme(throwing)).toBe('system');
    expect(readTheme(null)).toBe('system');
  });
});
