// The REST client's rules, free of the browser so that they can be tested as tables.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export const NETWORK_UNREACHABLE = 'network unreachable';

// The reply text as JSON when it parses, null when empty, else the text itself.
export function parseReply(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// The message of a failed reply: the body's "message", else its "error", else the status text.
export function errorMessage(body: unknown, statusText: string, status: number): string {
  if (body && typeof body === 'object') {
    const b = body as Record<string, unknown>;
    if (typeof b.message === 'string' && b.message !== '') return b.message;
    if (typeof b.error === 'string' && b.error !== '') return b.error;
  }
  return statusText || `HTTP ${status}`;
}

// Whether a reply ends the session: a 401 while a token is held, unless the call is one whose
// 401 only means a wrong code or password (the two-factor calls of the profile).
export function endsSession(status: number, tokenHeld: boolean, exempt: boolean): boolean {
  return status === 401 && tokenHeld && !exempt;
}

// A path with its parameters URL-encoded: path`/scripts/${id}`.
export function path(strings: TemplateStringsArray, ...params: (string | number)[]): string {
  return strings.reduce((out, s, i) => out + s + (i < params.length ? encodeURIComponent(String(params[i])) : ''), '');
}

// A query string of the set values ("" when none), with a leading "?".
export function query(params: Record<string, string | number | undefined | null>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const text = q.toString();
  return text ? `?${text}` : '';
}

// Where to go after signing in: the redirect query when it is a path of this origin, else "/".
export function safeRedirect(redirect: unknown): string {
  if (typeof redirect !== 'string' || !redirect.startsWith('/')) return '/';
  if (redirect.startsWith('//') || redirect.startsWith('/\\')) return '/';
  try {
    const base = 'http://console.invalid';
    const url = new URL(redirect, base);
    if (url.origin !== base) return '/';
    // Back to sign-in or set-up would only show the form again.
    if (url.pathname === '/login' || url.pathname === '/setup') return '/';
    return url.pathname + url.search + url.hash;
  } catch {
    return '/';
  }
}
