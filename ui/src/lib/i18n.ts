// The shell's current language and its texts.
import { ref } from 'vue';
import { chooseLanguage, type Language } from './language';
import { SHELL_TEXTS, type ShellText } from './shellTexts';
import { LOCALE_KEY, local } from './storage';

export const language = ref<Language>(chooseLanguage(local.get(LOCALE_KEY), navigator.language));

export function applyLanguage(): void {
  document.documentElement.lang = language.value;
}

export function t(key: ShellText): string {
  return SHELL_TEXTS[language.value][key];
}
