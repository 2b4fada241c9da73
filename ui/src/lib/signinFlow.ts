// A completed sign-in: the session, the device trust token and the remembered user name.
import { requestSignIn, type SignInAttempt } from './signin';
import { startSession } from './session';
import { REMEMBERED_USER_KEY, local, trustKey } from './storage';

// Signs in; a 428 (code needed) or any other refusal comes back as an ApiError.
export async function signIn(attempt: SignInAttempt, remember: boolean | null): Promise<void> {
  const reply = await requestSignIn(attempt);
  startSession(reply.token, attempt.username);
  if (reply.trustToken) local.set(trustKey(attempt.username), reply.trustToken);
  if (remember === true) local.set(REMEMBERED_USER_KEY, attempt.username);
  else if (remember === false) local.remove(REMEMBERED_USER_KEY);
}
