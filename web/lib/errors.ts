// What a failed call says to the user: one plain sentence for its kind, with the backend's own
// text kept for a "Details" toggle. Texts from a node or the system (method names, codes, JSON)
// mean nothing to most users, so they never stand in the first line.
import type { VumoError } from './api';

// The kinds whose text comes from outside Vumo's own words: the node's replies, the network,
// the system, the page's own plumbing. Their texts go under Details.
const SENTENCES: Record<string, string> = {
  internal: 'Something went wrong inside Vumo.',
  file_io: "Vumo couldn't read or write that file.",
  unreachable: "Vumo can't reach your BitNames node.",
  unauthorized: 'Your BitNames node turned down the login Vumo gave it.',
  unsupported: "Your BitNames node doesn't offer this.",
  rpc: "Your BitNames node couldn't do that.",
  protocol: "Your BitNames node gave an answer Vumo doesn't understand.",
  bmm_failed: "Asking Bitcoin for the next block didn't work.",
  // Counted in sats whatever unit the form is in: a view that knows better writes its own.
  not_enough_funds: "Your wallet doesn't hold enough for that.",
};

// Every other kind the backend sends carries Vumo's own words about what the user asked for
// (a name, a passphrase, a setting to make first): that text is the sentence, tidied.
const OWN_WORDS = new Set([
  'invalid_input', 'not_found', 'config', 'not_your_key', 'wallet_not_set_up', 'wrong_passphrase', 'wrong_password',
  'damaged_file', 'payment_required', 'resolver', 'name_taken', 'seed_already_set', 'blocked', 'chat_offline',
  'chat_undelivered',
]);

// A backend text made a sentence: names in backticks put in quotation marks, a capital first
// letter and a full stop.
export function asSentence(text: string): string {
  let s = text.trim().replace(/`([^`]*)`/g, '“$1”');
  if (s === '') return s;
  s = s.charAt(0).toUpperCase() + s.slice(1);
  if (!/[.!?…”)]$/.test(s)) s += '.';
  return s;
}

export function plainSentence(error: VumoError): string {
  if (OWN_WORDS.has(error.kind)) {
    const own = asSentence(error.message);
    if (own !== '') return own;
  }
  // An unknown kind's text may be anything: it goes under Details.
  return Object.hasOwn(SENTENCES, error.kind) ? SENTENCES[error.kind] : SENTENCES.internal;
}

// Whether the backend's text adds something the sentence does not already say.
export function detailsOf(error: VumoError, sentence: string): string | null {
  const text = error.message.trim();
  if (text === '' || asSentence(text) === sentence) return null;
  return text;
}
