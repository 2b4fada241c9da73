// The checks of the first-run form, in the order they are shown.
import { GENERIC_ERROR } from './signin';

export const SHORT_PASSWORD = 'Use at least 8 characters.';
export const PASSWORD_MISMATCH = 'The passwords do not match.';
// The service's password rule, shown beside the field before anything is sent.
export const PASSWORD_HINT =
    'At least 8 characters, not counting spaces and accents (combining marks), and at most 72 bytes; ' +
    'not a common or easily guessed password.';

// The characters that count towards the length, as the service counts them: those of the
// normalised (NFKC) form that are neither marks, format or control characters nor white space.
export function passwordLength(password: string): number {
  let n = 0;
  for (const ch of password.normalize('NFKC'))
    if (!/[\p{M}\p{Cf}\p{Cc}\s]/u.test(ch)) n++;
  return n;
}

export function setupError(username: string, password: string, confirm: string): string | null {
  if (username.trim() === '') return GENERIC_ERROR;
  if (passwordLength(password) < 8) return SHORT_PASSWORD;
  if (password !== confirm) return PASSWORD_MISMATCH;
  return null;
}
