// The search boxes of the list pages: a case-insensitive substring over the named fields.
export function matches<T>(row: T, typed: string, fields: ((row: T) => unknown)[]): boolean {
  const q = typed.trim().toLowerCase();
  if (!q) return true;
  return fields.some((f) => String(f(row) ?? '').toLowerCase().includes(q));
}
