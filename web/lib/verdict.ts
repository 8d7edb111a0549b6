// What a signature check means to the reader: a tone, a title and one sentence.
import { shortHash } from './format';

export type Tone = 'ok' | 'warn' | 'bad';
export interface Verdict {
  tone: Tone;
  title: string;
  detail: string;
}

export type Signer =
  | { status: 'verified'; name: string }
  | { status: 'key_mismatch'; name: string; onchain_key?: string | null }
  | { status: 'unknown_name'; name: string }
  | { status: 'unclaimed'; matching_names?: string[] };

export type ContactKeys =
  | { status: 'unchanged' }
  | { status: 'keys_changed'; signing_changed?: boolean; encryption_changed?: boolean }
  | { status: 'gone' };

export interface SignatureCheck {
  signature_valid: boolean;
  signer: Signer;
  known_matches?: string[];
  contact?: ContactKeys | null;
}

function baseVerdict(check: SignatureCheck): Verdict {
  if (check.signature_valid === false) {
    return {
      tone: 'bad',
      title: 'Bad signature. Do not trust this message.',
      detail: 'The text was changed after it was signed, or the signature is damaged. Ask the sender to send it again.',
    };
  }
  const signer = check.signer;
  switch (signer.status) {
    case 'verified':
      return {
        tone: 'ok',
        title: `Good signature from ${signer.name}`,
        detail: `The signing key is the one ${signer.name} publishes on the BitNames chain, and the text has not been changed.`,
      };
    case 'key_mismatch': {
      const n = signer.name;
      return {
        tone: 'warn',
        title: `Claims to be from ${n}, but it isn't signed with ${n}'s key`,
        detail: signer.onchain_key
          ? `${n} publishes a different key on the chain. They may have changed keys since, or someone is pretending to be ${n}. Don't treat this as coming from ${n}.`
          : `${n} has not published a signing key, so this can't be tied to ${n}. Don't treat it as coming from them.`,
      };
    }
    case 'unknown_name':
      return {
        tone: 'warn',
        title: `Claims to be from ${signer.name}, but no such BitName exists`,
        detail: `The signature itself is intact, but nobody has registered the BitName “${signer.name}”.`,
      };
    default: {
      const known = check.known_matches ?? [];
      const hashes = signer.matching_names ?? [];
      if (known.length > 0) {
        return {
          tone: 'ok',
          title: `Good signature from ${known[0]}`,
          detail: `The message didn't name its signer, but the key is the one ${known[0]} publishes on the BitNames chain.`,
        };
      }
      if (hashes.length > 0) {
        return {
          tone: 'warn',
          title: "Good signature from a BitName you haven't looked up",
          detail: `The key belongs to a registered BitName (id ${hashes.map(shortHash).join(', ')}), but Vumo doesn't know its name yet. BitNames are stored as fingerprints on the chain.`,
        };
      }
      return {
        tone: 'warn',
        title: 'Intact signature, but from an unknown key',
        detail: "The text hasn't been changed, but the key doesn't belong to any BitName, so you can't tell who signed it.",
      };
    }
  }
}

export function withContactVerdict(base: Verdict, person: string, contact: ContactKeys | null | undefined): Verdict {
  if (!contact || base.tone === 'bad') return base;
  if (contact.status === 'keys_changed' && contact.signing_changed === true) {
    return {
      tone: 'warn',
      title: `${base.title}, but ${person}'s key changed since you saved them`,
      detail: `The key matches what ${person} publishes now, not the one in your contacts. If you didn't expect ${person} to change keys, check with them another way, then review the change in Contacts.`,
    };
  }
  if (contact.status === 'unchanged' && base.tone === 'ok') {
    return { ...base, detail: `${base.detail} It also matches your saved contact.` };
  }
  return base;
}

export function verdictOf(check: SignatureCheck): Verdict {
  const base = baseVerdict(check);
  const person = check.signer.status === 'unclaimed' ? check.known_matches?.[0] : check.signer.name;
  if (!person) return base;
  return withContactVerdict(base, person, check.contact);
}
