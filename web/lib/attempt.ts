// One way for a view to run backend work: a busy flag on while it runs and off however it ends,
// and a failure handed over as a VumoError. A run a later one has replaced reports nothing.
import { toVumoError, type VumoError } from './api';

export interface Attempt {
  failed: (error: VumoError) => void;
  busy?: (on: boolean) => void;
  current?: () => boolean;
}

// Whether the work finished without throwing.
export async function attempt(work: () => Promise<unknown>, how: Attempt): Promise<boolean> {
  const current = how.current ?? (() => true);
  how.busy?.(true);
  try {
    await work();
    return true;
  } catch (e) {
    if (current()) how.failed(toVumoError(e));
    return false;
  } finally {
    if (current()) how.busy?.(false);
  }
}
