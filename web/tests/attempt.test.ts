import { describe, expect, it } from 'vitest';
import { attempt } from '../lib/attempt';
import { VumoError } from '../lib/api';

// A run of the helper with its calls to the view written down in order.
async function run(work: () => Promise<unknown>, current?: () => boolean): Promise<{ ok: boolean; seen: string[] }> {
  const seen: string[] = [];
  const ok = await attempt(work, {
    failed: (e) => seen.push(`failed ${e instanceof VumoError} ${e.kind}: ${e.message}`),
    busy: (on) => seen.push(`busy ${on}`),
    current,
  });
  return { ok, seen };
}

type Row = [what: string, work: () => Promise<unknown>, current: (() => boolean) | undefined, ok: boolean, seen: string[]];

describe('attempt', () => {
  it.each<Row>([
    ['a finished run', async () => 'done', undefined, true, ['busy true', 'busy false']],
    ['a command error', () => Promise.reject({ kind: 'not_found', message: 'no such name' }), undefined, false,
      ['busy true', 'failed true not_found: no such name', 'busy false']],
    ['a plain throw', async () => { throw new Error('broken'); }, undefined, false, ['busy true', 'failed true internal: broken', 'busy false']],
    ['a replaced run that fails', async () => { throw new Error('late'); }, () => false, false, ['busy true']],
    ['a replaced run that finishes', async () => 'late', () => false, true, ['busy true']],
  ])('%s', async (_, work, current, ok, seen) => {
    expect(await run(work, current)).toEqual({ ok, seen });
  });

  it('the busy flag is on while the work runs', async () => {
    let busy = false;
    let during: boolean | null = null;
    await attempt(async () => {
      during = busy;
    }, { failed: () => {}, busy: (on) => (busy = on) });
    expect([during, busy]).toEqual([true, false]);
  });
});
