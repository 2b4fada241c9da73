// The operation log's paging: 100 records a page.
export const PAGE = 100;

// "Showing a-b" for a page starting at skip with n rows; 0-0 when it is empty.
export function showing(skip: number, n: number): string {
  return n === 0 ? 'Showing 0-0' : `Showing ${skip + 1}-${skip + n}`;
}

// Date-picker values as Unix seconds (undefined when not set).
export function unixSeconds(d: Date | null | undefined): number | undefined {
  return d ? Math.floor(d.getTime() / 1000) : undefined;
}

// A date and time typed into a picker as it shows them ("mm/dd/yyyy HH:mm", local time); null
// when the text is not one. (The picker itself reads no typed text in its 24-hour mode.)
export function parseTyped(text: string): Date | null {
  const m = /^\s*(\d{1,2})\/(\d{1,2})\/(\d{4})\s+(\d{1,2}):(\d{2})\s*$/.exec(text);
  if (!m) return null;
  const [month, day, year, hour, minute] = m.slice(1).map(Number);
  const d = new Date(year, month - 1, day, hour, minute);
  const same = d.getMonth() === month - 1 && d.getDate() === day && d.getHours() === hour && d.getMinutes() === minute;
  return same ? d : null;
}
