// Light or dark: the stored choice, else the system's preference; shown as data-theme on <html>.
import { ref } from 'vue';
import { THEME_KEY, local } from './storage';

export type Theme = 'light' | 'dark';

export function chooseTheme(stored: string | null, systemDark: boolean): Theme {
  if (stored === 'light' || stored === 'dark') return stored;
  return systemDark ? 'dark' : 'light';
}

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
