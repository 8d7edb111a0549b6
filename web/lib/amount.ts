// How the page reads the numbers typed into amount, fee and price fields: blanks around, an
// optional sign, digits with one decimal point, an optional exponent, and nothing else. Unlike
// JavaScript's Number, hexadecimal, "Infinity" and a comma are not numbers here.
import { SATS_PER_BTC } from './format';

const SATS_DIGITS = String(SATS_PER_BTC).length - 1;
const NUMBER = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

export function readNumber(text: string): number | null {
  const t = text.trim();
  if (!NUMBER.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

// The decimal digits and the power of ten that the text stands for, so that an amount in BTC can
// be rounded to whole sats without binary fractions deciding which way a half goes.
function decimalParts(text: string): { negative: boolean; digits: string; exponent: number } | null {
  const t = text.trim();
  if (!NUMBER.test(t)) return null;
  const negative = t.startsWith('-');
  const body = t.replace(/^[+-]/, '');
  const [mantissa, exp = '0'] = body.split(/[eE]/);
  const [whole, fraction = ''] = mantissa.split('.');
  const digits = (whole + fraction).replace(/^0+(?=\d)/, '');
  return { negative, digits, exponent: Number(exp) - fraction.length };
}

// An amount typed in BTC as whole sats, halves rounded up; 0 when the text is not a number.
export function btcToSats(text: string): number {
  const parts = decimalParts(text);
  if (parts === null) return 0;
  const { negative, digits } = parts;
  const shift = parts.exponent + SATS_DIGITS;
  if (Math.abs(shift) > 400) {
    // Beyond any amount that exists: let the ordinary conversion say how large or small.
    const n = readNumber(text) ?? 0;
    return Math.floor(n * SATS_PER_BTC + 0.5);
  }
  let sats: bigint;
  if (shift >= 0) {
    sats = BigInt(digits + '0'.repeat(shift));
  } else {
    const cut = digits.length + shift;
    const kept = cut > 0 ? BigInt(digits.slice(0, cut)) : 0n;
    const first = cut >= 0 ? digits.charAt(cut) : '0';
    const rest = cut >= 0 ? digits.slice(cut + 1) : digits;
    // Halves go up, towards the larger number: for a negative amount a half is dropped.
    const half = first === '5' && /^0*$/.test(rest);
    const above = first > '5' || (first === '5' && !half);
    sats = kept;
    if (above || (half && !negative)) sats += 1n;
  }
  const n = Number(sats);
  return negative ? (n === 0 ? 0 : -n) : n;
}

// A fee or a price typed in sats, taken as it reads (not rounded); 0 when not a number.
export function readSats(text: string): number {
  return readNumber(text) ?? 0;
}
