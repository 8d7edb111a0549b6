// The page's only way to the backend: the bridge object the host puts on the window before the
// page's script runs (the desktop shell, or the loopback server of the headless runner).

export interface VumoIpc {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  operate?(operation: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __VUMO_IPC__?: VumoIpc;
  }
}

function bridge(): VumoIpc {
  const ipc = window.__VUMO_IPC__;
  if (!ipc) throw new Error('the page runs without its host: no bridge to the backend');
  return ipc;
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(name, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// One of the host's own operations (dialogs, clipboard, opener, window queries), checked by the
// host against the page's grants.
export function operate<T = unknown>(operation: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    const ipc = bridge();
    if (!ipc.operate) return Promise.reject(new Error('this host offers no operations'));
    return ipc.operate(operation, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}
