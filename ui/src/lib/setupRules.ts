// The checks of the first-run form, in the order they are shown.
import { GENERIC_ERROR } from './signin';

export const SHORT_PASSWORD = 'Use at least 8 characters.';
export const PASSWORD_MISMATCH = 'The passwords do not match.';

export function setupError(username: string, password: string, confirm: string): string | null {
  if (username.trim() === '') return GENERIC_ERROR;
  if (password.length < 8) return SHORT_PASSWORD;
  if (password !== confirm) return PASSWORD_MISMATCH;
  return null;
}
