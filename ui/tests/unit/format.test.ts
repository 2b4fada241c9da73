import { describe, expect, it } from 'vitest';
import { formatBytes, formatDuration, formatShortTimestamp, formatTimestamp } from '../../src/lib/format';
import { jobStatus, outcomeStatus } from '../../src/lib/status';
import { maskKey, splitList } from '../../src/lib/mask';
import { gaugeTone, jobSubject, splitJobs, type Job } from '../../src/lib/dashboard';
import { readRecentLimit } from '../../src/lib/storage';

describe('formats', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2 * 5.25, '5.3 MB'],
    [1024 ** 3, '1.0 GB'],
    [1024 ** 4 * 2, '2.0 TB'],
    [1024 ** 5, '1.0 PB'],
    [1024 ** 6, '1024.0 PB'],
  ])('bytes %d -> %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [100, 100 + 3723, '1h 2m 3s'],
    [100, 340, '4m 0s'],
    [100, 107, '7s'],
    [100, 100, '0s'],
    [100, 100 + 3600, '1h 0m 0s'],
    [0, 50, '-'],
    [200, 100, '0s'],
  ])('duration %d..%d -> %s', (a, b, text) => expect(formatDuration(a, b)).toBe(text));

  it('runs a duration without an end to now', () => {
    expect(formatDuration(1000, undefined, 1065)).toBe('1m 5s');
  });

  it('shows no time stamp as "-"', () => {
    expect(formatTimestamp(0)).toBe('-');
    expect(formatTimestamp(1_700_000_000)).toMatch(/2023/);
  });

  // 1_700_000_000 is 2023-11-14 22:13:20 UTC; the cell shows it in 24-hour time, with the year
  // only when it is not this year's.
  it.each([
    [Date.UTC(2023, 5, 1), false],
    [Date.UTC(2026, 5, 1), true],
  ])('a compact time stamp, now %d: year shown %s', (now, year) => {
    const text = formatShortTimestamp(1_700_000_000, now);
    expect(text).toMatch(/\d{2}:13:20/);
    expect(text).not.toMatch(/AM|PM/);
    expect(/2023/.test(text)).toBe(year);
    expect(formatShortTimestamp(0)).toBe('-');
  });
});

describe('statuses', () => {
  it.each([
    [0, 'Queued', 'idle'],
    [1, 'Starting', 'warn'],
    [2, 'Running', 'warn'],
    [100, 'Done', 'ok'],
    [200, 'Halted', 'warn'],
    [201, 'Crashed', 'bad'],
    [202, 'Failed', 'bad'],
    [3, 'Unknown', 'bad'],
  ])('job status %d is %s (%s)', (status, label, tone) => expect(jobStatus(status)).toEqual({ label, tone }));

  it.each([
    ['done', 'Done', 'ok'],
    ['halted', 'Halted', 'warn'],
    ['crashed', 'Crashed', 'bad'],
    ['failed', 'Failed', 'bad'],
    ['other', 'Unknown', 'bad'],
  ])('outcome %s is %s (%s)', (o, label, tone) => expect(outcomeStatus(o)).toEqual({ label, tone }));
});

describe('API key masking', () => {
  const key64 = 'abcd' + 'x'.repeat(56) + 'wxyz';
  it.each([
    ['', ''],
    ['abc', '•••'],
    ['abcdefgh', '••••••••'],
    ['abcdefghi', 'abcd••••••••fghi'],
    ['abcdefghijklmnopqrst', 'abcd••••••••••••qrst'],
    [key64, 'abcd' + '•'.repeat(56) + 'wxyz'],
  ])('%s -> %s', (key, shown) => expect(maskKey(key)).toBe(shown));

  it('splits allow lists at commas, trimmed, without empty entries', () => {
    expect(splitList(' 10.0.0.1 , ,192.168.1.0/24,')).toEqual(['10.0.0.1', '192.168.1.0/24']);
    expect(splitList('')).toEqual([]);
  });
});

describe('dashboard', () => {
  it.each([
    [0, 'ok'],
    [69.9, 'ok'],
    [70, 'warn'],
    [84.9, 'warn'],
    [85, 'bad'],
    [100, 'bad'],
  ])('gauge %d%% is %s', (p, tone) => expect(gaugeTone(p)).toBe(tone));

  it.each([
    [{ scriptName: 'n', filePath: 'f', scriptId: 'i' }, 'n'],
    [{ scriptName: '', filePath: 'f', scriptId: 'i' }, 'f'],
    [{ scriptId: 'i' }, 'i'],
    [{}, '-'],
  ])('Script / File of %o is %s', (j, text) => expect(jobSubject(j)).toBe(text));

  it('splits jobs into active and the newest finished ones', () => {
    const job = (id: string, status: number, startedAt: number): Job => ({ id, type: 'SCRIPT', status, startedAt });
    const all = [job('a', 2, 10), job('b', 100, 20), job('c', 0, 30), job('d', 202, 40), job('e', 200, 5)];
    const { active, recent, more } = splitJobs(all, 2);
    expect(active.map((j) => j.id)).toEqual(['c', 'a']);
    expect(recent.map((j) => j.id)).toEqual(['d', 'b']);
    expect(more).toBe(true);
    expect(splitJobs(all, 5).more).toBe(false);
  });

  it.each([
    ['5', 5],
    ['10', 10],
    ['20', 20],
    ['50', 50],
    [null, 10],
    ['7', 10],
    ['05', 10],
    ['abc', 10],
  ])('a stored recent limit %j reads as %d', (stored, n) => expect(readRecentLimit(stored)).toBe(n));
});
