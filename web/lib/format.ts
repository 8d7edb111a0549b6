// How the page writes amounts, keys, hashes, prices and times, and which armored block a text holds.

export const SATS_PER_BTC = 100_000_000;

export const SIGNED_BEGIN = '-----BEGIN BITNAMES SIGNED MESSAGE-----';
export const ENCRYPTED_BEGIN = '-----BEGIN BITNAMES ENCRYPTED MESSAGE-----';
export const PASSWORD_BEGIN = '-----BEGIN BITNAMES PASSWORD MESSAGE-----';

// A count with its noun, singular for exactly one: "1 block", "2 blocks". `many` for a noun
// whose plural is not the singular with an "s".
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

// Thousands separated by commas, as en-US writes them whatever the user's locale.
function groupThousands(digits: string): string {
  return digits.length <= 3 ? digits : digits.replace(/\B(?=(\d{3})+$)/g, ',');
}

// Worked in whole sats as integers, so that no amount picks up a binary fraction on the way. Every
// amount that exists is a safe integer and is worked as a number; larger ones take BigInt.
export function formatBtc(sats: number): string {
  if (!Number.isFinite(sats)) return `${sats} BTC`;
  const negative = sats < 0;
  const whole = Math.round(Math.abs(sats));
  let coins: string;
  let rest: string;
  if (whole <= Number.MAX_SAFE_INTEGER) {
    const below = whole % SATS_PER_BTC;
    coins = String((whole - below) / SATS_PER_BTC);
    rest = String(below);
  } else {
    const big = BigInt(whole);
    const per = BigInt(SATS_PER_BTC);
    coins = (big / per).toString();
    rest = (big % per).toString();
  }
  let fraction = rest === '0' ? '' : rest.padStart(8, '0').replace(/0+$/, '');
  if (fraction.length < 2) fraction = fraction.padEnd(2, '0');
  const sign = negative && whole !== 0 ? '-' : '';
  return `${sign}${groupThousands(coins)}.${fraction} BTC`;
}

export function shortenKey(value: string, head = 6, tail = 6): string {
  const one = value.lastIndexOf('1');
  const prefix = one > 0 ? value.slice(0, one + 1) : '';
  const rest = value.slice(prefix.length);
  if (rest.length <= head + tail + 1) return value;
  return `${prefix}${rest.slice(0, head)}…${rest.slice(rest.length - tail)}`;
}

export function shortHash(text: string): string {
  return `${text.slice(0, 8)}…${text.slice(-4)}`;
}

const roundHalfUp = (x: number) => Math.floor(x + 0.5);

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function relativeTime(at: number, now: number = Date.now()): string {
  const s = Math.max(0, roundHalfUp((now - at) / 1000));
  if (s < 5) return 'just now';
  if (s < 60) return `${s}s ago`;
  const m = roundHalfUp(s / 60);
  if (m < 60) return `${m} min ago`;
  const when = new Date(at);
  // A time of day alone would date an earlier day's event today.
  if (!sameLocalDay(when, new Date(now))) return when.toLocaleString();
  return when.toLocaleTimeString();
}

export function coarseTime(at: number, now: number = Date.now()): string {
  const m = (now - at) / 60_000;
  if (m < 60) return relativeTime(at, now);
  const h = roundHalfUp(m / 60);
  if (h < 24) return `${h} hour${h === 1 ? '' : 's'} ago`;
  const d = roundHalfUp(h / 24);
  if (d <= 6) return `${d} day${d === 1 ? '' : 's'} ago`;
  return new Date(at).toLocaleDateString();
}

export type ArmorKind = 'signed' | 'encrypted' | 'password' | 'plain';

const BEGINS: [string, ArmorKind][] = [
  [SIGNED_BEGIN, 'signed'],
  [ENCRYPTED_BEGIN, 'encrypted'],
  [PASSWORD_BEGIN, 'password'],
];

export function detectArmor(text: string): ArmorKind {
  let best: ArmorKind = 'plain';
  let bestAt = Infinity;
  for (const [line, kind] of BEGINS) {
    const at = text.indexOf(line);
    if (at >= 0 && at < bestAt) {
      bestAt = at;
      best = kind;
    }
  }
  return best;
}

export function countArmorBlocks(text: string): number {
  return BEGINS.reduce((sum, [line]) => sum + text.split(line).length - 1, 0);
}

export function nameWithSeq(name: string, seq?: string | number | null): string {
  if (seq === undefined || seq === null || seq === '' || seq === 0 || seq === '0') return name;
  return `${name} (${seq})`;
}

export function formatPrice(price?: number | null): string {
  if (price === undefined || price === null || price === 0) return 'free';
  return `${price.toLocaleString()} sats`;
}
