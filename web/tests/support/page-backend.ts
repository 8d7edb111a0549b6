// In the browser tests: the bridge of the real backend behind the test server, its harness and
// bitnames-fake's orders.
export async function connectBridge(): Promise<void> {
  if (window.__VUMO_IPC__) return;
  await new Promise<void>((resolve, reject) => {
    const script = document.createElement('script');
    script.src = '/__vumo/ipc.js';
    script.onload = () => resolve();
    script.onerror = () => reject(new Error('no backend behind the test server: run through ctest'));
    document.head.append(script);
  });
}

export async function harness(order?: unknown): Promise<{ opened: string[]; clipboard: string }> {
  const response = await fetch('/__vumo/harness', {
    method: order === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: order === undefined ? undefined : JSON.stringify(order),
  });
  return response.json();
}

export async function fake(method: string, params: unknown = []): Promise<unknown> {
  const response = await fetch('/__fake', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const reply = (await response.json()) as { result?: unknown; error?: unknown };
  if (reply.error) throw new Error(`${method}: ${JSON.stringify(reply.error)}`);
  return reply.result;
}
