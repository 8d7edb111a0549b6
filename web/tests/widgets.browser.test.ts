// The name widgets on a real document in Chromium, against a real vumo-headless (its clipboard and
// opener stand-ins) and bitnames-fake.
import axe from 'axe-core';
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import KeyChip from '../lib/KeyChip.svelte';
import NameField from '../lib/NameField.svelte';
import NamePanel from '../lib/NamePanel.svelte';
import ProfileCard, { type ResolvedProfile } from '../lib/ProfileCard.svelte';
import { nameCard, router } from '../lib/stores.svelte';
import { connectBridge, fake, harness } from './support/page-backend';
import '../styles.css';

const KEY = 'bn1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4';
let target: HTMLElement;
let mounted: Record<string, unknown> | null = null;

function show<P extends Record<string, unknown>>(component: unknown, props: P): HTMLElement {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  mounted = mount(component as any, { target, props });
  flushSync();
  return target;
}

async function until(what: string, ok: () => boolean, ms = 5000): Promise<void> {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    // Frames, not timers: some tests fake the timers.
    await new Promise((r) => requestAnimationFrame(r));
  }
}

beforeAll(connectBridge);
beforeEach(() => {
  target = document.createElement('div');
  document.body.append(target);
});
afterEach(() => {
  vi.useRealTimers();
  if (mounted) unmount(mounted);
  mounted = null;
  nameCard.close();
  target.remove();
});

describe('NameField', () => {
  function field() {
    const settled: string[] = [];
    const root = show(NameField, { id: 'to', label: 'To', onsettle: (n: string) => settled.push(n), status: { tone: 'ok', text: 'Found alice', title: 'on chain' } });
    const input = root.querySelector('input')!;
    const type = (text: string) => {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      flushSync();
    };
    return { root, input, type, settled };
  }

  it('settles once, 450 ms after the last key, and again only for new text', () => {
    vi.useFakeTimers();
    const { input, type, settled } = field();
    type(' al');
    vi.advanceTimersByTime(300);
    type(' ali');
    vi.advanceTimersByTime(449);
    expect(settled).toEqual([]);
    type(' alice ');
    vi.advanceTimersByTime(449);
    expect(settled).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(settled).toEqual(['alice']);
    input.focus();
    input.blur();
    vi.advanceTimersByTime(1000);
    expect(settled).toEqual(['alice']);
  });

  it('settles on blur and on Enter without waiting', () => {
    vi.useFakeTimers();
    const { input, type, settled } = field();
    input.focus();
    type('bob');
    input.blur();
    expect(settled).toEqual(['bob']);
    vi.advanceTimersByTime(1000);
    expect(settled).toEqual(['bob']);
    type('carol');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(settled).toEqual(['bob', 'carol']);
  });

  it('is labelled, described by its status line, and a double-click opens the card', () => {
    const { root, input, type } = field();
    expect(root.querySelector('label')!.htmlFor).toBe('to');
    expect(input.labels![0].textContent).toBe('To');
    const status = document.getElementById(input.getAttribute('aria-describedby')!)!;
    expect(status.id).toBe('to-status');
    expect(status.textContent!.trim()).toBe('Found alice');
    expect(status.getAttribute('aria-live')).toBe('polite');
    // Its suggestions are a listbox of the page, which the field controls.
    expect(input.getAttribute('role')).toBe('combobox');
    expect(document.getElementById(input.getAttribute('aria-controls')!)!.getAttribute('role')).toBe('listbox');
    type('  dave ');
    expect(input.title).toBe("Double-click to open dave's card");
    input.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect(nameCard.name).toBe('dave');
  });
});

describe('KeyChip', () => {
  it('copies the whole key and shows "copied" for 1,200 ms', async () => {
    const root = show(KeyChip, { value: KEY, label: 'signs with' });
    const button = root.querySelector('button')!;
    expect(button.textContent).toBe('signs with bn1qw508d…v8f3t4');
    expect(button.title).toBe(`${KEY}\nClick to copy`);
    await harness({ clipboard: '' });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    button.click();
    await until('the copy', () => button.textContent!.includes('copied'));
    expect((await harness()).clipboard).toBe(KEY);
    vi.advanceTimersByTime(1199);
    flushSync();
    expect(button.textContent).toBe('signs with copied');
    vi.advanceTimersByTime(1);
    flushSync();
    expect(button.textContent).toBe('signs with bn1qw508d…v8f3t4');
  });

  it('a failed clipboard write changes nothing', async () => {
    const root = show(KeyChip, { value: KEY });
    await harness({ clipboard_fails: true });
    try {
      root.querySelector('button')!.click();
      await new Promise((r) => setTimeout(r, 300));
      expect(root.querySelector('button')!.textContent).not.toContain('copied');
    } finally {
      await harness({ clipboard_fails: false });
    }
  });

  it('without a value reads "receives with none" and is no button', () => {
    const root = show(KeyChip, { value: '', label: 'receives with' });
    expect(root.querySelector('button')).toBeNull();
    expect(root.textContent!.trim()).toBe('receives with none');
    expect(root.querySelector('.chip.none')).not.toBeNull();
  });
});

const HOSTILE = '<img src=x onerror="window.__owned=1"><script>window.__owned=1</script><b>bold</b>';
const hostileProfile = (): ResolvedProfile => ({
  name: 'mallory',
  seq_id: '7',
  commitment: 'abcdef0123456789abcdef',
  signing_key: KEY,
  encryption_key: null,
  status: { status: 'verified', source: { kind: 'resolver', url: 'https://resolver.example' } },
  document: {
    display_name: `${HOSTILE} name`,
    bio: `${HOSTILE}\nsecond line`,
    site: 'mailto:mallory@example.org',
    links: { [`${HOSTILE} label`]: `${HOSTILE} value`, web: 'https://mallory.example/path', friend: { $bitname: 'bob' } },
    pay: { bitcoin: `${HOSTILE} address`, odd: 5 },
    [`${HOSTILE} key`]: { nested: { $bitname: 'carol' }, broken: { $error: `${HOSTILE} gone` }, list: [HOSTILE, 3, null] },
  },
});

describe('ProfileCard', () => {
  it('a hostile document is shown as text only; a mailto: site is listed under "More"', () => {
    const root = show(ProfileCard, { profile: hostileProfile() });
    expect(root.querySelectorAll('img, script, b, a, iframe')).toHaveLength(0);
    expect((window as { __owned?: number }).__owned).toBeUndefined();
    expect(root.querySelector('h2')!.textContent).toBe(`${HOSTILE} name`);
    expect(root.querySelector('.bio')!.textContent).toBe(`${HOSTILE}\nsecond line`);
    expect(root.textContent).toContain('Verified against the BitNames chain');
    expect(root.textContent).toContain('mallory · registration #7');
    const headings = [...root.querySelectorAll('h3')].map((h) => h.textContent);
    expect(headings).toEqual(['Links', 'Pay mallory', 'More']);
    const more = root.querySelectorAll('section')[2];
    const moreKeys = [...more.querySelectorAll(':scope > dl > dt')].map((d) => d.textContent);
    expect(moreKeys).toEqual(['site', `${HOSTILE} key`]);
    expect(root.querySelector('.site')).toBeNull();
    expect(more.textContent).toContain('mailto:mallory@example.org');
    expect(more.textContent).toContain(`linked data unavailable: ${HOSTILE} gone`);
    expect([...root.querySelectorAll('.name-pill')].map((b) => b.textContent)).toEqual(['bob', 'carol']);
    expect(root.querySelectorAll('.pay-row')).toHaveLength(1);
    expect(root.querySelector('.address')!.textContent).toBe(`${HOSTILE} address`);
    expect(root.querySelector('footer')!.textContent!.trim()).toBe('Commitment abcdef012345… · via resolver https://resolver.example');
    expect(root.textContent).toContain('receives with none');
    (root.querySelectorAll('.name-pill')[1] as HTMLButtonElement).click();
    expect(nameCard.name).toBe('carol');
  });

  it('links open through the opener; a value is copied on a click', async () => {
    const root = show(ProfileCard, { profile: hostileProfile() });
    const web = [...root.querySelectorAll<HTMLButtonElement>('button.link')].find((b) => b.textContent === 'https://mallory.example/path')!;
    expect(web.title).toBe('Open in your browser');
    web.click();
    await new Promise((r) => setTimeout(r, 300));
    expect((await harness()).opened).toContain('https://mallory.example/path');
    const value = [...root.querySelectorAll<HTMLButtonElement>('button.copyable')].find((b) => b.textContent === `${HOSTILE} value`)!;
    value.click();
    await until('copied', () => value.textContent === 'copied');
    expect((await harness()).clipboard).toBe(`${HOSTILE} value`);
  });

  it('no profile published: the header, one sentence and the two chips, no footer', () => {
    const root = show(ProfileCard, {
      profile: { name: 'newbie', seq_id: '3', commitment: null, signing_key: null, encryption_key: null, status: { status: 'none' }, document: null },
    });
    expect(root.textContent).toContain("newbie hasn't published a profile.");
    expect([...root.querySelectorAll('.chip')].map((c) => c.textContent!.trim())).toEqual(['signs with none', 'receives with none']);
    expect(root.querySelector('footer')).toBeNull();
    expect(root.querySelectorAll('section')).toHaveLength(0);
  });

  it('an unverified profile lists each attempt and shows nothing of the document', () => {
    const root = show(ProfileCard, {
      profile: {
        name: 'eve', seq_id: '9', signing_key: KEY, encryption_key: KEY, document: null,
        status: { status: 'unverified', attempts: [
          { source: { kind: 'resolver', url: 'https://r.example' }, outcome: 'timed out' },
          { source: { kind: 'name_server', addr: '10.0.0.1:4000' }, outcome: "sent data that doesn't match" },
        ] },
      },
    });
    expect(root.querySelector('.notice.warn strong')!.textContent).toBe("The published profile couldn't be verified.");
    expect([...root.querySelectorAll('.attempts li')].map((l) => l.textContent)).toEqual([
      'Resolver https://r.example: timed out',
      "Server 10.0.0.1:4000: sent data that doesn't match",
    ]);
  });
});

describe('NamePanel', () => {
  beforeAll(async () => {
    await fake('fake_name', { name: 'alice' });
    // bob's key is held by another wallet of the fake, so bob is not one of ours.
    const encryption = await fake('get_new_encryption_key');
    await fake('fake_name', { name: 'bob', record: { encryption_pubkey: encryption } });
  });

  const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
  const opened = async (name: string) => {
    await until(`${name}'s card`, () => dialog()?.getAttribute('aria-label') === `${name}'s card` && !dialog()!.textContent!.includes('Looking up'));
    return dialog()!;
  };

  it('opens a card, goes Back, closes on Escape and gives focus back', async () => {
    show(NamePanel, {});
    const opener = document.createElement('button');
    opener.textContent = 'open';
    opener.className = 'btn';
    target.append(opener);
    opener.focus();
    nameCard.open('  alice ');
    flushSync();
    expect(dialog()!.getAttribute('aria-modal')).toBe('true');
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close');
    expect(dialog()!.textContent).toContain('Looking up alice on the chain…');
    let card = await opened('alice');
    expect(card.querySelector('h2')!.textContent).toBe('alice');
    for (const colorScheme of ['light', 'dark']) {
      document.documentElement.setAttribute('data-theme', colorScheme);
      const found = await axe.run(document);
      const serious = found.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
      expect(serious.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), colorScheme).toEqual([]);
    }
    document.documentElement.removeAttribute('data-theme');

    // Tab stays inside the dialog.
    const focusable = [...card.querySelectorAll<HTMLElement>('button:not(:disabled)')];
    focusable[focusable.length - 1].focus();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }));
    expect(card.contains(document.activeElement)).toBe(true);

    nameCard.open('bob');
    flushSync();
    card = await opened('bob');
    const back = [...card.querySelectorAll('button')].find((b) => b.textContent!.trim() === 'Back')!;
    back.click();
    flushSync();
    card = await opened('alice');
    expect(nameCard.canGoBack).toBe(false);
    expect([...card.querySelectorAll('button')].some((b) => b.textContent!.trim() === 'Back')).toBe(false);

    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    flushSync();
    expect(dialog()).toBeNull();
    expect(nameCard.name).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('a click on the backdrop closes, a click on the card does not', async () => {
    show(NamePanel, {});
    nameCard.open('alice');
    flushSync();
    const card = await opened('alice');
    card.click();
    flushSync();
    expect(nameCard.name).toBe('alice');
    (card.parentElement as HTMLElement).click();
    flushSync();
    expect(nameCard.name).toBeNull();
  });

  it('a name nobody registered', async () => {
    show(NamePanel, {});
    nameCard.open('x');
    flushSync();
    await until('the error', () => document.querySelector('[role="dialog"] [role="alert"]') !== null);
    expect(document.querySelector('[role="dialog"] [role="alert"]')!.textContent!.trim()).toBe('No BitName “x” is registered.');
  });

  it('Save contact gives "In your contacts"; PayMail and Write a message hand the name on', async () => {
    show(NamePanel, {});
    nameCard.open('bob');
    flushSync();
    let card = await opened('bob');
    const buttons = () => [...card.querySelectorAll('.actions button')].map((b) => b.textContent!.trim());
    expect(buttons()).toEqual(['Save contact', 'PayMail', 'Write a message']);
    const save = [...card.querySelectorAll<HTMLButtonElement>('.actions button')][0];
    save.click();
    await until('the tag', () => card.textContent!.includes('In your contacts'));
    expect(buttons()).toEqual(['PayMail', 'Write a message']);
    [...card.querySelectorAll<HTMLButtonElement>('.actions button')][0].click();
    flushSync();
    expect(nameCard.name).toBeNull();
    expect([router.view, router.pendingLookup, router.pendingPaymail]).toEqual(['lookup', 'bob', 'bob']);
    router.takePaymail();
    router.takeLookup();
    nameCard.open('bob');
    flushSync();
    card = await opened('bob');
    expect(card.textContent).toContain('In your contacts');
    [...card.querySelectorAll<HTMLButtonElement>('.actions button')].at(-1)!.click();
    flushSync();
    expect([router.view, router.takeRecipient()]).toEqual(['notepad', 'bob']);
  });
});

describe('stores against the backend', () => {
  it('two refreshes of the node status at once send one node_status and both settle with it', async () => {
    const { nodeStatus } = await import('../lib/stores.svelte');
    const sent: string[] = [];
    const fetchBefore = window.fetch;
    window.fetch = (input, init) => {
      if (String(input) === '/ipc' && typeof init?.body === 'string') sent.push(JSON.parse(init.body).cmd);
      return fetchBefore(input, init);
    };
    try {
      const a = nodeStatus.refresh();
      const b = nodeStatus.refresh();
      expect(a).toBe(b);
      expect(nodeStatus.checking).toBe(true);
      await Promise.all([a, b]);
      expect(sent).toEqual(['node_status']);
      expect([nodeStatus.checking, nodeStatus.online, nodeStatus.error]).toEqual([false, true, null]);
    } finally {
      window.fetch = fetchBefore;
    }
  });
});

describe('Notice', () => {
  it('a failed call: an alert with the plain sentence, the muted hint and the backend text under Details', async () => {
    const { default: ErrorNotice } = await import('../lib/ErrorNotice.svelte');
    const { default: Notice } = await import('../lib/Notice.svelte');
    const { VumoError } = await import('../lib/api');
    const root = show(ErrorNotice, { error: new VumoError({ kind: 'unreachable', message: 'connection refused' }) });
    const alert = root.querySelector('[role="alert"]')!;
    expect(alert.querySelector('.sentence')!.textContent).toBe("Vumo can't reach your BitNames node.");
    expect(alert.querySelector('strong')).toBeNull();
    expect(alert.querySelector('.hint.muted')!.textContent).toBe('Make sure your BitNames node is running, then check the address in Settings.');
    const details = alert.querySelector('details')!;
    expect(details.open).toBe(false);
    expect(details.querySelector('summary')!.textContent).toBe('Details');
    expect(details.querySelector('.backend-text')!.textContent).toBe('connection refused');
    expect(alert.querySelector('svg')!.getAttribute('aria-hidden')).toBe('true');
    unmount(mounted!);
    const plain = show(ErrorNotice, { error: new VumoError({ kind: 'not_found', message: 'no such name' }) });
    expect(plain.querySelector('.hint')).toBeNull();
    unmount(mounted!);
    const headed = show(ErrorNotice, { error: new VumoError({ kind: 'rpc', message: 'boom' }), title: "Vumo can't use your BitNames node." });
    expect(headed.querySelector('[role="alert"] strong.title')!.textContent).toBe("Vumo can't use your BitNames node.");
    expect(headed.querySelector('[role="alert"] .sentence')!.textContent).toBe("Your BitNames node couldn't do that.");
    unmount(mounted!);
    const ok = show(Notice, { tone: 'ok', title: 'Encrypted for bob', detail: 'one recipient' });
    expect(ok.querySelector('[role="status"] .detail')!.textContent).toBe('one recipient');
  });
});
