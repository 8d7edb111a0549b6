// The Messaging view's rules that hold without a page: who the text goes to, what stops a run,
// and when two states need no second run.
import { detectArmor, type ArmorKind } from '../lib/format';
import type { SignatureCheck, Tone } from '../lib/verdict';

export type Direction = 'out' | 'in';

export interface Outcome {
  tone: Tone;
  title: string;
  detail?: string | null;
  hint?: string | null;
  // The backend's own text of a failure, for the "Details" toggle.
  details?: string | null;
  person?: string | null;
}

// Split at commas, trimmed, empty pieces and repeats dropped, in the order typed.
export function recipientsOf(to: string): string[] {
  const seen: string[] = [];
  for (const piece of to.split(',')) {
    const name = piece.trim();
    if (name && !seen.includes(name)) seen.push(name);
  }
  return seen;
}

export interface BlockerInput {
  offline: boolean;
  direction: Direction;
  plaintext: string;
  cyphertext: string;
  from: string;
  recipients: string[];
  sign: boolean;
  usePassword: boolean;
  password: string;
  armorKind: ArmorKind;
  recipientError: (name: string) => string | null;
}

export function messagingBlocker(s: BlockerInput): string | null {
  if (s.offline) return 'Your BitNames node is not reachable';
  if (s.direction === 'out') {
    if (!s.plaintext.trim()) return null;
    // An encrypted message pasted on the wrong side is to be opened, not encrypted again.
    const pasted = detectArmor(s.plaintext);
    if (pasted === 'encrypted' || pasted === 'password') return 'That is an encrypted message: paste it on the right to open it';
    if (s.usePassword) return s.password === '' ? 'Enter a password to encrypt with' : null;
    if (s.recipients.length === 0) return 'Enter at least one BitName under “To”';
    for (const name of s.recipients) {
      const error = s.recipientError(name);
      if (error) return error;
    }
    if (s.sign && !s.from.trim()) return 'Enter your BitName under “From”, or untick “Sign message”';
    return null;
  }
  if (!s.cyphertext.trim()) return null;
  if (s.armorKind === 'plain') return 'Paste a BitNames message on the right';
  if (s.armorKind === 'password' && s.password === '') return 'Enter the password this message was encrypted with';
  return null;
}

export function runKeyOf(
  direction: Direction,
  input: string,
  from: string,
  to: string,
  sign: boolean,
  usePassword: boolean,
  password: string,
): string {
  return JSON.stringify([direction, input, from, to, sign, usePassword, password]);
}

// Whose card a signature check points at.
export function personOf(check: SignatureCheck): string | null {
  const signer = check.signer;
  if (signer.status === 'unclaimed') return check.known_matches?.[0] ?? null;
  if (signer.status === 'unknown_name') return null;
  return signer.name ?? null;
}
