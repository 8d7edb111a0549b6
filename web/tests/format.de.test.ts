// Under a German locale amounts keep the en-US grouping and point; prices follow the locale.
import { expect, it } from 'vitest';
import { formatBtc, formatPrice } from '../lib/format';

it('formatBtc is the same under de-DE', () => {
  expect((1234.5).toLocaleString()).toBe('1.234,5');
  expect(formatBtc(123_456_789_012)).toBe('1,234.56789012 BTC');
  expect(formatBtc(150_000_000)).toBe('1.50 BTC');
  expect(formatPrice(5000)).toBe('5.000 sats');
});
