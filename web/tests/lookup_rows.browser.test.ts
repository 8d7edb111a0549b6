// The Lookup view's directory rows on a real document in Chromium: their blocks and texts, what a
// search keeps and moves, a reload that changes an entry in place, and the row an event hit.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BlockList, placeInBlocks, type Placed } from '../lib/blockList';
import type { DirectoryEntry } from '../views/lookup';
import { BLOCK_ROWS, directoryRowsIn, rowHashAt } from '../views/lookupRows';

const hashOf = (n: number) => n.toString(16).padStart(64, '0');
const entry = (n: number, over: Partial<DirectoryEntry> = {}): DirectoryEntry => ({
  hash: hashOf(n),
  name: `name${n}`,
  seq_id: String(n),
  is_mine: false,
  contact: null,
  last_change_ms: null,
  signing_key: null,
  encryption_key: null,
  paymail_fee_sats: null,
  ...over,
});
const entries = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => entry(from + i));

let list: HTMLElement;
let selected: string | null;
let shown: Map<string, Placed<DirectoryEntry>>;
const place = (items: DirectoryEntry[]) => {
  shown = placeInBlocks(list, items, shown, directoryRowsIn(document, () => selected));
};
beforeEach(() => {
  list = document.createElement('div');
  document.body.append(list);
  selected = null;
  shown = new Map();
});
afterEach(() => list.remove());

const rows = () => [...list.querySelectorAll('button.row')] as HTMLButtonElement[];
const hashes = () => rows().map((row) => row.dataset.hash);
const blockSizes = () => [...list.children].map((block) => block.children.length);

describe('the directory rows', () => {
  it('writes each entry as a button in its block, its texts as text', () => {
    const odd = entry(0, { name: '<img src=x onerror=alert(1)>', is_mine: true, contact: { status: 'keys_changed' } });
    const items = [odd, entry(1, { name: null }), ...entries(2, 60)];
    selected = hashOf(1);
    place(items);

    expect(blockSizes()).toEqual([BLOCK_ROWS, BLOCK_ROWS, 10]);
    expect(hashes()).toEqual(items.map((e) => e.hash));
    const [first, unnamed, plain] = rows();
    expect(first.type).toBe('button');
    expect(first.querySelector('.name')!.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(first.querySelector('img')).toBeNull();
    expect([...first.querySelectorAll('.tag')].map((t) => [t.className, t.textContent])).toEqual([
      ['tag ok', 'yours'],
      ['tag warn', 'keys changed'],
    ]);
    expect(unnamed.className).toBe('row selected');
    expect(unnamed.querySelector('.name')!.className).toBe('name unnamed mono faint');
    expect(unnamed.querySelector('.name')!.textContent).toBe(`${'0'.repeat(8)}…0001`);
    expect(plain.className).toBe('row');
    expect(plain.querySelector('.seq')!.textContent).toBe('2');
    expect(plain.querySelector('.tags')!.childNodes.length).toBe(0);
  });

  it('keeps the element of every entry a search keeps, and drops the rest', () => {
    place(entries(0, 100));
    const before = new Map(rows().map((row) => [row.dataset.hash, row]));
    // A row that keeps its place keeps the focus.
    const focused = before.get(hashOf(4))!;
    focused.focus();

    const kept = entries(0, 100).filter((e) => e.seq_id.includes('4'));
    place(kept);
    expect(hashes()).toEqual(kept.map((e) => e.hash));
    expect(blockSizes()).toEqual([kept.length]);
    for (const row of rows()) expect(row).toBe(before.get(row.dataset.hash));
    expect(document.activeElement).toBe(focused);
    expect(before.get(hashOf(1))!.isConnected).toBe(false);

    // The other order, then the search cleared: the others come back around the same elements.
    place([...kept].reverse());
    expect(hashes()).toEqual([...kept].reverse().map((e) => e.hash));
    for (const row of rows()) expect(row).toBe(before.get(row.dataset.hash));
    place(entries(0, 100));
    expect(hashes()).toEqual(entries(0, 100).map((e) => e.hash));
    expect(blockSizes()).toEqual([BLOCK_ROWS, BLOCK_ROWS, BLOCK_ROWS, BLOCK_ROWS]);
    expect(rows()[4]).toBe(focused);
    // A search that keeps none of them writes the list afresh.
    place(entries(200, 230));
    expect(hashes()).toEqual(entries(200, 230).map((e) => e.hash));
    expect(blockSizes()).toEqual([BLOCK_ROWS, 5]);
    expect(focused.isConnected).toBe(false);
    place([]);
    expect(list.children.length).toBe(0);
  });

  it('brings a kept row up to a reloaded entry without a new element', () => {
    place([entry(1, { name: null }), entry(2, { is_mine: true })]);
    const [one, two] = rows();
    selected = hashOf(2);
    // The backend learned the first name; the second is no longer the user's.
    place([entry(1, { name: 'carol', contact: { status: 'keys_changed' } }), entry(2)]);
    expect(rows()[0]).toBe(one);
    expect(rows()[1]).toBe(two);
    expect(one.querySelector('.name')!.className).toBe('name');
    expect(one.querySelector('.name')!.textContent).toBe('carol');
    expect(one.querySelector('.tags')!.textContent).toBe('keys changed');
    expect(two.querySelector('.tags')!.childNodes.length).toBe(0);
    expect(two.className).toBe('row selected');
  });

  it('shows a hash that comes twice twice, and puts the list right on the next call', () => {
    place([entry(1), entry(2), entry(1)]);
    expect(hashes()).toEqual([hashOf(1), hashOf(2), hashOf(1)]);
    place([entry(2)]);
    expect(hashes()).toEqual([hashOf(2)]);
  });

  it('finds the row an event happened in, and none outside the list', () => {
    place(entries(0, 3));
    const inner = rows()[1].querySelector('.name')!;
    const hit = (target: EventTarget) => {
      let hash: string | null = 'unset';
      const listen = (event: Event) => (hash = rowHashAt(list, event));
      document.addEventListener('click', listen);
      target.dispatchEvent(new MouseEvent('click', { bubbles: true }));
      document.removeEventListener('click', listen);
      return hash;
    };
    expect(hit(inner)).toBe(hashOf(1));
    expect(hit(rows()[2])).toBe(hashOf(2));
    expect(hit(list)).toBeNull();
    const outside = document.createElement('button');
    outside.className = 'row';
    outside.dataset.hash = 'x';
    document.body.append(outside);
    expect(hit(outside)).toBeNull();
    outside.remove();
  });

  it('shows only the first rows before the frame, the rest after it, unless a newer list comes', async () => {
    const blocks = new BlockList(list, directoryRowsIn(document, () => selected));
    const settle = () => new Promise((done) => setTimeout(done, 400));
    blocks.show(entries(0, 100), 10);
    expect(hashes()).toEqual(entries(0, 10).map((e) => e.hash));
    // Every block is there from the start, so the list is as tall as it will be.
    expect(blockSizes()).toEqual([10, 0, 0, 0]);
    await vi.waitFor(() => expect(rows().length).toBe(100));
    expect(hashes()).toEqual(entries(0, 100).map((e) => e.hash));
    expect(blocks.placed.size).toBe(100);

    // A newer list before the rest was placed: the older rest never lands.
    blocks.show(entries(500, 600), BLOCK_ROWS);
    blocks.show(entries(700, 760));
    expect(hashes()).toEqual(entries(700, 760).map((e) => e.hash));
    await settle();
    expect(hashes()).toEqual(entries(700, 760).map((e) => e.hash));

    blocks.show(entries(0, 60), BLOCK_ROWS);
    blocks.cancel();
    await settle();
    expect(blockSizes()).toEqual([BLOCK_ROWS, 0, 0]);
  });
});
