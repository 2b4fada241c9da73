// Job parameters typed as JSON in the run dialog and the cron-job dialog.
export const PARAMS_HINT = 'Parameters must be a JSON object, for example {"name": "value"}.';

export type Parsed = { ok: true; value: unknown } | { ok: false };

// Run with parameters: the text must parse; an object or an array is sent as it is (the
// server refuses an array), any other value becomes an empty object.
export function runParams(text: string): Parsed {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { ok: false };
  }
  if (v !== null && typeof v === 'object') return { ok: true, value: v };
  return { ok: true, value: {} };
}

// Cron-job parameters: empty or "{}" is an empty object; anything else must be a JSON object.
export function cronParams(text: string): Parsed {
  const t = text.trim();
  if (t === '' || t === '{}') return { ok: true, value: {} };
  try {
    const v = JSON.parse(t);
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) return { ok: true, value: v };
  } catch {
    /* refused below */
  }
  return { ok: false };
}
