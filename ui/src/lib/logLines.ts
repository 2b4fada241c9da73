// Lines of a job log as the viewer shows them.
export interface LogLine {
  line: number;
  text: string;
  // False for data that was not a numbered line (it takes the last number).
  numbered: boolean;
}

const SEVERITIES = ['TRC', 'DBG', 'INF', 'WRN', 'ERR'] as const;
export type Severity = (typeof SEVERITIES)[number];

// The first of TRC, DBG, INF, WRN and ERR (in that order) that the line holds as a word.
export function severityOf(text: string): Severity | null {
  for (const s of SEVERITIES) {
    if (new RegExp(`\\b${s}\\b`).test(text)) return s;
  }
  return null;
}

// The data of a "line" event: {line, text}. Data that is not such JSON is shown as it came,
// numbered after the last line.
export function parseLineEvent(data: string, last: number): LogLine {
  try {
    const v = JSON.parse(data) as Partial<LogLine>;
    if (v && typeof v.line === 'number' && typeof v.text === 'string') return { line: v.line, text: v.text, numbered: true };
    if (v && typeof v.text === 'string') return { line: last, text: v.text, numbered: false };
  } catch {
    /* shown as text below */
  }
  return { line: last, text: data, numbered: false };
}

// What a reply to the stream request means for the viewer.
export type StreamAnswer = 'stream' | 'retry' | 'gone' | 'refused';

export function streamAnswer(status: number): StreamAnswer {
  if (status === 200) return 'stream';
  if (status === 404) return 'gone';
  if (status === 401 || status === 403) return 'refused';
  return 'retry';
}
