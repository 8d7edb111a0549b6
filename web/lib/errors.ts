// What a failed call says to the user: one plain sentence for its kind, with the backend's own
// text kept for a "Details" toggle. Texts from a node or the system (method names, codes, JSON)
// mean nothing to most users, so they never stand in the first line.
import type { VumoError } from './api';

const SENTENCES: Record<string, string> = {
  internal: 'Something went wrong inside Vumo.',
  file_io: "Vumo couldn't read or write that file.",
  config: "Vumo can't use the node address in Settings.",
  unreachable: "Vumo can't reach your BitNames node.",
  unauthorized: 'Your BitNames node turned down the login Vumo gave it.',
  unsupported: "Your BitNames node doesn't offer this.",
  rpc: "Your BitNames node couldn't do that.",
  protocol: "Your BitNames node gave an answer Vumo doesn't understand.",
  not_your_key: "That needs a key your wallet doesn't hold.",
  wallet_not_set_up: "Your wallet isn't set up yet.",
  wrong_passphrase: "That passphrase isn't the right one.",
  wrong_password: "That password doesn't open this message.",
  damaged_file: "That file is damaged, or isn't one Vumo wrote.",
  not_enough_funds: "Your wallet doesn't hold enough for that.",
  payment_required: 'They charge for messages from people they have not invited.',
  resolver: "The profile server couldn't be used.",
  seed_already_set: 'Your wallet already has a recovery phrase.',
  blocked: "You've blocked them.",
  bmm_failed: "Asking Bitcoin for the next block didn't work.",
  chat_offline: "Chat isn't running on this device right now.",
  chat_undelivered: "The message couldn't be delivered.",
};

// Kinds whose text Vumo itself writes about what the user entered or asked for: that text is the
// sentence, as it says what to change.
const OWN_WORDS = new Set(['invalid_input', 'not_found', 'name_taken']);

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
