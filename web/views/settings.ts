// The Settings view's pure parts: the node update both node buttons send, the hub line, the hub
// address as stored and the backup file's suggested name.

export type AuthKind = 'none' | 'basic' | 'bearer';

export interface NodeForm {
  url: string;
  mainchainUrl: string;
  auth: AuthKind;
  username: string;
  secret: string;
  changingSecret: boolean;
  timeout: number | null;
}

export interface NodeUpdate {
  node: { url: string; mainchain_url: string; auth_kind: AuthKind; username: string; timeout_secs: number | null };
  secret: string | null;
}

// A secret of null keeps the one the application holds.
export function nodeUpdate(form: NodeForm, hasSecret: boolean): NodeUpdate {
  let secret: string | null = null;
  if (form.auth !== 'none' && (form.changingSecret || !hasSecret)) secret = form.secret;
  return {
    node: {
      url: form.url.trim(),
      mainchain_url: form.mainchainUrl.trim(),
      auth_kind: form.auth,
      username: form.username.trim(),
      timeout_secs: typeof form.timeout === 'number' && Number.isFinite(form.timeout) ? form.timeout : null,
    },
    secret,
  };
}

export interface HubInfo {
  name: string | null;
  roles: string[];
}

export function hubSummary(info: HubInfo): string {
  const roles = (info.roles ?? []).join(', ');
  return info.name ? `${info.name} — ${roles}` : roles;
}

export function hubAddress(typed: string): string {
  const trimmed = typed.trim();
  return trimmed.endsWith('/') ? trimmed.slice(0, -1) : trimmed;
}

export function backupFileName(now: Date = new Date()): string {
  return `vumo-backup-${now.toISOString().slice(0, 10)}.vumo`;
}

export const IDLE_CHOICES: { value: number; text: string }[] = [
  { value: 0, text: 'Never — only when I ask' },
  { value: 5, text: '5 minutes of nothing' },
  { value: 15, text: '15 minutes' },
  { value: 60, text: 'An hour' },
];

// The choices with the stored time among them: a value set elsewhere (settings.json, another
// program) is shown as what it is, never as the first choice.
export function idleChoices(stored: number): { value: number; text: string }[] {
  if (IDLE_CHOICES.some((c) => c.value === stored)) return IDLE_CHOICES;
  const hours = stored % 60 === 0 ? stored / 60 : 0;
  const text = hours > 0 ? `${hours} hour${hours === 1 ? '' : 's'}` : `${stored} minute${stored === 1 ? '' : 's'}`;
  return [...IDLE_CHOICES, { value: stored, text }].sort((a, b) => a.value - b.value);
}
