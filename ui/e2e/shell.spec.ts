import { test, expect, ADMIN, apiToken, signInThroughForm } from './support/fixtures';
import { secretOf, totpCode } from './support/totp';

test('the compact layout opens the navigation as a drawer that Escape, the scrim and navigation close', async ({
  signedIn: page,
}) => {
  await page.setViewportSize({ width: 800, height: 900 });
  await expect(page.getByRole('link', { name: 'Scripts' })).toHaveCount(0);
  const open = () => page.getByRole('button', { name: 'Open navigation' }).click();
  await open();
  const drawer = page.getByRole('dialog');
  await expect(drawer.getByRole('link', { name: 'Scripts' })).toBeVisible();
  // The focus stays inside while it is open.
  for (let i = 0; i < 14; i++) await page.keyboard.press('Tab');
  expect(await drawer.evaluate((d) => d.contains(document.activeElement))).toBe(true);
  await page.keyboard.press('Escape');
  await expect(drawer).toHaveCount(0);
  await open();
  await page.mouse.click(780, 450);
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await open();
  await page.getByRole('dialog').getByRole('link', { name: 'API keys' }).click();
  await expect(page).toHaveURL(/\/apikeys$/);
  await expect(page.getByRole('dialog')).toHaveCount(0);
  // Lists are cards on compact screens.
  await expect(page.getByTestId('data-cards')).toBeVisible();
});

test('the wide sidebar collapses to icons and remembers it; the active item follows the path', async ({ signedIn: page }) => {
  await expect(page.getByRole('link', { name: 'Dashboard' })).toHaveAttribute('aria-current', 'page');
  await page.getByRole('link', { name: 'Cron jobs' }).click();
  await expect(page.getByRole('link', { name: 'Cron jobs' })).toHaveAttribute('aria-current', 'page');
  await expect(page.getByRole('link', { name: 'Dashboard' })).not.toHaveAttribute('aria-current', 'page');
  await page.getByRole('button', { name: 'Collapse navigation' }).click();
  expect(await page.evaluate(() => localStorage.getItem('tarvolineNavCollapsed'))).toBe('1');
  await page.reload();
  await expect(page.getByText('Automation')).toHaveCount(0);
  await expect(page.getByRole('link', { name: 'Cron jobs' })).toBeVisible();
});

test('the command palette opens with Ctrl+K, filters and opens a page', async ({ signedIn: page }) => {
  await page.keyboard.press('Control+K');
  const palette = page.getByRole('listbox', { name: 'Pages' });
  await expect(palette.getByRole('option')).toHaveCount(9);
  await page.keyboard.type('SECR');
  await expect(palette.getByRole('option')).toHaveCount(1);
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(/\/secrets$/);
  await page.getByRole('button', { name: 'Search' }).click();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(/\/scripts$/);
  await page.keyboard.press('Control+K');
  await page.keyboard.press('Escape');
  await expect(page.getByRole('listbox', { name: 'Pages' })).toHaveCount(0);
});

test('the theme toggle is stored and applied to the document', async ({ signedIn: page }) => {
  const before = await page.evaluate(() => document.documentElement.dataset.theme);
  await page.getByTestId('theme-toggle').click();
  const after = await page.evaluate(() => document.documentElement.dataset.theme);
  expect(after).not.toBe(before);
  expect(await page.evaluate(() => localStorage.getItem('tarvoline.ui.theme'))).toBe(after);
  await page.reload();
  expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(after);
});

test.describe('with the browser in de-AT', () => {
  test.use({ locale: 'de-AT' });
  test('the shell speaks German and the pages English', async ({ signedIn: page }) => {
    await expect(page.getByRole('link', { name: 'Skripte' })).toBeVisible();
    await expect(page.getByText('Automatisierung')).toBeVisible();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('de');
    await page.getByRole('link', { name: 'Skripte' }).click();
    await expect(page.getByRole('button', { name: 'New script' })).toBeVisible();
  });
});

test('two factor from the profile: a wrong code keeps the session, a right one enables it', async ({ signedIn: page }) => {
  await page.getByTestId('account-menu').click();
  await page.getByRole('menuitem', { name: 'Profile' }).click();
  const dialog = page.getByRole('dialog', { name: 'Profile' });
  await dialog.getByRole('tab', { name: 'Two factor' }).click();
  await dialog.getByRole('button', { name: 'Enable two factor' }).click();
  const qr = dialog.getByRole('img', { name: 'QR code of the two-factor key' });
  await expect(qr).toBeVisible();
  expect(await qr.evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(192);
  const secret = secretOf((await dialog.locator('.key').textContent()) ?? '');
  const wrong = totpCode(secret) === '000000' ? '111111' : '000000';
  await dialog.getByLabel('Six-digit code').fill(wrong);
  await dialog.getByRole('button', { name: 'Confirm' }).click();
  await expect(dialog.getByRole('alert')).toHaveText('invalid verification code');
  expect(await page.evaluate(() => sessionStorage.getItem('movrit.token'))).not.toBeNull();
  await dialog.getByLabel('Six-digit code').fill(totpCode(secret));
  await dialog.getByRole('button', { name: 'Confirm' }).click();
  await expect(page.getByText('Two factor enabled.')).toBeVisible();

  // Turning it off asks first and needs the password.
  await dialog.getByLabel('Current password or a current code').fill(ADMIN.password);
  await dialog.getByRole('button', { name: 'Disable two factor' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Disable' }).click();
  await expect(page.getByText('Two factor disabled.')).toBeVisible();
});

test('a password change signs out', async ({ signedIn: page }) => {
  await page.getByTestId('account-menu').click();
  await page.getByRole('menuitem', { name: 'Profile' }).click();
  const dialog = page.getByRole('dialog', { name: 'Profile' });
  await dialog.getByRole('tab', { name: 'Security' }).click();
  await dialog.getByLabel('Current password').fill(ADMIN.password);
  await dialog.getByLabel('New password', { exact: true }).fill('copper kettle 9');
  await dialog.getByLabel('Repeat the new password').fill('a different one');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await expect(dialog.getByRole('alert')).toHaveText('The passwords do not match.');
  // The service's reason for refusing a weak password is shown.
  await dialog.getByLabel('New password', { exact: true }).fill('password ');
  await dialog.getByLabel('Repeat the new password').fill('password ');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await expect(dialog.getByRole('alert')).toHaveText('password is too common; choose another');
  await dialog.getByLabel('New password', { exact: true }).fill('copper kettle 9');
  await dialog.getByLabel('Repeat the new password').fill('copper kettle 9');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await expect(page).toHaveURL(/\/login$/);
  await signInThroughForm(page, { username: ADMIN.username, password: 'copper kettle 9' });
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Dashboard');
});

test('the profile saves the e-mail address', async ({ signedIn: page, server }) => {
  await page.getByTestId('account-menu').click();
  await page.getByRole('menuitem', { name: 'Profile' }).click();
  const dialog = page.getByRole('dialog', { name: 'Profile' });
  await dialog.getByLabel('Email').fill('  alice@example.test ');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Profile saved.')).toBeVisible();
  const token = await apiToken(server);
  const me = await (await fetch(`${server.url}/v1/adm/me`, { headers: { Authorization: `Bearer ${token}` } })).json();
  expect(me.data.email).toBe('alice@example.test');
});
