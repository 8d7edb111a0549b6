// Long lists written straight into the document, their rows in blocks: the browser sets aside the
// layout and drawing of a whole block off screen at once, and a list that changes keeps the
// element of every row that stays, so focus and scroll stay where they were.

export interface Placed<T> {
  item: T;
  element: Element;
}

export interface BlockRows<K, T> {
  // Rows per block.
  size: number;
  key(item: T): K;
  // A new element for the item.
  make(item: T): Element;
  // An empty block for rows to stand in.
  block(doc: Document): Element;
  // Brings an element standing for the key up to a newer item of that key. Without it, a newer
  // item gets an element of its own.
  refill?(element: Element, item: T): void;
}

// Puts the elements of `items` in `list`, in their order, in blocks. `shown` is what the last call
// returned: the element of each key that stays is kept and moved only if it must. Only the first
// `now` items are placed: the blocks of the others stand empty until a later call fills them.
// Returns the map for the next call.
export function placeInBlocks<K, T>(
  list: Element,
  items: readonly T[],
  shown: ReadonlyMap<K, Placed<T>>,
  rows: BlockRows<K, T>,
  now: number = items.length,
): Map<K, Placed<T>> {
  const placing = Math.min(now, items.length);
  const doc = list.ownerDocument;
  const next = new Map<K, Placed<T>>();
  const blocks = Math.ceil(items.length / rows.size);

  // The element for one item: kept when its key was shown; a second item with a key already
  // placed gets one that is not kept (the next call puts it right or takes it away).
  const elementOf = (item: T): Element => {
    const key = rows.key(item);
    if (next.has(key)) return rows.make(item);
    const was = shown.get(key);
    let element: Element;
    if (was === undefined) element = rows.make(item);
    else if (was.item === item) element = was.element;
    else if (rows.refill !== undefined) {
      rows.refill(was.element, item);
      element = was.element;
    } else element = rows.make(item);
    next.set(key, { item, element });
    return element;
  };

  const staying = new Set<K>();
  let keeps = false;
  if (shown.size > 0) {
    for (const item of items) staying.add(rows.key(item));
    for (const key of shown.keys()) {
      if (staying.has(key)) {
        keeps = true;
        break;
      }
    }
  }
  // Nothing stays (the first call, or a search that swaps every row): the list is written afresh
  // in one change of the document rather than row by row.
  if (!keeps) {
    const all = doc.createDocumentFragment();
    for (let b = 0; b < blocks; b++) {
      const block = all.appendChild(rows.block(doc));
      const end = Math.min(placing, (b + 1) * rows.size);
      for (let i = b * rows.size; i < end; i++) block.appendChild(elementOf(items[i]));
    }
    list.replaceChildren(all);
    return next;
  }

  for (const [key, placed] of shown) if (!staying.has(key)) placed.element.remove();
  while (list.children.length > blocks) list.lastElementChild!.remove();
  while (list.children.length < blocks) list.appendChild(rows.block(doc));
  for (let b = 0; b < blocks; b++) {
    const block = list.children[b];
    let cursor = block.firstElementChild;
    const end = Math.min(placing, (b + 1) * rows.size);
    for (let i = b * rows.size; i < end; i++) {
      const element = elementOf(items[i]);
      if (element === cursor) cursor = cursor.nextElementSibling;
      else block.insertBefore(element, cursor);
    }
    // What is left here belongs to a later block, which takes it in its turn, to an item not placed
    // yet, or to nobody.
    while (cursor !== null) {
      const after = cursor.nextElementSibling;
      cursor.remove();
      cursor = after;
    }
  }
  return next;
}

// An element of `tag` with `className`, holding one empty text node for its text.
export function textElement(doc: Document, tag: string, className: string): Element {
  const element = doc.createElement(tag);
  element.className = className;
  element.append('');
  return element;
}

// A list kept in `list` across changes. `show` with `first` places only that many items before the
// next frame is drawn; the rest follow when the page is idle, a block at a time for as long as the
// idle time lasts, so that input is never kept waiting behind rows out of sight. A newer change
// drops what was left of the older one.
export class BlockList<K, T> {
  readonly #list: Element;
  readonly #rows: BlockRows<K, T>;
  #placed = new Map<K, Placed<T>>();
  #rest: { frame: number; idle: number } | null = null;

  constructor(list: Element, rows: BlockRows<K, T>) {
    this.#list = list;
    this.#rows = rows;
  }

  get placed(): ReadonlyMap<K, Placed<T>> {
    return this.#placed;
  }

  show(items: readonly T[], first: number = items.length): void {
    this.cancel();
    this.#placed = placeInBlocks(this.#list, items, this.#placed, this.#rows, first);
    if (first >= items.length) return;
    const rest = { frame: 0, idle: 0 };
    let placed = first;
    const step = (deadline: IdleDeadline) => {
      if (this.#rest !== rest) return;
      do {
        // Up to the end of the block after the one the last step ended in.
        placed = Math.min(items.length, (Math.floor(placed / this.#rows.size) + 1) * this.#rows.size);
        this.#placed = placeInBlocks(this.#list, items, this.#placed, this.#rows, placed);
      } while (placed < items.length && deadline.timeRemaining() > IDLE_MARGIN_MS && !inputPending());
      if (placed < items.length) rest.idle = requestIdleCallback(step, { timeout: IDLE_WAIT_MS });
      else this.#rest = null;
    };
    rest.frame = requestAnimationFrame(() => {
      rest.idle = requestIdleCallback(step, { timeout: IDLE_WAIT_MS });
    });
    this.#rest = rest;
  }

  // Drops what was left for later.
  cancel(): void {
    if (this.#rest === null) return;
    cancelAnimationFrame(this.#rest.frame);
    cancelIdleCallback(this.#rest.idle);
    this.#rest = null;
  }
}

// Whether the user's input waits to be handled, where the browser can tell.
function inputPending(): boolean {
  const scheduling = (navigator as Navigator & { scheduling?: { isInputPending?: () => boolean } }).scheduling;
  return scheduling?.isInputPending?.() === true;
}

// A block is placed in idle time only while this much of it is left; a page that is never idle
// still gets its rows after this long.
const IDLE_MARGIN_MS = 4;
const IDLE_WAIT_MS = 100;
