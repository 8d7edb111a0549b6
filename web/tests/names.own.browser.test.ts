// The wallet set-up, the profile editor and the Your names view on a real document in Chromium,
// against a vumo-headless and bitnames-fake of its own (it resets and scripts the fake): the cases
// the end-to-end flows pass by.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { api } from '../lib/api';
import { nodeStatus } from '../lib/stores.svelte';
import ProfileEditor from '../views/ProfileEditor.svelte';
import WalletSetup from '../views/WalletSetup.svelte';
import YourNamesView from '../views/YourNamesView.svelte';
import { connectBridge, fake } from './support/page-backend';
import '../styles.css';

let target: HTMLElement;
let mounted: Record<string, unknown> | null = null;

function show(component: unknown, props: Record<string, unknown> = {}): HTMLElement {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  mounted = mount(component as any, { target, props });
  flushSync();
  return target;
}

async function until(what: string, ok: () => boolean, ms = 8000): Promise<void> {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; the page shows: ${target.textContent}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));
const text = () => target.textContent?.replace(/\s+/g, ' ') ?? '';
// A button by its text, or by how its text begins (the large choice buttons carry a second line).
function buttonNamed(name: string): HTMLButtonElement | undefined {
  const all = [...target.querySelectorAll('button')];
  const label = (b: Element) => b.textContent?.replace(/\s+/g, ' ').trim() ?? '';
  return all.find((b) => label(b) === name) ?? all.find((b) => b.querySelector('strong')?.textContent === name);
}
function click(name: string): void {
  const b = buttonNamed(name);
  if (!b) throw new Error(`no button ${name} in: ${text()}`);
  b.click();
  flushSync();
}
function type(el: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

beforeAll(connectBridge);
beforeEach(async () => {
  await fake('fake_reset');
  target = document.createElement('div');
  document.body.append(target);
});
afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
  target.remove();
});

describe('WalletSetup', () => {
  it('draws anew with empty answers after showing the words again; Cancel forgets the phrase and nothing is set', async () => {
    show(WalletSetup, { onDone: () => {} });
    click('Create a new wallet');
    await until('the words', () => target.querySelectorAll('ol li').length === 12);
    const first = [...target.querySelectorAll('ol li .word')].map((w) => w.textContent).join(' ');
    click("I've written them down");
    const inputs = () => [...target.querySelectorAll<HTMLInputElement>('.quiz input')];
    type(inputs()[0], 'something');
    click('Show the words again');
    expect(target.querySelectorAll('ol li').length).toBe(12);
    // Back in the check, a fresh draw with empty answers; the old answer is gone with the old draw.
    click("I've written them down");
    expect(inputs().map((i) => i.value)).toEqual(['', '', '']);
    expect(buttonNamed('Create wallet')?.disabled).toBe(true);
    click('Show the words again');
    click('Cancel');
    expect(text()).toContain('Set up your wallet');
    click('Create a new wallet');
    await until('new words', () => target.querySelectorAll('ol li').length === 12);
    const second = [...target.querySelectorAll('ol li .word')].map((w) => w.textContent).join(' ');
    expect(second).not.toBe(first);
    // Nothing was set: the node still has the seed it started with, and was never asked to change it.
    const requests = (await fake('fake_requests')) as { method: string }[];
    expect(requests.filter((r) => r.method === 'set_seed_from_mnemonic')).toEqual([]);
    expect(requests.filter((r) => r.method === 'generate_mnemonic')).toHaveLength(2);
  });

  it('keeps the restore step, the text and the message after a failed restore; the next attempt clears it', async () => {
    show(WalletSetup, { onDone: () => {} });
    click('I have a recovery phrase');
    const area = target.querySelector('textarea')!;
    type(area, 'one two');
    click('Restore wallet');
    await until('the refusal', () => target.querySelector('[role="alert"]') !== null);
    expect(target.querySelector('[role="alert"]')?.textContent).toContain('it has 2 words');
    expect(area.value).toBe('one two');
    await fake('fake_script', { method: 'set_seed_from_mnemonic', delay_ms: 600 });
    type(area, (await fake('generate_mnemonic')) as string);
    click('Restore wallet');
    expect(target.querySelector('[role="alert"]')).toBeNull();
    expect(buttonNamed('Restoring…')?.disabled).toBe(true);
  });
});

describe('ProfileEditor', () => {
  async function ownName(name: string): Promise<void> {
    await fake('fake_name', { name, path: '/' });
    await api.labelIdentity(name);
  }

  it('without a resolver: own server chosen, Publish waits for an address; a non-object from JSON mode is refused by the backend', async () => {
    await api.saveProfileSettings({ resolver_url: null, allow_private: false });
    await ownName('pat');
    show(ProfileEditor, { name: 'pat', onClose: () => {}, onPublished: () => {} });
    await until('the load', () => !text().includes('Loading your current profile…'));
    const radios = [...target.querySelectorAll<HTMLInputElement>('input[type="radio"]')];
    expect(radios.map((r) => [r.value, r.checked, r.disabled])).toEqual([['resolver', false, true], ['self_hosted', true, false]]);
    expect(text()).toContain('A hosted resolver (set one in Settings)');
    const publish = () => target.querySelector<HTMLButtonElement>('button[type="submit"]')!;
    expect(publish().disabled).toBe(true);
    type(target.querySelector<HTMLInputElement>('input[placeholder="IP:port"]')!, ' 127.0.0.1:9 ');
    expect(publish().disabled).toBe(false);

    click('Edit as JSON');
    const json = target.querySelector('textarea')!;
    expect(json.value).toBe('{}');
    type(json, '{"display_name": ');
    click('Use the form');
    expect(target.querySelector('[role="alert"]')?.textContent).toMatch(/JSON/);
    expect(buttonNamed('Use the form')).toBeDefined();
    // Publishing sends what the text parses to; the backend refuses an array.
    type(json, '[1, 2]');
    publish().click();
    await until('the refusal', () => target.querySelector('.notice.bad') !== null);
    expect(target.querySelector('.notice.bad')?.textContent?.length).toBeGreaterThan(5);
    expect(json.value).toBe('[1, 2]');
  });

  it('an unknown payment kind keeps its own option; "Add my BitNames address" replaces the row and hides itself', async () => {
    await ownName('quinn');
    show(ProfileEditor, { name: 'quinn', onClose: () => {}, onPublished: () => {} });
    await until('the load', () => !text().includes('Loading your current profile…'));
    click('Edit as JSON');
    type(target.querySelector('textarea')!, '{"pay": {"monero": "4abc", "bitnames": "old"}}');
    click('Use the form');
    const selects = () => [...target.querySelectorAll<HTMLSelectElement>('select')];
    expect(selects().map((s) => s.value)).toEqual(['monero', 'bitnames']);
    expect([...selects()[0].options].map((o) => o.value)).toEqual(['bitnames', 'bitcoin', 'paymail', 'monero']);
    const addresses = () => [...target.querySelectorAll<HTMLInputElement>('input[aria-label="Payment address"]')];
    expect(addresses().map((a) => a.placeholder)).toEqual(['address', 'a sidechain address']);
    expect(buttonNamed('Add my BitNames address')).toBeUndefined();
    // Removing the row brings the button back; its address takes the one bitnames row.
    (target.querySelectorAll<HTMLButtonElement>('button[aria-label="Remove payment method"]')[1]).click();
    flushSync();
    click('Add my BitNames address');
    await until('the address', () => selects().length === 2);
    expect(selects().map((s) => s.value)).toEqual(['monero', 'bitnames']);
    expect(addresses()[1].value).not.toBe('old');
    expect(addresses()[1].value.length).toBeGreaterThan(10);
    expect(buttonNamed('Add my BitNames address')).toBeUndefined();
  });
});

describe('YourNamesView', () => {
  it('offline at mounting shows only the header; coming online loads the overview at once', async () => {
    await fake('fake_script', { method: '*', close: true });
    await nodeStatus.refresh();
    expect(nodeStatus.online).toBe(false);
    show(YourNamesView);
    await pause(300);
    expect(text()).not.toContain('Your BitNames');
    expect(target.querySelectorAll('.card')).toHaveLength(0);
    await fake('fake_reset');
    await nodeStatus.refresh();
    await until('the overview', () => text().includes('Register a new BitName'));
  });

  it('drops an availability answer that comes after a newer request was sent', async () => {
    await nodeStatus.refresh();
    show(YourNamesView);
    await until('the overview', () => text().includes('Register a new BitName'));
    await fake('fake_script', { method: 'bitname_data', times: 1, delay_ms: 1500 });
    const input = target.querySelector<HTMLInputElement>('#register-name')!;
    type(input, 'slowname');
    await pause(600);
    expect(text()).toContain('Checking…');
    type(input, 'fastname');
    await until('the newer answer', () => text().includes('“fastname” is available'));
    await pause(1300);
    expect(text()).toContain('“fastname” is available');
    expect(text()).not.toContain('slowname');
    type(input, '   ');
    expect(text()).toContain('Names are case-sensitive');
  });
  it('asks for one overview at a time: the 3 s reload skips its tick while a slow one is under way', async () => {
    await nodeStatus.refresh();
    await api.registerName('waits', { signing_key: true, encryption_key: true, socket_addr_v4: null });
    // Each overview asks the node once whether the wallet has a seed.
    const asked = async (since: number) =>
      ((await fake('fake_requests')) as { method: string; arrived_ms: number }[]).filter(
        (r) => r.method === 'get_wallet_master_xvk' && r.arrived_ms >= since,
      ).length;
    const mounted = Date.now();
    show(YourNamesView);
    await until('the pending registration', () => text().includes('Waiting for the next block…'));
    await fake('fake_script', { method: 'get_wallet_master_xvk', times: 2, delay_ms: 4000 });
    // Mount, then ticks at 3 s (slow, until 7 s), 6 s (skipped) and 9 s.
    await pause(Math.max(0, mounted + 8500 - Date.now()));
    expect(await asked(mounted)).toBe(2);
    // The reservation leaves the backend as a dropped one, so that no later test meets the job.
    await fake('fake_script', { method: 'get_transaction_info', result: null });
    const end = Date.now() + 10_000;
    while (!(await api.identityOverview()).registrations.some((r: { stage: string }) => r.stage === 'failed')) {
      if (Date.now() > end) throw new Error('the reservation never failed');
      await pause(200);
    }
    await api.dismissNameJob('waits');
    expect((await api.identityOverview()).registrations).toEqual([]);
  });
});
