// The page-wide stores: which view is shown, the node's status, the last reading of every name,
// and whose card is open.
import { api, type VumoError, toVumoError } from './api';
import { plainSentence } from './errors';
import { counted } from './format';

export const VIEW_IDS = [
  'wallet', 'lookup', 'paymail', 'notepad', 'activity',
  'chat', 'channels', 'files', 'contacts', 'identity', 'node', 'settings',
] as const;
export type ViewId = (typeof VIEW_IDS)[number];

// The view to come back to when the page is built again behind the lock screen (a reload in the
// same window), kept for this window only.
const RETURN_KEY = 'vumo.view.return';

function takeReturnView(): string | null {
  try {
    const view = sessionStorage.getItem(RETURN_KEY);
    sessionStorage.removeItem(RETURN_KEY);
    return view !== null && (VIEW_IDS as readonly string[]).includes(view) ? view : null;
  } catch {
    return null;
  }
}

class Router {
  view = $state<string>(takeReturnView() ?? 'notepad');
  // A part of the next view to bring into sight (the id of its heading), taken by that view.
  pendingSection = $state<string | null>(null);
  pendingRecipient = $state<string | null>(null);
  pendingChat = $state<string | null>(null);
  pendingLookup = $state<string | null>(null);
  pendingPaymail = $state<string | null>(null);

  go(view: string): void {
    this.pendingSection = null;
    this.view = view;
  }
  goTo(view: string, section: string): void {
    this.pendingSection = section;
    this.view = view;
  }
  takeSection(): string | null {
    const section = this.pendingSection;
    this.pendingSection = null;
    return section;
  }
  // Before the page is replaced (locking reloads it), so that unlocking leads back here.
  rememberView(): void {
    try {
      sessionStorage.setItem(RETURN_KEY, this.view);
    } catch {
      // without web storage the page starts on its first view
    }
  }
  writeTo(name: string): void {
    this.pendingRecipient = name;
    this.view = 'notepad';
  }
  chatWith(name: string): void {
    this.pendingChat = name;
    this.view = 'chat';
  }
  lookUp(name: string): void {
    this.pendingLookup = name;
    this.view = 'lookup';
  }
  payMailTo(name: string): void {
    this.pendingLookup = name;
    this.pendingPaymail = name;
    this.view = 'lookup';
  }
  takeRecipient(): string | null {
    const name = this.pendingRecipient;
    this.pendingRecipient = null;
    return name;
  }
  takeChat(): string | null {
    const name = this.pendingChat;
    this.pendingChat = null;
    return name;
  }
  takeLookup(): string | null {
    const name = this.pendingLookup;
    this.pendingLookup = null;
    return name;
  }
  takePaymail(): string | null {
    const name = this.pendingPaymail;
    this.pendingPaymail = null;
    return name;
  }
}

export interface NodeStatusReply {
  endpoint: string;
  checked_at_ms: number;
  reachable: boolean;
  error: { kind: string; message: string } | null;
  block_count: number | null;
  has_seed: boolean | null;
  balance: unknown;
  peers: unknown;
}

export const POLL_MS = 5_000;

class NodeStatusStore {
  status = $state<NodeStatusReply | null>(null);
  error = $state<VumoError | null>(null);
  checking = $state(false);
  online = $derived(this.status !== null && this.status.reachable === true && this.error === null);
  #interval: ReturnType<typeof setInterval> | null = null;
  #inFlight: Promise<void> | null = null;

  start(): void {
    if (this.#interval !== null) return;
    void this.refresh();
    this.#interval = setInterval(() => {
      if (document.visibilityState === 'visible') void this.refresh();
    }, POLL_MS);
  }

  stop(): void {
    if (this.#interval !== null) clearInterval(this.#interval);
    this.#interval = null;
  }

  refresh(): Promise<void> {
    if (this.#inFlight) return this.#inFlight;
    this.checking = true;
    const request = api.nodeStatus().then(
      (reply: NodeStatusReply) => {
        this.status = reply;
        this.error = null;
      },
      (e: unknown) => {
        this.status = null;
        this.error = toVumoError(e);
      },
    );
    this.#inFlight = request.finally(() => {
      this.checking = false;
      this.#inFlight = null;
    });
    return this.#inFlight;
  }
}

export interface RefreshSummary {
  registered: number;
  changes: number;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function summaryOf(error: VumoError | null, last: RefreshSummary | null): string | null {
  if (error) return plainSentence(error);
  if (!last) return null;
  const parts: string[] = [];
  if (last.registered > 0) parts.push(plural(last.registered, 'new name'));
  if (last.changes > 0) parts.push(plural(last.changes, 'change'));
  return parts.length > 0 ? parts.join(' · ') : 'nothing new';
}

class NamesRefreshStore {
  busy = $state(false);
  error = $state<VumoError | null>(null);
  last = $state<RefreshSummary | null>(null);
  at_ms = $state(0);
  revision = $state(0);
  summary = $derived(summaryOf(this.error, this.last));

  async refresh(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      this.last = await api.refreshNames();
      this.at_ms = Date.now();
      this.error = null;
    } catch (e) {
      this.error = toVumoError(e);
    } finally {
      this.busy = false;
      this.revision += 1;
    }
  }
}

class NameCardStore {
  name = $state<string | null>(null);
  history: string[] = [];
  #depth = $state(0);
  canGoBack = $derived(this.#depth > 0);

  open(raw: string): void {
    const name = raw.trim();
    if (!name || name === this.name) return;
    if (this.name !== null) this.history.push(this.name);
    this.#depth = this.history.length;
    this.name = name;
  }

  back(): boolean {
    const previous = this.history.pop();
    this.#depth = this.history.length;
    if (previous === undefined) return false;
    this.name = previous;
    return true;
  }

  close(): void {
    this.name = null;
    this.history = [];
    this.#depth = 0;
  }
}

export const router = new Router();
export const nodeStatus = new NodeStatusStore();
export const namesRefresh = new NamesRefreshStore();
export const nameCard = new NameCardStore();

export type PillTone = 'idle' | 'ok' | 'warn' | 'bad';

export function nodePill(status: NodeStatusReply | null, error: VumoError | null, online: boolean): { tone: PillTone; text: string } {
  if (status === null && error === null) return { tone: 'idle', text: 'Connecting…' };
  if (online && status && status.block_count !== null && status.block_count !== undefined)
    return { tone: 'ok', text: `Online · ${counted(status.block_count, 'block')}` };
  if (online) return { tone: 'warn', text: 'Node answering with errors' };
  return { tone: 'bad', text: 'Node offline' };
}

export function refreshNote(error: VumoError | null, summary: string | null, atMs: number, when: (at: number) => string): string | null {
  if (error) return plainSentence(error);
  if (summary === null || atMs === 0) return summary;
  return `${summary} · ${when(atMs)}`;
}

// Raised after a save that the first-run checklist reads back (node settings, chat hubs, the own
// hub in use), so its steps follow without a reload.
class SetupChanges {
  revision = $state(0);
  saved(): void {
    this.revision += 1;
  }
}

export const setupChanges = new SetupChanges();
