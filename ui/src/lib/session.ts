// The signed-in session: the login token and user name, in memory and in session storage.
import { ref } from 'vue';
import { session, TOKEN_KEY, USER_KEY } from './storage';

export const token = ref<string | null>(session.get(TOKEN_KEY));
export const username = ref<string | null>(session.get(USER_KEY));

export function startSession(newToken: string, user: string): void {
  token.value = newToken;
  username.value = user;
  session.set(TOKEN_KEY, newToken);
  session.set(USER_KEY, user);
}

export function clearToken(): void {
  token.value = null;
  session.remove(TOKEN_KEY);
}

export function endSession(): void {
  clearToken();
  username.value = null;
  session.remove(USER_KEY);
}
