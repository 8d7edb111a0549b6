// The Files view's rules that hold without a page: which action a list of files suggests, what
// blocks each action, and the sentence each reply becomes.
import { verdictOf, type SignatureCheck, type Tone } from '../lib/verdict';
import { counted } from '../lib/format';
import { personOf } from './messaging';

export type FileAction = 'sign' | 'encrypt' | 'sign_encrypt' | 'verify' | 'decrypt' | 'sums' | 'check_sums';

export interface ChecksumEntry {
  file_name: string;
  outcome: string;
}

export interface ChecksumReport {
  ok: number;
  failed: number;
  checked: ChecksumEntry[];
}

export interface FileResult {
  tone: Tone;
  title: string;
  detail?: string | null;
  hint?: string | null;
  // The backend's own text of a failure, for the "Details" toggle.
  details?: string | null;
  person?: string | null;
  path?: string | null;
  report?: ChecksumReport | null;
}

export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

// Where a checksum list of these files belongs: beside the first of them, since it names them
// without their folders.
export function checksumListPath(paths: string[]): string {
  const first = paths[0] ?? '';
  const cut = Math.max(first.lastIndexOf('/'), first.lastIndexOf('\\'));
  return cut >= 0 ? `${first.slice(0, cut + 1)}checksums.b3sums` : 'checksums.b3sums';
}

const allEnd = (paths: string[], suffix: string) => paths.length > 0 && paths.every((p) => p.endsWith(suffix));

export function suggestedAction(paths: string[], from: string, to: string): FileAction | null {
  if (paths.length === 0) return null;
  if (allEnd(paths, '.bnenc')) return 'decrypt';
  if (allEnd(paths, '.b3sums')) return 'check_sums';
  if (allEnd(paths, '.bnsig')) return 'verify';
  if (to.trim()) return from.trim() ? 'sign_encrypt' : 'encrypt';
  if (from.trim()) return 'sign';
  return null;
}

export interface BlockerState {
  offline: boolean;
  running: boolean;
  paths: string[];
  from: string;
  to: string;
}

export function fileBlocker(action: FileAction, s: BlockerState): string | null {
  const node = s.offline ? 'Your BitNames node is not reachable' : s.running ? 'Working…' : null;
  const files = s.paths.length === 0 ? 'Choose some files first' : null;
  const fromBlank = !s.from.trim() ? 'Enter your BitName under “From”' : null;
  const toBlank = !s.to.trim() ? 'Enter who it\'s for under “To”' : null;
  const chain: (string | null)[] = {
    sign: [node, files, fromBlank],
    encrypt: [node, files, toBlank],
    sign_encrypt: [node, files, toBlank, fromBlank],
    verify: [node, files],
    decrypt: [node, files, allEnd(s.paths, '.bnenc') ? null : 'Choose .bnenc files'],
    sums: [files],
    check_sums: [files, allEnd(s.paths, '.b3sums') ? null : 'Choose a .b3sums file'],
  }[action];
  return chain.find((b) => b !== null) ?? null;
}

interface VerifyReply {
  content_matches: boolean;
  signed_file_name?: string | null;
  verification: SignatureCheck;
}

export function fileVerdict(name: string, reply: VerifyReply): FileResult {
  if (reply.content_matches === false) {
    const signedAs = reply.signed_file_name && reply.signed_file_name !== name ? ` (it was signed as “${reply.signed_file_name}”)` : '';
    return {
      tone: 'bad',
      title: `${name} doesn't match its signature`,
      detail: `The file changed after it was signed${signedAs}. Ask the sender for it again.`,
    };
  }
  const verdict = verdictOf(reply.verification);
  return { tone: verdict.tone, title: `${name}: ${verdict.title}`, detail: verdict.detail, person: personOf(reply.verification) };
}

export function checksumResult(file: string, report: ChecksumReport): FileResult {
  if (report.failed === 0) {
    return { tone: 'ok', title: `All ${report.ok} ${report.ok === 1 ? 'file' : 'files'} match ${file}`, report };
  }
  return { tone: 'bad', title: `${report.failed} of ${counted(report.checked.length, 'file')} ${report.failed === 1 ? "doesn't" : "don't"} match ${file}`, report };
}

export function outcomeLabel(outcome: string): string | null {
  if (outcome === 'ok') return null;
  if (outcome === 'changed') return 'changed';
  if (outcome === 'missing') return 'not found';
  return 'unreadable';
}

// Paths not yet listed, appended in the given order.
export function withPaths(list: string[], added: string | string[] | null | undefined): string[] {
  if (added === null || added === undefined) return list;
  const next = [...list];
  for (const path of Array.isArray(added) ? added : [added]) if (!next.includes(path)) next.push(path);
  return next;
}
