// The shell's language: the stored one when the shell has it, else the browser's primary
// language, else English.
export const LANGUAGES = ['en', 'it', 'es', 'de', 'fr', 'zh', 'ja', 'ko'] as const;
export type Language = (typeof LANGUAGES)[number];

function known(code: string | null | undefined): Language | null {
  if (!code) return null;
  const c = code.toLowerCase();
  return (LANGUAGES as readonly string[]).includes(c) ? (c as Language) : null;
}

export function chooseLanguage(stored: string | null, browser: string | null | undefined): Language {
  return known(stored) ?? known(browser?.split('-')[0]) ?? 'en';
}
