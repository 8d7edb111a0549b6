// The profile document as the page reads and edits it, and the conversions between the document
// and the editor's form. Document keys are free, so they are only ever set as own properties:
// "__proto__" or "constructor" is a key like any other.

export type ProfileDocument = Record<string, unknown>;

export const PROFILE_FIELDS = ['display_name', 'bio', 'site', 'links', 'pay'] as const;

export const PAY_KINDS = [
  { kind: 'bitnames', label: 'BitNames', hint: 'a sidechain address' },
  { kind: 'bitcoin', label: 'Bitcoin', hint: 'bc1…' },
  { kind: 'paymail', label: 'Paymail', hint: 'you@example.com' },
] as const;

export interface ProfileForm {
  display_name: string;
  bio: string;
  site: string;
  links: { label: string; url: string }[];
  pay: { kind: string; address: string }[];
  extra: { key: string; value: string }[];
}

const TEXT_FIELDS = ['display_name', 'bio', 'site'] as const;

export function emptyProfileForm(): ProfileForm {
  return { display_name: '', bio: '', site: '', links: [], pay: [], extra: [] };
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function setOwn(target: Record<string, unknown>, key: string, value: unknown): void {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

// A number that JSON text holds but a double would not keep (an overflow, a long integer).
function losesNumbers(value: unknown): boolean {
  if (typeof value === 'number') return !Number.isFinite(value) || (Number.isInteger(value) && Math.abs(value) > Number.MAX_SAFE_INTEGER);
  if (Array.isArray(value)) return value.some(losesNumbers);
  if (isPlainObject(value)) return Object.values(value).some(losesNumbers);
  return false;
}

const LOOKS_LIKE_JSON = /^(?:[[{"]|true|false|null|-?\d)/;

export function parseExtraValue(text: string): unknown {
  const trimmed = text.trim();
  if (!LOOKS_LIKE_JSON.test(trimmed)) return text;
  try {
    const parsed: unknown = JSON.parse(trimmed);
    return losesNumbers(parsed) ? text : parsed;
  } catch {
    return text;
  }
}

const readLink = (url: string): unknown => parseExtraValue(url.trim());

export function formToDocument(form: ProfileForm): ProfileDocument {
  const doc: ProfileDocument = {};
  for (const field of TEXT_FIELDS) {
    const text = form[field].trim();
    if (text) setOwn(doc, field, text);
  }
  const links: Record<string, unknown> = {};
  for (const row of form.links) {
    const label = row.label.trim();
    if (label && row.url.trim()) setOwn(links, label, readLink(row.url));
  }
  if (Object.keys(links).length > 0) setOwn(doc, 'links', links);
  const pay: Record<string, unknown> = {};
  for (const row of form.pay) {
    const kind = row.kind.trim();
    const address = row.address.trim();
    if (kind && address) setOwn(pay, kind, address);
  }
  if (Object.keys(pay).length > 0) setOwn(doc, 'pay', pay);
  for (const row of form.extra) {
    const key = row.key.trim();
    if (!key || Object.hasOwn(doc, key)) continue;
    setOwn(doc, key, parseExtraValue(row.value));
  }
  return doc;
}

function knownAndWellFormed(key: string, value: unknown): boolean {
  if (key === 'display_name' || key === 'bio' || key === 'site') return typeof value === 'string';
  if (key === 'links' || key === 'pay') return isPlainObject(value);
  return false;
}

export function documentToForm(doc: ProfileDocument | null | undefined): ProfileForm {
  const form = emptyProfileForm();
  if (!isPlainObject(doc)) return form;
  for (const field of TEXT_FIELDS) {
    const value = Object.hasOwn(doc, field) ? doc[field] : undefined;
    form[field] = typeof value === 'string' ? value : '';
  }
  const links = Object.hasOwn(doc, 'links') ? doc.links : undefined;
  if (isPlainObject(links)) {
    for (const [label, value] of Object.entries(links)) {
      const plain = typeof value === 'string' && value !== '' && readLink(value) === value;
      form.links.push({ label, url: plain ? value : JSON.stringify(value) });
    }
  }
  const pay = Object.hasOwn(doc, 'pay') ? doc.pay : undefined;
  if (isPlainObject(pay)) {
    for (const [kind, address] of Object.entries(pay)) form.pay.push({ kind, address: typeof address === 'string' ? address : '' });
  }
  for (const [key, value] of Object.entries(doc)) {
    if (knownAndWellFormed(key, value)) continue;
    const plain = typeof value === 'string' && parseExtraValue(value) === value;
    form.extra.push({ key, value: plain ? value : JSON.stringify(value) });
  }
  return form;
}

export function safeWebUrl(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  let url: URL;
  try {
    url = new URL(value.trim());
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}
