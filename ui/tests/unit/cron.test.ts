import { describe as group, expect, it } from 'vitest';
import { DEFAULT_SIMPLE, DEFAULT_SCHEDULE, NOT_SIMPLE, describe, fromExpression, openBuilder, toExpression, type Simple } from '../../src/lib/cron';

const s = (over: Partial<Simple>): Simple => ({ ...DEFAULT_SIMPLE, ...over });

group('cron builder', () => {
  it.each([
    [s({ frequency: 'minute' }), '* * * * *', 'Every minute'],
    [s({ frequency: 'minutes', every: 5 }), '*/5 * * * *', 'Every 5 minutes'],
    [s({ frequency: 'minutes', every: 59 }), '*/59 * * * *', 'Every 59 minutes'],
    [s({ frequency: 'hourly', minute: 7 }), '7 * * * *', 'Every hour at :07'],
    [s({ frequency: 'daily', hour: 9, minute: 0 }), '0 9 * * *', 'Every day at 09:00'],
    [s({ frequency: 'weekly', hour: 2, minute: 0, days: [1, 3, 5] }), '0 2 * * 1,3,5', 'Every week on Mon, Wed, Fri at 02:00'],
    [s({ frequency: 'weekly', hour: 23, minute: 59, days: [6, 0] }), '59 23 * * 0,6', 'Every week on Sun, Sat at 23:59'],
    [s({ frequency: 'monthly', dayOfMonth: 1, hour: 0, minute: 5 }), '5 0 1 * *', 'Monthly on the 1st at 00:05'],
    [s({ frequency: 'monthly', dayOfMonth: 2, hour: 6, minute: 30 }), '30 6 2 * *', 'Monthly on the 2nd at 06:30'],
    [s({ frequency: 'monthly', dayOfMonth: 3, hour: 6, minute: 30 }), '30 6 3 * *', 'Monthly on the 3rd at 06:30'],
    [s({ frequency: 'monthly', dayOfMonth: 11, hour: 6, minute: 30 }), '30 6 11 * *', 'Monthly on the 11th at 06:30'],
    [s({ frequency: 'monthly', dayOfMonth: 13, hour: 6, minute: 30 }), '30 6 13 * *', 'Monthly on the 13th at 06:30'],
    [s({ frequency: 'monthly', dayOfMonth: 21, hour: 6, minute: 30 }), '30 6 21 * *', 'Monthly on the 21st at 06:30'],
    [s({ frequency: 'monthly', dayOfMonth: 22, hour: 6, minute: 30 }), '30 6 22 * *', 'Monthly on the 22nd at 06:30'],
  ])('%o <-> %s ("%s")', (simple, expr, text) => {
    expect(toExpression(simple)).toBe(expr);
    expect(describe(expr)).toBe(text);
    expect(toExpression(fromExpression(expr)!)).toBe(expr);
    expect(fromExpression(expr)!.frequency).toBe(simple.frequency);
  });

  it('defaults to daily at 09:00 and weekly to Monday to Friday', () => {
    expect(toExpression(DEFAULT_SIMPLE)).toBe(DEFAULT_SCHEDULE);
    expect(toExpression(s({ frequency: 'weekly' }))).toBe('0 9 * * 1,2,3,4,5');
  });

  it('writes a weekly schedule without days with "*" as its day field', () => {
    expect(toExpression(s({ frequency: 'weekly', days: [] }))).toBe('0 9 * * *');
  });

  it('reads back weekly days sorted and in their own fields', () => {
    expect(fromExpression('0 2 * * 5,1,3')).toMatchObject({ frequency: 'weekly', days: [1, 3, 5], hour: 2, minute: 0 });
    expect(fromExpression('  0   2 * *  1  ')).toMatchObject({ frequency: 'weekly', days: [1] });
  });

  it.each([
    '0 2 1-5 * *',
    '0 2 * 1 *',
    '*/1 * * * *',
    '*/60 * * * *',
    '60 * * * *',
    '0 24 * * *',
    '0 2 * * 7',
    '0 2 0 * *',
    '0 2 32 * *',
    '0 2 1 * 1',
    '0 2 * *',
    '0 2 * * * *',
    '@daily',
    '',
    '*/5 1 * * *',
    '* 1 * * *',
  ])('keeps %j out of the simple builder and shows it as it stands', (expr) => {
    expect(fromExpression(expr)).toBeNull();
    if (expr !== '*/1 * * * *') expect(describe(expr)).toBe(expr);
  });

  it('says "Every 1 minute" for */1 without a plural', () => {
    expect(describe('*/1 * * * *')).toBe('Every 1 minute');
  });

  // A stored expression opened in Simple mode is saved as the builder writes it from its
  // inputs; one it cannot show stays as it stands, in Advanced mode.
  it.each([
    ['0 2 * * 5,1', 'simple', '0 2 * * 1,5'],
    ['0  9 * * *', 'simple', '0 9 * * *'],
    ['  0 9 * * *  ', 'simple', '0 9 * * *'],
    ['05 09 * * *', 'simple', '5 9 * * *'],
    ['0\t2 * * 3,3,1', 'simple', '0 2 * * 1,3'],
    ['*/07 * * * *', 'simple', '*/7 * * * *'],
    ['30 4 015 * *', 'simple', '30 4 15 * *'],
    ['0 9 * * *', 'simple', '0 9 * * *'],
    ['0 2 1-5 * *', 'advanced', '0 2 1-5 * *'],
    ['0  2 1-5 * *', 'advanced', '0  2 1-5 * *'],
  ])('opens %j in %s mode as %j', (stored, mode, expression) => {
    const b = openBuilder(stored);
    expect(b.mode).toBe(mode);
    expect(b.expression).toBe(expression);
    expect(b.notice).toBe(mode === 'simple' ? '' : NOT_SIMPLE);
    if (mode === 'simple') expect(toExpression(b.simple)).toBe(expression);
  });
});
