// The console's REST client: every page calls the server through it.
import { ApiError, NETWORK_UNREACHABLE, endsSession, errorMessage, parseReply } from './apiClient';
import { clearToken, token } from './session';

export { ApiError, path, query } from './apiClient';

export interface Envelope<T = unknown> {
  type: string;
  message?: string;
  data?: T;
}

export interface CallOptions {
  // The path prefix; "/v1" unless the route sits at the root ("/init").
  base?: string;
  // A 401 of this call means a wrong code or password, not an ended session.
  keepSession?: boolean;
  headers?: Record<string, string>;
}

function reloadSignIn(): void {
  if (window.location.pathname !== '/login') window.location.assign('/login');
}

async function send(method: string, p: string, body: unknown, opts: CallOptions): Promise<unknown> {
  const headers: Record<string, string> = { ...opts.headers };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const held = token.value;
  if (held) headers.Authorization = `Bearer ${held}`;
  let res: Response;
  try {
    res = await fetch((opts.base ?? '/v1') + p, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch {
    throw new ApiError(0, NETWORK_UNREACHABLE);
  }
  let text = '';
  try {
    text = await res.text();
  } catch {
    throw new ApiError(0, NETWORK_UNREACHABLE);
  }
  const reply = parseReply(text);
  if (!res.ok) {
    if (endsSession(res.status, !!held, !!opts.keepSession)) {
      clearToken();
      reloadSignIn();
    }
    throw new ApiError(res.status, errorMessage(reply, res.statusText, res.status));
  }
  return reply;
}

// The envelope's data (null when the reply has none).
export async function api<T = unknown>(method: string, p: string, body?: unknown, opts: CallOptions = {}): Promise<T> {
  const reply = await send(method, p, body, opts);
  if (reply && typeof reply === 'object' && 'data' in reply) return (reply as Envelope<T>).data as T;
  return null as T;
}

// The whole envelope ({type: "success"} for an empty reply).
export async function apiEnvelope<T = unknown>(
  method: string,
  p: string,
  body?: unknown,
  opts: CallOptions = {},
): Promise<Envelope<T>> {
  const reply = await send(method, p, body, opts);
  if (reply === null) return { type: 'success' };
  if (typeof reply === 'object') return reply as Envelope<T>;
  return { type: 'success', message: String(reply) };
}
