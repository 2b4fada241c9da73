// Lines of a job log as the viewer shows them.
export interface LogLine {
  line: number;
  text: string;
  // False for data that was not a numbered line (it takes the last number).
  numbered: boolean;
}

const SEVERITIES = ['TRC', 'DBG', 'INF', 'WRN', 'ERR'] as const;
export type Severity = (typeof SEVERITIES)[number];

// The level words of the job log's JSON lines ("level":"trace" ...).
const LEVELS: Record<string, Severity> = { trace: 'TRC', debug: 'DBG', info: 'INF', warn: 'WRN', error: 'ERR' };

// The level of a JSON log line as the log writes it; null for any other line or level.
function jsonLevel(text: string): Severity | null {
  if (!text.trimStart().startsWith('{')) return null;
  try {
    const v: unknown = JSON.parse(text);
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const level = (v as { level?: unknown }).level;
      if (typeof level === 'string') return LEVELS[level.toLowerCase()] ?? null;
    }
  } catch {
    /* not a JSON line: the words decide */
  }
  return null;
}

// The line's severity: the first of TRC, DBG, INF, WRN and ERR (in that order) that the line
// holds as a word, else the level of a JSON log line.
export function severityOf(text: string): Severity | null {
  for (const s of SEVERITIES) {
    if (new RegExp(`\\b${s}\\b`).test(text)) return s;
  }
  return jsonLevel(text);
}

// The line's text in pieces that end after each comma, where the viewer lets a long line wrap
// (a JSON line has no spaces between its members); joined they are the text as it came.
export function wrapPieces(text: string): string[] {
  return text.split(/(?<=,)/);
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
