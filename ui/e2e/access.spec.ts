import { test, expect, apiToken, adminCall, ADMIN } from './support/fixtures';

test('an API key is created enabled, shown masked, revealed, copied and edited', async ({ signedIn: page, server, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.getByRole('link', { name: 'API keys' }).click();
  await expect(page.getByText('No API keys yet.')).toBeVisible();
  await page.getByRole('button', { name: 'New API key' }).click();
  await page.getByLabel('Description').fill('ci runner');
  await page.getByLabel('IP allow list').fill(' 10.0.0.1 , ,192.168.1.0/24 ');
  await expect(page.getByLabel('Enabled')).toBeChecked();
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name: '10.0.0.1, 192.168.1.0/24' })).toBeVisible();

  const token = await apiToken(server);
  const list = await (await fetch(`${server.url}/v1/adm/apikeys`, { headers: { Authorization: `Bearer ${token}` } })).json();
  const key: string = list.data[0]._id;
  const created = list.data[0].createdAt;
  expect(key.length).toBeGreaterThan(8);
  const shown = page.getByTestId('api-key');
  await expect(shown).toHaveText(key.slice(0, 4) + '•'.repeat(Math.max(8, key.length - 8)) + key.slice(-4));
  await page.getByRole('button', { name: 'Reveal key' }).click();
  await expect(shown).toHaveText(key);
  await page.getByRole('button', { name: 'Copy key' }).click();
  await expect(page.getByText('Copied to clipboard')).toBeVisible();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(key);

  // Editing keeps the key and its creation time.
  await page.getByRole('button', { name: 'Edit key' }).click();
  await page.getByLabel('Enabled').uncheck();
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name: 'Disabled' })).toBeVisible();
  const after = await (await fetch(`${server.url}/v1/adm/apikeys`, { headers: { Authorization: `Bearer ${token}` } })).json();
  expect(after.data).toHaveLength(1);
  expect(after.data[0]).toMatchObject({ _id: key, enabled: false, createdAt: created });
});

test('without a clipboard (plain HTTP off loopback) the key is offered selected, to copy by hand', async ({ signedIn: page, server }) => {
  await adminCall(server, 'POST', '/apikeys', { _id: '', description: 'no clipboard', ipAllowList: [], enabled: true });
  const key: string = (await adminCall(server, 'GET', '/apikeys')).data[0]._id;
  await page.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
  });
  await page.goto(`${server.url}/apikeys`);
  expect(await page.evaluate(() => navigator.clipboard)).toBeUndefined();
  await page.getByRole('button', { name: 'Copy key' }).click();
  const dialog = page.getByRole('dialog', { name: 'Copy the key' });
  await expect(dialog.getByText('Select the key and copy it.')).toBeVisible();
  const text = dialog.getByLabel('API key');
  await expect(text).toHaveValue(key);
  await text.focus();
  expect(await text.evaluate((t: HTMLTextAreaElement) => t.value.slice(t.selectionStart, t.selectionEnd))).toBe(key);
  await expect(page.getByText('Copied to clipboard')).toHaveCount(0);
  await page.keyboard.press('Escape');
  await expect(dialog).toBeHidden();
});

test('a secret keeps its stored value when edited without typing one', async ({ signedIn: page, server }) => {
  await page.getByRole('link', { name: 'Secrets' }).click();
  await expect(page.getByText('No secrets yet.')).toBeVisible();
  await page.getByRole('button', { name: 'New secret' }).click();
  await page.getByLabel('Name').fill('db-password');
  await page.getByLabel('Value').fill('s3cret value');
  await page.getByLabel('Comment').fill('the reporting database');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name: 'db-password', exact: true })).toBeVisible();

  await page.getByRole('button', { name: 'Edit db-password' }).click();
  await expect(page.getByText('Configured')).toBeVisible();
  await expect(page.getByText('Leave blank to keep the current value')).toBeVisible();
  await page.getByLabel('Comment').fill('still the reporting database');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name: 'still the reporting database' })).toBeVisible();
  const token = await apiToken(server);
  const list = await (await fetch(`${server.url}/v1/adm/secrets`, { headers: { Authorization: `Bearer ${token}` } })).json();
  expect(list.data[0].value.status).toBe(2);

  await page.getByRole('button', { name: 'Delete db-password' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByText('No secrets yet.')).toBeVisible();
});

test('a secret left blank while creating is sent as status 0 with an empty payload', async ({ signedIn: page }) => {
  await page.getByRole('link', { name: 'Secrets' }).click();
  await page.getByRole('button', { name: 'New secret' }).click();
  await page.getByLabel('Name').fill('not-yet');
  const post = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/v1/adm/secrets'));
  await page.getByRole('button', { name: 'Save' }).click();
  expect((await post).postDataJSON().value).toEqual({ status: 0, payload: '' });
  await expect(page.getByRole('cell', { name: 'not-yet', exact: true })).toBeVisible();
});

test('administrators: the own row cannot be deleted, another can', async ({ signedIn: page }) => {
  await page.getByRole('link', { name: 'Administrators' }).click();
  await expect(page.getByRole('button', { name: `Delete ${ADMIN.username}` })).toBeDisabled();
  await page.getByRole('button', { name: 'New administrator' }).click();
  await page.getByLabel('Username', { exact: true }).fill('bob');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('alert')).toHaveText('Fill in all required fields.');
  await page.getByLabel('Password', { exact: true }).fill('bobs password');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('alert')).toHaveText(
    'password is too easy to guess: it uses common words or names and the user name; use a longer one, such as several unrelated words',
  );
  await page.getByLabel('Password', { exact: true }).fill('bobs plum kettle');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name: 'bob', exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'Delete bob' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByRole('cell', { name: 'bob', exact: true })).toHaveCount(0);
  await expect(page.getByText('Administrator deleted.')).toBeVisible();
});
