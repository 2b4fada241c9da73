// Secret values as the server stores and accepts them.
export const SECRET_EMPTY = 0;
export const SECRET_PLAIN = 1;
export const SECRET_ENCRYPTED = 2;
export const SECRET_KEEP = 3;

export interface SecretValue {
  status: number;
  payload?: string;
}

// No value: status 0 with an empty payload.
export function emptySecret(): SecretValue {
  return { status: SECRET_EMPTY, payload: '' };
}

// What a secret input sends: typed text replaces the value; blank keeps the stored one while
// editing and means "no value" while creating.
export function secretFromInput(typed: string, editing: boolean): SecretValue {
  if (typed !== '') return { status: SECRET_PLAIN, payload: typed };
  return editing ? { status: SECRET_KEEP, payload: '' } : emptySecret();
}

// Whether a loaded secret holds a stored value (shown as "Configured").
export function secretConfigured(value: SecretValue | null | undefined): boolean {
  return !!value && (value.status === SECRET_ENCRYPTED || value.status === SECRET_PLAIN);
}
