// Name suggestions under a text field, drawn by the page in its own colours (a browser's datalist
// popup cannot be styled and ignores the theme). A listbox that follows the combobox pattern:
// arrows move through it, Enter or a click takes a name, Escape closes it. With `multiple` the
// field holds names separated by commas and only the one being typed is completed.

export interface SuggestOptions {
  names: string[];
  multiple?: boolean;
  // How many names the list shows at most.
  limit?: number;
}

let nextId = 0;

// The part of the text that is being typed: after the last comma when several names are allowed.
export function typedPart(text: string, multiple: boolean): { head: string; part: string } {
  if (!multiple) return { head: '', part: text.trim() };
  const at = text.lastIndexOf(',');
  return { head: at < 0 ? '' : text.slice(0, at + 1), part: text.slice(at + 1).trim() };
}

// The names that fit what is typed: those that start with it first, then those that hold it, each
// in the order given; nothing before a letter is typed, and nothing once a whole name is.
export function matchingNames(names: string[], typed: string, limit = 8): string[] {
  const t = typed.toLowerCase();
  if (t === '' || names.some((n) => n.toLowerCase() === t)) return [];
  const starts = names.filter((n) => n.toLowerCase().startsWith(t));
  const holds = names.filter((n) => !n.toLowerCase().startsWith(t) && n.toLowerCase().includes(t));
  return [...starts, ...holds].slice(0, limit);
}

export function suggest(input: HTMLInputElement, initial: SuggestOptions) {
  let options = initial;
  let shown: string[] = [];
  let active = -1;
  const id = `suggest-${++nextId}`;
  const list = document.createElement('ul');
  list.id = id;
  list.className = 'suggest-list';
  list.setAttribute('role', 'listbox');
  list.hidden = true;
  input.insertAdjacentElement('afterend', list);
  input.parentElement?.classList.add('suggest-anchor');
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-autocomplete', 'list');
  input.setAttribute('aria-controls', id);
  input.setAttribute('aria-expanded', 'false');

  function close(): void {
    list.hidden = true;
    shown = [];
    active = -1;
    input.setAttribute('aria-expanded', 'false');
    input.removeAttribute('aria-activedescendant');
  }

  function mark(): void {
    [...list.children].forEach((li, i) => li.setAttribute('aria-selected', String(i === active)));
    if (active >= 0) {
      input.setAttribute('aria-activedescendant', `${id}-${active}`);
      (list.children[active] as HTMLElement).scrollIntoView({ block: 'nearest' });
    } else input.removeAttribute('aria-activedescendant');
  }

  function open(): void {
    if (input.disabled) return close();
    const { part } = typedPart(input.value, options.multiple ?? false);
    shown = matchingNames(options.names, part, options.limit);
    if (shown.length === 0) return close();
    active = -1;
    list.replaceChildren(
      ...shown.map((name, i) => {
        const li = document.createElement('li');
        li.id = `${id}-${i}`;
        li.setAttribute('role', 'option');
        li.textContent = name;
        // Taken on the press, before the field loses the focus and the list closes.
        li.addEventListener('mousedown', (e) => {
          e.preventDefault();
          take(name);
        });
        return li;
      }),
    );
    list.style.top = `${input.offsetTop + input.offsetHeight + 4}px`;
    list.style.left = `${input.offsetLeft}px`;
    list.style.width = `${input.offsetWidth}px`;
    list.hidden = false;
    input.setAttribute('aria-expanded', 'true');
    mark();
  }

  function take(name: string): void {
    const { head } = typedPart(input.value, options.multiple ?? false);
    input.value = options.multiple ? `${head}${head === '' ? '' : ' '}${name}` : name;
    // Bound values and the field's own handlers learn of the change as from typing.
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
    close();
  }

  function key(e: KeyboardEvent): void {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (list.hidden) open();
      if (shown.length === 0) return;
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      active = (active + step + shown.length + 1) % (shown.length + 1);
      if (active === shown.length) active = -1;
      mark();
    } else if (e.key === 'Enter' && !list.hidden && active >= 0) {
      e.preventDefault();
      e.stopImmediatePropagation();
      take(shown[active]);
    } else if (e.key === 'Escape' && !list.hidden) {
      e.preventDefault();
      close();
    }
  }

  const typed = (e: Event) => {
    if (e.isTrusted) open();
  };
  input.addEventListener('input', typed);
  input.addEventListener('blur', close);
  // Before the field's own key handlers, so that Enter on a name takes the name only.
  input.addEventListener('keydown', key, { capture: true });

  return {
    update(next: SuggestOptions) {
      options = next;
      if (!list.hidden) open();
    },
    destroy() {
      input.removeEventListener('input', typed);
      input.removeEventListener('blur', close);
      input.removeEventListener('keydown', key, { capture: true });
      list.remove();
    },
  };
}
