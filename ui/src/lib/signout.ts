// Sign-out: tell the server (errors ignored), drop the session, open the sign-in page.
import { api } from './api';
import { endSession } from './session';
import { router } from '../router';

export async function signOut(): Promise<void> {
  try {
    await api('POST', '/adm/logout', undefined, { keepSession: true });
  } catch {
    /* the session ends here anyway */
  }
  endSession();
  await router.push('/login');
}
