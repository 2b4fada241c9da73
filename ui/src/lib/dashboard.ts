// The dashboard's rules: gauge colours, the job lists and their Script / File column.
export interface Job {
  id: string;
  type: string;
  scriptId?: string;
  scriptName?: string;
  filePath?: string;
  status: number;
  triggeredBy?: string;
  startedAt: number;
  finishedAt?: number;
  errorMsg?: string;
}

export function gaugeTone(percent: number): 'bad' | 'warn' | 'ok' {
  if (percent >= 85) return 'bad';
  if (percent >= 70) return 'warn';
  return 'ok';
}

export function jobSubject(j: { scriptName?: string; filePath?: string; scriptId?: string }): string {
  return j.scriptName || j.filePath || j.scriptId || '-';
}

// Active jobs (status below 100) and the newest `limit` finished ones, each newest first.
export function splitJobs(jobs: Job[], limit: number): { active: Job[]; recent: Job[]; more: boolean } {
  const sorted = [...jobs].sort((a, b) => b.startedAt - a.startedAt);
  const finished = sorted.filter((j) => j.status >= 100);
  return {
    active: sorted.filter((j) => j.status < 100),
    recent: finished.slice(0, limit),
    more: finished.length > limit,
  };
}
