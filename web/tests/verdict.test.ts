// The verdict of a signature check, row by row, and the saved contact's say in it.
import { describe, expect, it } from 'vitest';
import { type SignatureCheck, verdictOf } from '../lib/verdict';

const BAD = {
  tone: 'bad',
  title: 'Bad signature. Do not trust this message.',
  detail: 'The text was changed after it was signed, or the signature is damaged. Ask the sender to send it again.',
};
const goodFrom = (n: string) => ({
  tone: 'ok',
  title: `Good signature from ${n}`,
  detail: `The signing key is the one ${n} publishes on the BitNames chain, and the text has not been changed.`,
});
const mismatchTitle = "Claims to be from alice, but it isn't signed with alice's key";
const H1 = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef';
const H2 = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';
const changed = (signing: boolean, encryption = false) => ({ status: 'keys_changed' as const, signing_changed: signing, encryption_changed: encryption });
const changedDetail = (p: string) =>
  `The key matches what ${p} publishes now, not the one in your contacts. If you didn't expect ${p} to change keys, check with them another way, then review the change in Contacts.`;

const cases: [string, SignatureCheck, { tone: string; title: string; detail: string }][] = [
  ['invalid', { signature_valid: false, signer: { status: 'verified', name: 'alice' } }, BAD],
  ['invalid with changed contact keys', { signature_valid: false, signer: { status: 'verified', name: 'alice' }, contact: changed(true) }, BAD],
  ['verified', { signature_valid: true, signer: { status: 'verified', name: 'alice' } }, goodFrom('alice')],
  [
    'key mismatch with an on-chain key',
    { signature_valid: true, signer: { status: 'key_mismatch', name: 'alice', onchain_key: 'bn1xyz' } },
    {
      tone: 'warn',
      title: mismatchTitle,
      detail: "alice publishes a different key on the chain. They may have changed keys since, or someone is pretending to be alice. Don't treat this as coming from alice.",
    },
  ],
  [
    'key mismatch without an on-chain key',
    { signature_valid: true, signer: { status: 'key_mismatch', name: 'alice', onchain_key: null } },
    { tone: 'warn', title: mismatchTitle, detail: "alice has not published a signing key, so this can't be tied to alice. Don't treat it as coming from them." },
  ],
  [
    'unknown name',
    { signature_valid: true, signer: { status: 'unknown_name', name: 'zed' } },
    { tone: 'warn', title: 'Claims to be from zed, but no such BitName exists', detail: 'The signature itself is intact, but nobody has registered the BitName “zed”.' },
  ],
  [
    'unclaimed with a known match',
    { signature_valid: true, signer: { status: 'unclaimed', matching_names: [H1] }, known_matches: ['bob', 'carol'] },
    { tone: 'ok', title: 'Good signature from bob', detail: "The message didn't name its signer, but the key is the one bob publishes on the BitNames chain." },
  ],
  [
    'unclaimed with two hashes',
    { signature_valid: true, signer: { status: 'unclaimed', matching_names: [H1, H2] }, known_matches: [] },
    {
      tone: 'warn',
      title: "Good signature from a BitName you haven't looked up",
      detail: "The key belongs to a registered BitName (id 01234567…cdef, fedcba98…3210), but Vumo doesn't know its name yet. BitNames are stored as fingerprints on the chain.",
    },
  ],
  [
    'unclaimed with nothing, even with a contact',
    { signature_valid: true, signer: { status: 'unclaimed', matching_names: [] }, known_matches: [], contact: changed(true) },
    { tone: 'warn', title: 'Intact signature, but from an unknown key', detail: "The text hasn't been changed, but the key doesn't belong to any BitName, so you can't tell who signed it." },
  ],
  [
    'verified, unchanged contact',
    { signature_valid: true, signer: { status: 'verified', name: 'alice' }, contact: { status: 'unchanged' } },
    { ...goodFrom('alice'), detail: `${goodFrom('alice').detail} It also matches your saved contact.` },
  ],
  [
    'verified, signing key changed',
    { signature_valid: true, signer: { status: 'verified', name: 'alice' }, contact: changed(true) },
    { tone: 'warn', title: "Good signature from alice, but alice's key changed since you saved them", detail: changedDetail('alice') },
  ],
  ['verified, only the encryption key changed', { signature_valid: true, signer: { status: 'verified', name: 'alice' }, contact: changed(false, true) }, goodFrom('alice')],
  ['verified, contact gone', { signature_valid: true, signer: { status: 'verified', name: 'alice' }, contact: { status: 'gone' } }, goodFrom('alice')],
  [
    'mismatch, unchanged contact stays a warning',
    { signature_valid: true, signer: { status: 'key_mismatch', name: 'alice', onchain_key: null }, contact: { status: 'unchanged' } },
    { tone: 'warn', title: mismatchTitle, detail: "alice has not published a signing key, so this can't be tied to alice. Don't treat it as coming from them." },
  ],
  [
    'mismatch, signing key changed carries both clauses',
    { signature_valid: true, signer: { status: 'key_mismatch', name: 'alice', onchain_key: 'bn1' }, contact: changed(true) },
    { tone: 'warn', title: `${mismatchTitle}, but alice's key changed since you saved them`, detail: changedDetail('alice') },
  ],
  [
    'unclaimed known match, signing key changed names the match',
    { signature_valid: true, signer: { status: 'unclaimed', matching_names: [H1] }, known_matches: ['bob'], contact: changed(true) },
    { tone: 'warn', title: "Good signature from bob, but bob's key changed since you saved them", detail: changedDetail('bob') },
  ],
];

describe('verdictOf', () => {
  it.each(cases)('%s', (_what, check, verdict) => expect(verdictOf(check)).toEqual(verdict));
});
