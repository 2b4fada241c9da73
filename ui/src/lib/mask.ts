// API keys as the list shows them: up to 8 characters as dots; longer keys keep their first and
// last four characters around at least 8 dots.
export function maskKey(key: string): string {
  const chars = Array.from(key);
  if (chars.length <= 8) return '•'.repeat(chars.length);
  const dots = Math.max(8, chars.length - 8);
  return chars.slice(0, 4).join('') + '•'.repeat(dots) + chars.slice(-4).join('');
}

// A comma-separated list as entries: split, trimmed, empty ones dropped.
export function splitList(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}
