// Profile documents through the editor's form and back, with odd keys, JSON-looking strings,
// big numbers and nested links.
import { describe, expect, it } from 'vitest';
import { documentToForm, emptyProfileForm, formToDocument, isPlainObject, parseExtraValue, safeWebUrl, type ProfileForm } from '../lib/profile';

const form = (part: Partial<ProfileForm>): ProfileForm => ({ ...emptyProfileForm(), ...part });
const roundTrip = (doc: Record<string, unknown>) => formToDocument(documentToForm(doc));
// JSON text keeps key order and own "__proto__" keys, so it compares what would be published.
const text = (v: unknown) => JSON.stringify(v);

describe('parseExtraValue', () => {
  it.each([
    ['42', 42],
    [' 42 ', 42],
    ['-3.5', -3.5],
    ['[1, 2]', [1, 2]],
    ['true', true],
    ['false', false],
    ['null', null],
    ['{"a":{"$bitname":"bob"}}', { a: { $bitname: 'bob' } }],
    ['"2024"', '2024'],
    ['"quoted"', 'quoted'],
    ['42 apples', '42 apples'],
    ['nullable', 'nullable'],
    ['hello', 'hello'],
    ['  hello  ', '  hello  '],
    ['-', '-'],
    ['-x', '-x'],
    ['"unterminated', '"unterminated'],
    ['1e400', '1e400'],
    ['12345678901234567890', '12345678901234567890'],
    ['[9007199254740993]', '[9007199254740993]'],
    ['9007199254740991', 9007199254740991],
    ['', ''],
  ])('%j → %j', (input, value) => expect(parseExtraValue(input)).toEqual(value));
});

describe('formToDocument', () => {
  it('a form of blanks is an empty object', () => {
    expect(
      formToDocument(form({ display_name: ' ', bio: '\n', site: '', links: [{ label: ' ', url: ' ' }], pay: [{ kind: '', address: '' }], extra: [{ key: ' ', value: '1' }] })),
    ).toEqual({});
  });

  it('trims, drops half rows, later duplicates win at the first place, keys in setting order', () => {
    const doc = formToDocument(
      form({
        display_name: ' Alice ',
        site: 'https://a.example',
        links: [
          { label: 'home', url: 'https://one' },
          { label: 'x', url: '' },
          { label: 'blog', url: 'https://blog' },
          { label: 'home', url: ' https://two ' },
        ],
        pay: [{ kind: '', address: 'bc1q' }, { kind: 'bitcoin', address: ' bc1qxyz ' }],
        extra: [{ key: 'b', value: '1' }, { key: 'a', value: 'text' }],
      }),
    );
    expect(text(doc)).toBe(
      text({ display_name: 'Alice', site: 'https://a.example', links: { home: 'https://two', blog: 'https://blog' }, pay: { bitcoin: 'bc1qxyz' }, b: 1, a: 'text' }),
    );
  });

  it('an extra row may fill a known key the form left empty, never one it set', () => {
    expect(formToDocument(form({ bio: 'hi', extra: [{ key: 'bio', value: 'other' }] }))).toEqual({ bio: 'hi' });
    expect(formToDocument(form({ extra: [{ key: 'bio', value: '7' }] }))).toEqual({ bio: 7 });
    expect(formToDocument(form({ extra: [{ key: 'k', value: '1' }, { key: ' k ', value: '2' }] }))).toEqual({ k: 1 });
  });

  it('"__proto__" and "constructor" are keys of the document', () => {
    const doc = formToDocument(
      form({ links: [{ label: '__proto__', url: 'https://p' }], extra: [{ key: '__proto__', value: '{"polluted":true}' }, { key: 'constructor', value: 'c' }] }),
    );
    expect(Object.getPrototypeOf(doc)).toBe(Object.prototype);
    expect(Object.keys(doc)).toEqual(['links', '__proto__', 'constructor']);
    expect(text(doc)).toBe('{"links":{"__proto__":"https://p"},"__proto__":{"polluted":true},"constructor":"c"}');
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });
});

describe('documentToForm', () => {
  it('null or a missing document is the empty form', () => {
    expect(documentToForm(null)).toEqual(emptyProfileForm());
    expect(documentToForm(undefined)).toEqual(emptyProfileForm());
  });

  it('known fields of the wrong kind travel as extras', () => {
    const f = documentToForm({ display_name: 5, bio: 'b', links: ['x'], pay: 'no', site: 'not a url' });
    expect(f).toEqual(
      form({ bio: 'b', site: 'not a url', extra: [{ key: 'display_name', value: '5' }, { key: 'links', value: '["x"]' }, { key: 'pay', value: 'no' }] }),
    );
  });

  it('link values: text as typed, other values and empty text as JSON text; pay addresses only as text', () => {
    const f = documentToForm({ links: { a: 'https://a', b: '', c: { $bitname: 'bob' }, d: 3, e: '2024' }, pay: { bitcoin: 'bc1', odd: 5 } });
    expect(f.links).toEqual([
      { label: 'a', url: 'https://a' },
      { label: 'b', url: '""' },
      { label: 'c', url: '{"$bitname":"bob"}' },
      { label: 'd', url: '3' },
      { label: 'e', url: '"2024"' },
    ]);
    expect(f.pay).toEqual([{ kind: 'bitcoin', address: 'bc1' }, { kind: 'odd', address: '' }]);
  });
});

describe('round trips', () => {
  const docs: [string, Record<string, unknown>][] = [
    ['well-formed fields', { display_name: 'Alice', bio: 'line one\nline two', site: 'https://alice.example/', links: { home: 'https://h', chat: 'matrix:@a' }, pay: { bitcoin: 'bc1q', bitnames: 'addr' } }],
    ['JSON-looking strings', { year: '2024', flag: 'true', nothing: 'null', list: '[1]', quoted: '"q"', neg: '-1', spaced: '  padded  ', empty: '' }],
    ['numbers', { max: 9007199254740991, min: -9007199254740991, neg: -0.25, small: 1.5e-7, zero: 0 }],
    ['nested links and errors', { links: { friend: { $bitname: 'bob' }, broken: { $error: 'timeout' }, list: [{ $bitname: 'c' }, 'x'] }, deep: { a: { b: [1, { $bitname: 'd' }] } } }],
    ['odd keys', JSON.parse('{"__proto__":{"x":1},"constructor":"c","toString":2,"hasOwnProperty":null}')],
    ['link texts that a reader would change', { links: { year: '2024', padded: ' https://p ', yes: 'true', q: '"x"' } }],
  ];

  it.each(docs)('%s', (_what, doc) => {
    expect(text(roundTrip(doc))).toBe(text(doc));
  });

  it('a number a double cannot hold exactly is kept as its text', () => {
    expect(roundTrip({ big: 2 ** 60 })).toEqual({ big: String(2 ** 60) });
    expect(formToDocument(form({ extra: [{ key: 'id', value: '12345678901234567890' }] }))).toEqual({ id: '12345678901234567890' });
  });

  it('a wrongly typed known field comes back under its own key', () => {
    expect(text(roundTrip({ display_name: 42, links: ['a'] }))).toBe(text({ display_name: 42, links: ['a'] }));
  });
});

describe('safeWebUrl and isPlainObject', () => {
  it.each([
    ['https://example.org', 'https://example.org/'],
    ['  http://example.org/a b  ', 'http://example.org/a%20b'],
    ['HTTPS://EXAMPLE.org', 'https://example.org/'],
    ['ftp://example.org', null],
    ['mailto:a@example.org', null],
    ['javascript:alert(1)', null],
    ['example.org', null],
    ['/relative', null],
    [42, null],
    [null, null],
  ])('%j → %j', (value, url) => expect(safeWebUrl(value)).toBe(url));

  it.each([
    [{}, true],
    [[], false],
    [null, false],
    ['x', false],
    [Object.create(null), true],
  ])('isPlainObject %j is %s', (value, yes) => expect(isPlainObject(value)).toBe(yes));
});
