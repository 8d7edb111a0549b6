// Typed amounts, fees and prices as the page reads them.
import { describe, expect, it } from 'vitest';
import { btcToSats, readNumber, readSats } from '../lib/amount';

describe('btcToSats', () => {
  it.each([
    ['0.29', 29_000_000],
    ['1.5', 150_000_000],
    ['  0.01 ', 1_000_000],
    ['0.000000005', 1],
    ['0.000000004', 0],
    ['0.000000015', 2],
    ['0.0000000149', 1],
    ['0.000000025', 3],
    ['1e-8', 1],
    ['2.9E-1', 29_000_000],
    ['.5', 50_000_000],
    ['5.', 500_000_000],
    ['+0.1', 10_000_000],
    ['-1', -100_000_000],
    ['-0.000000005', 0],
    ['-0.000000006', -1],
    ['21000000', 2_100_000_000_000_000],
    ['', 0],
    ['   ', 0],
    ['0,5', 0],
    ['0x10', 0],
    ['Infinity', 0],
    ['NaN', 0],
    ['1e', 0],
    ['1.2.3', 0],
    ['1 000', 0],
    ['٣', 0],
  ])('%j is %d sats', (text, sats) => {
    expect(btcToSats(text)).toBe(sats);
  });
});

describe('readNumber and readSats', () => {
  it.each([
    ['1000', 1000],
    [' 1000.5 ', 1000.5],
    ['1e3', 1000],
    ['-5', -5],
    ['0', 0],
    ['', null],
    ['0b11', null],
    ['0x1f', null],
    ['Infinity', null],
    ['-Infinity', null],
    ['1e999', null],
    ['10,000', null],
    ['10_000', null],
    ['12abc', null],
  ])('%j reads as %j', (text, value) => {
    expect(readNumber(text)).toBe(value);
    expect(readSats(text)).toBe(value ?? 0);
  });
});
