// The page's theme: the user's choice in web storage, put on the root element as data-theme.
// The system's light or dark preference is left to the stylesheet.

export const THEMES = ['system', 'light', 'dark', 'breeze', 'adwaita'] as const;
export type ThemeId = (typeof THEMES)[number];

export const THEME_INFO: Record<ThemeId, { label: string; detail: string }> = {
  system: { label: 'Follow the system', detail: 'Light or dark, as this computer asks' },
  light: { label: 'Light', detail: 'Always light' },
  dark: { label: 'Dark', detail: 'Always dark' },
  breeze: { label: 'Breeze', detail: 'KDE Plasma: flat, grey, cyan highlight' },
  adwaita: { label: 'Adwaita', detail: 'GNOME: warm greys, blue accent, round' },
};

export const THEME_KEY = 'vumo.theme';

type ThemeStorage = Pick<Storage, 'getItem' | 'setItem'>;

// Reaching localStorage itself can throw (storage disabled for the origin).
function pageStorage(): ThemeStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function isTheme(value: unknown): value is ThemeId {
  return typeof value === 'string' && (THEMES as readonly string[]).includes(value);
}

export function readTheme(storage: ThemeStorage | null = pageStorage()): ThemeId {
  try {
    const stored = storage?.getItem(THEME_KEY);
    return isTheme(stored) ? stored : 'system';
  } catch {
    return 'system';
  }
}

export function applyTheme(id: ThemeId, root: Element = document.documentElement): void {
  if (id === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', id);
}

export function applyStoredTheme(): void {
  applyTheme(readTheme());
}

class ThemeStore {
  name = $state<ThemeId>(readTheme());

  set(id: ThemeId, storage: ThemeStorage | null = pageStorage()): void {
    this.name = id;
    applyTheme(id);
    try {
      storage?.setItem(THEME_KEY, id);
    } catch {
      // The theme still applies until the page reloads.
    }
  }
}

export const themeStore = new ThemeStore();
