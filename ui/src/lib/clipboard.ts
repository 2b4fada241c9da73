// Copies text to the clipboard; false where the clipboard is not available (plain HTTP off
// loopback), so that the caller can show the text to be selected instead.
export async function copyText(text: string): Promise<boolean> {
  if (!navigator.clipboard || !window.isSecureContext) return false;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
