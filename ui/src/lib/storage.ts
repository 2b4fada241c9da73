// The keys the console keeps in the browser's storage, and their readers.
export const TOKEN_KEY = 'movrit.token';
export const USER_KEY = 'movrit.user';
export const TRUST_KEY_PREFIX = 'movrit.mfaTrust:';
export const REMEMBERED_USER_KEY = 'movrit.rememberedUsername';
export const RECENT_LIMIT_KEY = 'movrit.dashboard.recentLimit';
export const THEME_KEY = 'tarvoline.ui.theme';
export const LOCALE_KEY = 'tarvoline.ui.locale';
export const NAV_COLLAPSED_KEY = 'tarvolineNavCollapsed';

export const RECENT_LIMITS = [5, 10, 20, 50] as const;

export function trustKey(username: string): string {
  return TRUST_KEY_PREFIX + username;
}

// The stored number of recent jobs the dashboard shows; anything but 5, 10, 20 or 50 reads as 10.
export function readRecentLimit(stored: string | null): number {
  const n = Number(stored);
  return (RECENT_LIMITS as readonly number[]).includes(n) && String(n) === stored ? n : 10;
}

// Storage that may be missing or refuse access (private windows, disabled storage): reads
// give null and writes are dropped.
function safe(store: () => Storage) {
  return {
    get(key: string): string | null {
      try {
        return store().getItem(key);
      } catch {
        return null;
      }
    },
    set(key: string, value: string): void {
      try {
        store().setItem(key, value);
      } catch {
        /* storage unavailable */
      }
    },
    remove(key: string): void {
      try {
        store().removeItem(key);
      } catch {
        /* storage unavailable */
      }
    },
  };
}

export const session = safe(() => window.sessionStorage);
export const local = safe(() => window.localStorage);
