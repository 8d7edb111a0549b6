// The Lookup view's directory rows, made by copying one finished row and setting its texts: a
// search that swaps every shown row then costs little more than the browser's own layout.
import { textElement, type BlockRows } from '../lib/blockList';
import { shortHash } from '../lib/format';
import type { DirectoryEntry } from './lookup';

export const BLOCK_ROWS = 25;

// One row: <button.row[.selected] data-hash><span.seq>seq</span><span.name>name or short hash</span>
// <span.tags>[yours][keys changed]</span></button>, every text set as text. `selected` is the hash
// of the selected entry when a row is written.
export function directoryRowsIn(doc: Document, selected: () => string | null): BlockRows<string, DirectoryEntry> {
  const template = doc.createElement('button');
  template.type = 'button';
  template.className = 'row';
  template.appendChild(textElement(doc, 'span', 'seq mono faint'));
  template.appendChild(textElement(doc, 'span', 'name'));
  template.appendChild(doc.createElement('span')).className = 'tags';
  const tag = (tone: string, text: string) => {
    const element = textElement(doc, 'span', `tag ${tone}`);
    (element.firstChild as Text).data = text;
    return element;
  };

  const refill = (row: Element, entry: DirectoryEntry) => {
    const seq = row.firstChild as Element;
    const name = seq.nextSibling as Element;
    const tags = row.lastChild as Element;
    row.className = entry.hash === selected() ? 'row selected' : 'row';
    row.setAttribute('data-hash', entry.hash);
    (seq.firstChild as Text).data = entry.seq_id;
    name.className = entry.name !== null ? 'name' : 'name unnamed mono faint';
    (name.firstChild as Text).data = entry.name ?? shortHash(entry.hash);
    const mine = entry.is_mine === true;
    const changed = entry.contact?.status === 'keys_changed';
    if (mine || changed || tags.firstChild !== null) {
      tags.replaceChildren();
      if (mine) tags.appendChild(tag('ok', 'yours'));
      if (changed) tags.appendChild(tag('warn', 'keys changed'));
    }
  };

  return {
    size: BLOCK_ROWS,
    key: (entry) => entry.hash,
    make(entry) {
      const row = template.cloneNode(true) as Element;
      refill(row, entry);
      return row;
    },
    refill,
    block(d) {
      const block = d.createElement('div');
      block.className = 'block';
      return block;
    },
  };
}

// The hash of the directory row an event happened in, within `list`.
export function rowHashAt(list: Element, event: Event): string | null {
  const target = event.target instanceof Element ? event.target : null;
  const row = target?.closest('button.row') ?? null;
  return row !== null && list.contains(row) ? row.getAttribute('data-hash') : null;
}
