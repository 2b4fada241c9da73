// Display formats shared by the pages: time stamps, byte sizes and durations.

const dateTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

// Unix seconds in the medium date and time style; "-" for none or zero.
export function formatTimestamp(seconds: number | null | undefined): string {
  if (!seconds) return '-';
  return dateTimeFormat.format(new Date(seconds * 1000));
}

const shortParts: Intl.DateTimeFormatOptions = {
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
};
const shortFormat = new Intl.DateTimeFormat(undefined, shortParts);
const shortFormatWithYear = new Intl.DateTimeFormat(undefined, { year: 'numeric', ...shortParts });

// Unix seconds as a compact date and 24-hour time for a table cell ("Dec 25, 13:05:09"), with
// the year only when it is not the year of now; "-" for none or zero.
export function formatShortTimestamp(seconds: number | null | undefined, now = Date.now()): string {
  if (!seconds) return '-';
  const d = new Date(seconds * 1000);
  return (d.getFullYear() === new Date(now).getFullYear() ? shortFormat : shortFormatWithYear).format(d);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// Bytes in steps of 1024 with one decimal (none for plain bytes).
export function formatBytes(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0 || !Number.isFinite(bytes)) return '0 B';
  let unit = 0;
  let value = bytes;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

// Whole seconds from start to end (Unix seconds) as "1h 2m 3s", "4m 0s" or "7s"; "-" without a
// start. Without an end the duration runs to now.
export function formatDuration(start: number | null | undefined, end?: number | null, now = Date.now() / 1000): string {
  if (!start) return '-';
  const total = Math.max(0, Math.floor((end || now) - start));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const parts: string[] = [];
  if (h) parts.push(`${h}h`);
  if (h || m) parts.push(`${m}m`);
  parts.push(`${s}s`);
  return parts.join(' ');
}
