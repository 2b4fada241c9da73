// Screenshots of the main pages in both themes and the compact layout (build folder,
// ui-tests/screenshots), the dashboard and the job log on a phone's width too, and an
// accessibility check of every page in both themes.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from '@playwright/test';
import { test, expect, adminCall, createScript, startJob } from './support/fixtures';
import type { Server } from './support/server';
import { artefacts } from './support/paths';

const PAGES = ['/', '/scripts', '/cronjobs', '/vfs', '/secrets', '/administrators', '/apikeys', '/settings', '/operation-log'];

async function seed(server: Server) {
  const call = (method: string, p: string, body: unknown) => adminCall(server, method, p, body);
  const script = await createScript(
    server,
    'nightly-export',
    'Log("TRC tracing");\nLog("DBG details");\nLog("INF exported 12 files");\nLog("WRN one file skipped");\nLog("ERR archive full");',
  );
  await call('POST', '/vfsconfigs', {
    _id: '',
    name: 'archive',
    type: 'local',
    target: '/srv/archive',
    description: 'Long-term storage',
    encrypt: false,
    payload: { status: 0 },
    passPhrase: { status: 0 },
  });
  await call('POST', '/apikeys', { _id: '', description: 'ci runner', ipAllowList: ['10.0.0.0/8'], enabled: true });
  await call('POST', '/secrets', { _id: '', name: 'db-password', value: { status: 1, payload: 'x' }, comment: 'reporting' });
  await startJob(server, script);
}

async function setTheme(page: Page, theme: 'light' | 'dark') {
  await page.evaluate((t) => localStorage.setItem('tarvoline.ui.theme', t), theme);
  await page.reload();
  await expect(page.locator('html')).toHaveAttribute('data-theme', theme);
}

// Taken once the page has settled: no select list left open or closing, no transition running
// (endless ones, such as spinners, aside). A dialog is taken as the screen shows it: the whole
// page behind it, taken in strips, would draw the fixed header and the dialog where a strip ends.
async function shot(page: Page, name: string, fullPage = true) {
  await expect(page.getByRole('listbox')).toHaveCount(0);
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
  await page.screenshot({ path: artefacts('screenshots', `${name}.png`), fullPage, animations: 'disabled' });
}

async function dashboardAndJobLog(page: Page, variant: string) {
  await expect(page.getByText('Done').first()).toBeVisible();
  await shot(page, `dashboard-${variant}`);
  await page.getByRole('button', { name: 'View log' }).first().click();
  await expect(page.getByTestId('log-state')).toHaveText('stream ended');
  await shot(page, `job-log-${variant}`, false);
  await page.keyboard.press('Escape');
}

test('screenshots: phone', async ({ signedIn: page, server }) => {
  await seed(server);
  await page.setViewportSize({ width: 390, height: 844 });
  await setTheme(page, 'light');
  await dashboardAndJobLog(page, 'phone');
});

for (const variant of ['light', 'dark', 'compact'] as const) {
  test(`screenshots: ${variant}`, async ({ signedIn: page, server }) => {
    await seed(server);
    if (variant === 'compact') await page.setViewportSize({ width: 800, height: 1000 });
    await setTheme(page, variant === 'dark' ? 'dark' : 'light');
    await dashboardAndJobLog(page, variant);

    await page.goto(`${server.url}/scripts`);
    await page.getByRole('button', { name: 'Edit nightly-export' }).click();
    await expect(page.getByRole('textbox', { name: 'Script source' })).toBeVisible();
    await shot(page, `script-editor-${variant}`);

    await page.goto(`${server.url}/vfs`);
    await page.getByRole('button', { name: 'New virtual file system' }).click();
    await page.getByRole('dialog').getByLabel('Type').click();
    await page.getByRole('option', { name: 'SFTP' }).click();
    await shot(page, `vfs-drawer-${variant}`);

    await page.goto(`${server.url}/settings`);
    await expect(page.getByText(/TLS is (not )?active/)).toBeVisible();
    await shot(page, `settings-${variant}`);
  });
}

for (const theme of ['light', 'dark'] as const) {
  test(`no serious or critical accessibility violations: ${theme}`, async ({ signedIn: page, server }) => {
    await seed(server);
    await setTheme(page, theme);
    const found: string[] = [];
    const check = async (where: string) => {
      const result = await new AxeBuilder({ page }).analyze();
      for (const v of result.violations) {
        if (v.impact === 'serious' || v.impact === 'critical')
          found.push(`${where}: ${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(' | ')}`);
      }
    };
    for (const p of PAGES) {
      await page.goto(`${server.url}${p}`);
      await page.waitForLoadState('networkidle');
      await check(p);
    }
    await page.evaluate(() => sessionStorage.clear());
    await page.goto(`${server.url}/login`);
    await check('/login');
    expect(found).toEqual([]);
  });
}
