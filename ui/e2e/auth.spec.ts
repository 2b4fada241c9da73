import { test, expect, initAdmin, apiToken, signInThroughForm, ADMIN } from './support/fixtures';
import { secretOf, totpCode } from './support/totp';
import type { Server } from './support/server';

async function enrolTotp(server: Server): Promise<string> {
  const token = await apiToken(server);
  const auth = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  const qr = await (await fetch(`${server.url}/v1/adm/qrcode`, { headers: auth })).json();
  const secret = secretOf(qr.data.url);
  const r = await fetch(`${server.url}/v1/adm/me/totp/confirm`, {
    method: 'POST',
    headers: auth,
    body: JSON.stringify({ code: totpCode(secret) }),
  });
  expect(r.status).toBe(200);
  return secret;
}

test('first run: a protected page leads to set-up, which checks the form and opens the dashboard', async ({
  page,
  server,
}) => {
  await page.goto(`${server.url}/scripts`);
  await expect(page).toHaveURL(`${server.url}/setup`);
  const cases = [
    { user: '', pass: 'orchid lantern 42', confirm: 'orchid lantern 42', error: 'Something went wrong. Please try again.' },
    { user: 'alice', pass: 'short', confirm: 'short', error: 'Use at least 8 characters.' },
    // The service judges the password and says why it refuses one.
    {
      user: 'alice',
      pass: 'aaaaaaaa',
      confirm: 'aaaaaaaa',
      error:
        'password is too easy to guess: it uses repeated characters or parts; use a longer one, such as several unrelated words',
    },
    { user: 'alice', pass: 'orchid lantern 42', confirm: 'orchid lantern 4Z', error: 'The passwords do not match.' },
  ];
  for (const c of cases) {
    await page.getByLabel('Username', { exact: true }).fill(c.user);
    await page.getByLabel('Password', { exact: true }).fill(c.pass);
    await page.getByLabel('Confirm password').fill(c.confirm);
    await page.getByRole('button', { name: 'Create administrator' }).click();
    await expect(page.getByRole('alert')).toHaveText(c.error);
  }
  await page.getByLabel('Confirm password').fill('orchid lantern 42');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await expect(page).toHaveURL(`${server.url}/`);
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Dashboard');
  // Set-up is done: opening it again goes to sign-in.
  await page.evaluate(() => sessionStorage.clear());
  await page.goto(`${server.url}/setup`);
  await expect(page).toHaveURL(`${server.url}/login`);
});

test('a protected page leads to sign-in with redirect, and back after signing in', async ({ page, server }) => {
  await initAdmin(server);
  await page.goto(`${server.url}/scripts?q=1`);
  await expect(page).toHaveURL(/\/login\?redirect=/);
  expect(new URL(page.url()).searchParams.get('redirect')).toBe('/scripts?q=1');
  await page.getByLabel('Username', { exact: true }).fill(ADMIN.username);
  await page.getByLabel('Password', { exact: true }).fill('wrong password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('alert')).toHaveText('Invalid username or password.');
  await page.getByLabel('Password', { exact: true }).fill(ADMIN.password);
  await page.getByLabel('Remember my username').check();
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page).toHaveURL(`${server.url}/scripts?q=1`);
  expect(await page.evaluate(() => sessionStorage.getItem('movrit.user'))).toBe(ADMIN.username);
  expect(await page.evaluate(() => localStorage.getItem('movrit.rememberedUsername'))).toBe(ADMIN.username);

  // Sign-out ends the session; the remembered name prefills the form and ticks the box.
  await page.getByTestId('account-menu').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await expect(page).toHaveURL(`${server.url}/login`);
  expect(await page.evaluate(() => sessionStorage.getItem('movrit.token'))).toBeNull();
  await expect(page.getByLabel('Username', { exact: true })).toHaveValue(ADMIN.username);
  await expect(page.getByLabel('Remember my username')).toBeChecked();
});

test('a redirect to another origin is not followed after sign-in', async ({ page, server }) => {
  await initAdmin(server);
  for (const target of ['//example.com/x', 'https://example.com/', '/\\example.com']) {
    await page.goto(`${server.url}/login?redirect=${encodeURIComponent(target)}`);
    await signInThroughForm(page);
    await expect(page).toHaveURL(`${server.url}/`);
    await page.evaluate(() => sessionStorage.clear());
  }
});

test('sign-in with a one-time code: wrong code, device trust, then no code step', async ({ page, server }) => {
  await initAdmin(server);
  const secret = await enrolTotp(server);
  await page.goto(`${server.url}/login`);
  await signInThroughForm(page);
  const code = page.getByLabel('Verification code');
  await expect(code).toBeFocused();
  // A wrong code keeps the code step and deletes a stored trust token.
  await page.evaluate((u) => localStorage.setItem(`movrit.mfaTrust:${u}`, 'stale'), ADMIN.username);
  const wrong = totpCode(secret) === '000000' ? '111111' : '000000';
  await code.fill(wrong);
  await expect(page.getByRole('alert')).toHaveText('Invalid verification code.');
  await expect(code).toBeVisible();
  expect(await page.evaluate((u) => localStorage.getItem(`movrit.mfaTrust:${u}`), ADMIN.username)).toBeNull();
  // Back clears the code and the error.
  await page.getByRole('button', { name: 'Back' }).click();
  await expect(page.getByRole('alert')).toHaveCount(0);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByLabel('Trust this device for 30 days').check();
  await expect(code).toHaveValue('');
  // The sixth digit submits.
  await code.pressSequentially(totpCode(secret));
  await expect(page).toHaveURL(`${server.url}/`);
  const trust = await page.evaluate((u) => localStorage.getItem(`movrit.mfaTrust:${u}`), ADMIN.username);
  expect(trust).toBeTruthy();

  // The trusted device signs in without the code step.
  await page.getByTestId('account-menu').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await signInThroughForm(page);
  await expect(page).toHaveURL(`${server.url}/`);
});

test('an expired token sends the user back to sign-in on the next call', async ({ signedIn: page, server }) => {
  await page.evaluate(() => sessionStorage.setItem('movrit.token', 'expired.token.value'));
  // The dashboard's first call answers 401.
  await page.reload();
  await expect(page).toHaveURL(`${server.url}/login`);
  expect(await page.evaluate(() => sessionStorage.getItem('movrit.token'))).toBeNull();
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
});
