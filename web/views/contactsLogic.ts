// Pure helpers of the Contacts view: tags, counts and the sentences built from them.

export interface ContactStatus {
  status: 'unchanged' | 'keys_changed' | 'gone';
  signing_changed?: boolean;
  encryption_changed?: boolean;
}

export interface Contact {
  name: string;
  note: string;
  signing_key: string | null;
  encryption_key: string | null;
  current_signing_key: string | null;
  current_encryption_key: string | null;
  status: ContactStatus | null;
}

export interface ContactsOverview {
  contacts: Contact[];
  blocked: string[];
  storage: 'encrypted' | 'session_only' | 'loading';
  error: string | null;
}

export function statusTag(status: ContactStatus | null): { tone: 'muted' | 'ok' | 'warn' | 'bad'; text: string } {
  switch (status?.status) {
    case 'unchanged':
      return { tone: 'ok', text: 'Keys unchanged' };
    case 'keys_changed':
      return { tone: 'warn', text: 'Keys changed' };
    case 'gone':
      return { tone: 'bad', text: 'No longer registered' };
    default:
      return { tone: 'muted', text: "Can't check right now" };
  }
}

export function changedCount(contacts: Contact[]): number {
  return contacts.filter((c) => c.status?.status === 'keys_changed').length;
}

export function changedSentence(count: number): string {
  return `${count} ${count === 1 ? 'contact' : 'contacts'} changed keys.`;
}

export function notFoundSentence(typed: string): string {
  return `No BitName “${typed.trim()}” is registered.`;
}
