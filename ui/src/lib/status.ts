// How job statuses and operation-log outcomes are shown.
export type Tone = 'idle' | 'warn' | 'ok' | 'bad';

const JOB_STATUS: Record<number, [string, Tone]> = {
  0: ['Queued', 'idle'],
  1: ['Starting', 'warn'],
  2: ['Running', 'warn'],
  100: ['Done', 'ok'],
  200: ['Halted', 'warn'],
  201: ['Crashed', 'bad'],
  202: ['Failed', 'bad'],
};

export function jobStatus(status: number): { label: string; tone: Tone } {
  const [label, tone] = JOB_STATUS[status] ?? ['Unknown', 'bad'];
  return { label, tone };
}

const OUTCOMES: Record<string, [string, Tone]> = {
  done: ['Done', 'ok'],
  halted: ['Halted', 'warn'],
  crashed: ['Crashed', 'bad'],
  failed: ['Failed', 'bad'],
};

export function outcomeStatus(outcome: string): { label: string; tone: Tone } {
  const [label, tone] = OUTCOMES[outcome] ?? ['Unknown', 'bad'];
  return { label, tone };
}
