// The cron-job schedule builder: five-field expressions <-> the simple builder's choices, and
// the readable form of an expression.
export type Frequency = 'minute' | 'minutes' | 'hourly' | 'daily' | 'weekly' | 'monthly';

export interface Simple {
  frequency: Frequency;
  every: number; // N of "every N minutes", 2..59
  minute: number;
  hour: number;
  days: number[]; // weekly: 0 Sunday .. 6 Saturday
  dayOfMonth: number; // 1..31
}

export const DEFAULT_SIMPLE: Simple = { frequency: 'daily', every: 5, minute: 0, hour: 9, days: [1, 2, 3, 4, 5], dayOfMonth: 1 };
export const DEFAULT_SCHEDULE = '0 9 * * *';
export const NOT_SIMPLE = 'This expression cannot be represented in the simple builder.';
const DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

export function toExpression(s: Simple): string {
  switch (s.frequency) {
    case 'minute':
      return '* * * * *';
    case 'minutes':
      return `*/${s.every} * * * *`;
    case 'hourly':
      return `${s.minute} * * * *`;
    case 'daily':
      return `${s.minute} ${s.hour} * * *`;
    case 'weekly': {
      const days = [...new Set(s.days)].sort((a, b) => a - b);
      return `${s.minute} ${s.hour} * * ${days.length ? days.join(',') : '*'}`;
    }
    case 'monthly':
      return `${s.minute} ${s.hour} ${s.dayOfMonth} * *`;
  }
}

const num = (f: string, lo: number, hi: number): number | null => {
  if (!/^\d+$/.test(f)) return null;
  const n = Number(f);
  return n >= lo && n <= hi ? n : null;
};

// The builder's choices for an expression of one of its six shapes; null for any other.
export function fromExpression(expr: string): Simple | null {
  const f = expr.trim().split(/\s+/);
  if (f.length !== 5) return null;
  const [mi, ho, dom, mo, dow] = f;
  const base = { ...DEFAULT_SIMPLE };
  if (mo !== '*') return null;
  if (mi === '*' && ho === '*' && dom === '*' && dow === '*') return { ...base, frequency: 'minute' };
  const step = /^\*\/(\d+)$/.exec(mi);
  if (step && ho === '*' && dom === '*' && dow === '*') {
    const every = num(step[1], 2, 59);
    return every === null ? null : { ...base, frequency: 'minutes', every };
  }
  const minute = num(mi, 0, 59);
  if (minute === null) return null;
  if (ho === '*') return dom === '*' && dow === '*' ? { ...base, frequency: 'hourly', minute } : null;
  const hour = num(ho, 0, 23);
  if (hour === null) return null;
  if (dom === '*' && dow === '*') return { ...base, frequency: 'daily', minute, hour };
  if (dom === '*' && /^[0-6](,[0-6])*$/.test(dow)) {
    const days = [...new Set(dow.split(',').map(Number))].sort((a, b) => a - b);
    return { ...base, frequency: 'weekly', minute, hour, days };
  }
  const dayOfMonth = num(dom, 1, 31);
  if (dayOfMonth !== null && dow === '*') return { ...base, frequency: 'monthly', minute, hour, dayOfMonth };
  return null;
}

// How the builder opens an expression: in Simple mode for one of its six shapes, with the
// expression as the builder writes it from its inputs (single spaces, days sorted, numbers
// without leading zeros); in Advanced mode, with the text as it stands, for any other.
export interface BuilderState {
  mode: 'simple' | 'advanced';
  simple: Simple;
  expression: string;
  notice: string;
}

export function openBuilder(expr: string): BuilderState {
  const simple = fromExpression(expr);
  if (!simple) return { mode: 'advanced', simple: { ...DEFAULT_SIMPLE }, expression: expr, notice: NOT_SIMPLE };
  return { mode: 'simple', simple, expression: toExpression(simple), notice: '' };
}

const two = (n: number) => String(n).padStart(2, '0');

function ordinal(n: number): string {
  const teen = n % 100 >= 11 && n % 100 <= 13;
  const suffix = teen ? 'th' : ['th', 'st', 'nd', 'rd'][n % 10] ?? 'th';
  return `${n}${suffix}`;
}

// The readable form; an expression of no known shape is shown as it stands.
export function describe(expr: string): string {
  const s = fromExpression(expr);
  if (!s) {
    // "*/1" is "every minute" in words though the builder offers N from 2.
    const one = /^\*\/1\s+\*\s+\*\s+\*\s+\*$/.test(expr.trim());
    return one ? 'Every 1 minute' : expr;
  }
  const time = `${two(s.hour)}:${two(s.minute)}`;
  switch (s.frequency) {
    case 'minute':
      return 'Every minute';
    case 'minutes':
      return `Every ${s.every} minute${s.every === 1 ? '' : 's'}`;
    case 'hourly':
      return `Every hour at :${two(s.minute)}`;
    case 'daily':
      return `Every day at ${time}`;
    case 'weekly':
      return `Every week on ${s.days.map((d) => DAY_NAMES[d]).join(', ')} at ${time}`;
    case 'monthly':
      return `Monthly on the ${ordinal(s.dayOfMonth)} at ${time}`;
  }
}
