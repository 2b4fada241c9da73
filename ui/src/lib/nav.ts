// The navigation: its groups and pages, the active-item rule and the command palette's filter.
import type { ShellText } from './shellTexts';

export interface NavItem {
  label: ShellText;
  to: string;
  icon: string;
}

export interface NavGroup {
  label: ShellText;
  items: NavItem[];
}

export const NAV_GROUPS: NavGroup[] = [
  { label: 'overview', items: [{ label: 'dashboard', to: '/', icon: 'pi-home' }] },
  {
    label: 'automation',
    items: [
      { label: 'scripts', to: '/scripts', icon: 'pi-code' },
      { label: 'cronjobs', to: '/cronjobs', icon: 'pi-clock' },
    ],
  },
  {
    label: 'storage',
    items: [
      { label: 'vfs', to: '/vfs', icon: 'pi-server' },
      { label: 'secrets', to: '/secrets', icon: 'pi-lock' },
    ],
  },
  {
    label: 'access',
    items: [
      { label: 'admins', to: '/administrators', icon: 'pi-users' },
      { label: 'apikeys', to: '/apikeys', icon: 'pi-key' },
    ],
  },
  {
    label: 'system',
    items: [
      { label: 'settings', to: '/settings', icon: 'pi-cog' },
      { label: 'oplog', to: '/operation-log', icon: 'pi-list' },
    ],
  },
];

export const NAV_ITEMS: NavItem[] = NAV_GROUPS.flatMap((g) => g.items);

// An item is active when the path is its target or lies below it; the dashboard only for "/".
export function isActive(target: string, currentPath: string): boolean {
  if (target === '/') return currentPath === '/';
  return currentPath === target || currentPath.startsWith(`${target}/`);
}

export interface PaletteEntry {
  label: string;
  hint: string;
  to: string;
}

export const PALETTE_LIMIT = 12;

// The entries whose label or hint contains the typed text (any letter case), at most 12.
export function filterPalette(entries: PaletteEntry[], typed: string): PaletteEntry[] {
  const q = typed.trim().toLowerCase();
  const hits = q ? entries.filter((e) => e.label.toLowerCase().includes(q) || e.hint.toLowerCase().includes(q)) : entries;
  return hits.slice(0, PALETTE_LIMIT);
}

// The account menu's initials: the user name's first two characters in upper case.
export function initials(username: string | null | undefined): string {
  return Array.from(username ?? '').slice(0, 2).join('').toUpperCase();
}
