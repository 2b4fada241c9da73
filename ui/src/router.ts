// Page routes (history mode) and the guard that sends visitors without a session to set-up or
// sign-in.
import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router';
import { api } from './lib/api';
import { token } from './lib/session';

const shellPages: RouteRecordRaw[] = [
  { path: '', name: 'dashboard', component: () => import('./views/DashboardView.vue'), meta: { title: 'Dashboard' } },
  { path: 'scripts', name: 'scripts', component: () => import('./views/ScriptsView.vue'), meta: { title: 'Scripts' } },
  { path: 'cronjobs', name: 'cronjobs', component: () => import('./views/CronJobsView.vue'), meta: { title: 'Cron jobs' } },
  { path: 'vfs', name: 'vfs', component: () => import('./views/VfsList.vue'), meta: { title: 'Virtual file systems' } },
  { path: 'secrets', name: 'secrets', component: () => import('./views/SecretsView.vue'), meta: { title: 'Secrets' } },
  { path: 'administrators', name: 'admins', component: () => import('./views/AdminsView.vue'), meta: { title: 'Administrators' } },
  { path: 'apikeys', name: 'apikeys', component: () => import('./views/ApiKeysView.vue'), meta: { title: 'API keys' } },
  { path: 'settings', name: 'settings', component: () => import('./views/SettingsView.vue'), meta: { title: 'Settings' } },
  { path: 'operation-log', name: 'oplog', component: () => import('./views/OpLogView.vue'), meta: { title: 'Operation log' } },
];

const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('./views/LoginView.vue'), meta: { public: true, title: 'Sign in' } },
  { path: '/setup', name: 'setup', component: () => import('./views/SetupView.vue'), meta: { public: true, title: 'Set up' } },
  { path: '/', component: () => import('./components/MovritShell.vue'), children: shellPages },
  { path: '/:pathMatch(.*)*', redirect: '/' },
];

export const router = createRouter({ history: createWebHistory(), routes });

// Asked once per page load, the first time a visitor without a session opens a page.
let setupChecked = false;

export async function setupNeeded(): Promise<boolean> {
  const data = await api<{ initialized?: boolean } | null>('GET', '/init', undefined, { base: '' });
  return data?.initialized === false;
}

router.beforeEach(async (to) => {
  if (to.meta.public) return true;
  if (token.value) return true;
  if (!setupChecked) {
    setupChecked = true;
    try {
      if (await setupNeeded()) return { name: 'setup' };
    } catch {
      /* the sign-in page reports an unreachable service */
    }
  }
  return { name: 'login', query: { redirect: to.fullPath } };
});

router.afterEach((to) => {
  const title = to.meta.title as string | undefined;
  document.title = title ? `${title} · Tarvoline Movrit Management` : 'Tarvoline Movrit Management';
});
