// Sign-in: the request of GET /login and the texts its failures show.
import { ApiError, NETWORK_UNREACHABLE, errorMessage, parseReply } from './apiClient';

export const GENERIC_ERROR = 'Something went wrong. Please try again.';
export const UNREACHABLE_TEXT = 'The service did not respond. Check that it is running and reachable.';
export const BAD_CODE_TEXT = 'Invalid verification code.';
export const BAD_PASSWORD_TEXT = 'Invalid username or password.';

// Base64 of the UTF-8 bytes of "user:password".
export function basicCredentials(user: string, password: string): string {
  const bytes = new TextEncoder().encode(`${user}:${password}`);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

export interface SignInAttempt {
  username: string;
  password: string;
  // Set in the code step: the six-digit code and whether to trust this device.
  code?: string;
  trustDevice?: boolean;
  // The device-trust token stored for this user name (sent only outside the code step).
  trustToken?: string | null;
}

export function signInHeaders(a: SignInAttempt): Record<string, string> {
  const h: Record<string, string> = { Authorization: `Basic ${basicCredentials(a.username, a.password)}` };
  if (a.code !== undefined) {
    h['X-OTP'] = a.code;
    if (a.trustDevice) h['X-Trust-Device'] = 'true';
  } else if (a.trustToken) {
    h['X-Trust-Token'] = a.trustToken;
  }
  return h;
}

// The text a failed sign-in shows.
export function signInErrorText(err: unknown, codeStep: boolean): string {
  if (err instanceof ApiError) {
    if (err.status === 401) return codeStep ? BAD_CODE_TEXT : BAD_PASSWORD_TEXT;
    if (err.status === 0) return UNREACHABLE_TEXT;
    return err.message || GENERIC_ERROR;
  }
  return GENERIC_ERROR;
}

export interface SignInReply {
  token: string;
  trustToken?: string;
}

// GET /login; the reply has no envelope. A 428 (a one-time code is needed) raises an ApiError
// with that status like every other refusal.
export async function requestSignIn(a: SignInAttempt): Promise<SignInReply> {
  let res: Response;
  let text: string;
  try {
    res = await fetch('/login', { method: 'GET', headers: signInHeaders(a), cache: 'no-store' });
    text = await res.text();
  } catch {
    throw new ApiError(0, NETWORK_UNREACHABLE);
  }
  const reply = parseReply(text);
  if (!res.ok) throw new ApiError(res.status, errorMessage(reply, res.statusText, res.status));
  const r = reply as Partial<SignInReply> | null;
  if (!r || typeof r.token !== 'string' || r.token === '') throw new ApiError(res.status, GENERIC_ERROR);
  return { token: r.token, trustToken: typeof r.trustToken === 'string' ? r.trustToken : undefined };
}
