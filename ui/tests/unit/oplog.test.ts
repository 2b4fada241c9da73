import { describe, expect, it } from 'vitest';
import { parseTyped, showing, unixSeconds } from '../../src/lib/oplog';

describe('operation log filters', () => {
  it.each<[string, [number, number, number, number, number] | null]>([
    ['11/14/2023 22:30', [2023, 10, 14, 22, 30]],
    [' 1/2/2024  07:05 ', [2024, 0, 2, 7, 5]],
    ['02/30/2024 10:00', null], // no such day
    ['11/14/2023 24:00', null],
    ['11/14/2023 22:61', null],
    ['11/14/2023', null],
    ['2023-11-14 22:30', null],
    ['', null],
  ])('reads the typed %j', (text, parts) => {
    expect(parseTyped(text)).toEqual(parts ? new Date(...parts) : null);
  });

  it('sends dates in whole Unix seconds and pages as "Showing a-b"', () => {
    expect(unixSeconds(new Date(1_700_001_000_999))).toBe(1_700_001_000);
    expect(unixSeconds(null)).toBeUndefined();
    expect([showing(0, 0), showing(0, 100), showing(100, 50)]).toEqual(['Showing 0-0', 'Showing 1-100', 'Showing 101-150']);
  });
});
