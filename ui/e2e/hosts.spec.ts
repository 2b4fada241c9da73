import { test, expect, initAdmin, signInThroughForm } from './support/fixtures';
import { startServer } from './support/server';
import type { Browser } from '@playwright/test';

// Two names that this browser resolves to the service's address, as a name server of a web
// page's own would: one the settings allow, one they do not.
const ALLOWED = 'allowed.test';
const FOREIGN = 'foreign.test';
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
test.use({
  launchOptions: {
    executablePath: '/usr/bin/chromium',
    args: [...(asRoot ? ['--no-sandbox'] : []), `--host-resolver-rules=MAP ${ALLOWED} 127.0.0.1, MAP ${FOREIGN} 127.0.0.1`],
  },
});

// Signs in through the form at base in a fresh browser context and reaches the dashboard.
async function signInAt(browser: Browser, base: string): Promise<void> {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const reply = await page.goto(`${base}/login`);
    expect(reply?.status(), base).toBe(200);
    await signInThroughForm(page);
    await expect(page).toHaveURL(`${base}/`);
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Dashboard');
  } finally {
    await context.close();
  }
}

test('the console signs in under its address, localhost and a name the settings allow', async ({ browser, signedIn: page, server }) => {
  const port = new URL(server.url).port;
  // The name is added on the settings page, and answered from the moment it is saved.
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByLabel('Allowed host names').fill(` ${ALLOWED} , `);
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Settings saved.').first()).toBeVisible();
  await expect(page.getByLabel('Allowed host names')).toHaveValue(ALLOWED);
  for (const host of ['127.0.0.1', 'localhost', ALLOWED]) await signInAt(browser, `http://${host}:${port}`);
});

test('the console signs in under [::1] when the service listens there', async ({ browser }) => {
  const server = await startServer({ bindTo: '::1' });
  try {
    expect(server.url).toMatch(/^http:\/\/\[::1\]:\d+$/);
    await initAdmin(server);
    await signInAt(browser, server.url);
  } finally {
    await server.stop();
  }
});

test('under a name the settings do not allow, the console is refused with the reason', async ({ page, server }) => {
  await initAdmin(server);
  const base = `http://${FOREIGN}:${new URL(server.url).port}`;
  for (const path of ['/', '/login', '/setup']) {
    const reply = await page.goto(`${base}${path}`);
    expect(reply?.status(), path).toBe(421);
    // A page that names the host as allowedHostNames takes it: without the port.
    await expect(page.getByRole('heading')).toHaveText(`This service does not answer to ${FOREIGN}`);
    await expect(page.locator('body')).toContainText(`add ${FOREIGN} to allowedHostNames`);
    await expect(page.locator('body')).not.toContainText(`${FOREIGN}:`);
    await expect(page.getByLabel('Username', { exact: true })).toHaveCount(0);
  }
  // Nor does the page's own script get through to the API under that name.
  const status = await page.evaluate(async () => (await fetch('/init', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'mallory', password: 'Correct-Horse-42' }) })).status);
  expect(status).toBe(421);
});
