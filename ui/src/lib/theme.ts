// Light or dark: the stored choice, else the system's preference; shown as data-theme on <html>.
import { ref } from 'vue';
import { THEME_KEY, local } from './storage';

import { chooseTheme, type Theme } from './themeChoice';

function systemDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

export const theme = ref<Theme>(chooseTheme(local.get(THEME_KEY), systemDark()));

export function applyTheme(): void {
  document.documentElement.dataset.theme = theme.value;
}

export function toggleTheme(): void {
  theme.value = theme.value === 'dark' ? 'light' : 'dark';
  local.set(THEME_KEY, theme.value);
  applyTheme();
}
