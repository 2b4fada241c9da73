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
