// The theme: the stored choice, else the system's preference.
export type Theme = 'light' | 'dark';

export function chooseTheme(stored: string | null, systemDark: boolean): Theme {
  if (stored === 'light' || stored === 'dark') return stored;
  return systemDark ? 'dark' : 'light';
}
