import { test, expect, createScript, adminCall } from './support/fixtures';

test('a cron job made in the simple builder reopens in it; other shapes stay advanced', async ({ signedIn: page, server }) => {
  await createScript(server, 'nightly', 'Log("x")');
  await page.getByRole('link', { name: 'Cron jobs' }).click();
  await expect(page.getByText('No cron jobs yet.')).toBeVisible();
  await page.getByRole('button', { name: 'New cron job' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('alert')).toHaveText('Fill in all required fields.');
  await page.getByLabel('Name').fill('weekly run');
  await page.getByLabel('Script').click();
  await page.getByRole('option', { name: 'nightly' }).click();
  await expect(page.getByTestId('cron-preview')).toContainText('Every day at 09:00 0 9 * * *');
  await page.getByLabel('Frequency').click();
  await page.getByRole('option', { name: 'Weekly' }).click();
  await expect(page.getByTestId('cron-preview')).toContainText('Every week on Mon, Tue, Wed, Thu, Fri at 09:00');
  for (const day of ['Tue', 'Thu']) await page.getByRole('button', { name: day, exact: true }).click();
  await page.getByLabel('Time').fill('02:00');
  await page.getByLabel('Time').blur();
  await expect(page.getByTestId('cron-preview')).toContainText('Every week on Mon, Wed, Fri at 02:00 0 2 * * 1,3,5');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name: 'weekly run', exact: true })).toBeVisible();
  await expect(page.getByRole('cell', { name: 'nightly', exact: true })).toBeVisible();
  await expect(page.getByRole('cell', { name: 'Enabled', exact: true })).toBeVisible();

  await page.getByRole('button', { name: 'Edit weekly run' }).click();
  await expect(page.getByLabel('Frequency')).toContainText('Weekly');
  await page.getByRole('button', { name: 'Advanced', exact: true }).click();
  await page.getByLabel('Expression').fill('0 2 1-5 * *');
  await page.getByRole('button', { name: 'Simple', exact: true }).click();
  await expect(page.getByText('This expression cannot be represented in the simple builder.')).toBeVisible();
  await expect(page.getByLabel('Expression')).toBeVisible();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('button', { name: 'Edit weekly run' }).click();
  await expect(page.getByLabel('Expression')).toHaveValue('0 2 1-5 * *');
});

test('every N minutes and monthly: the builder writes the expression, previews it and reopens in it', async ({ signedIn: page, server }) => {
  await createScript(server, 'sync', 'Log("x")');
  await page.getByRole('link', { name: 'Cron jobs' }).click();
  const preview = page.getByTestId('cron-preview');
  const cases: [string, string, (p: typeof page) => Promise<void>, string][] = [
    ['every seven', 'Every N minutes', async (p) => {
      await expect(p.getByRole('spinbutton', { name: 'Every N minutes' })).toHaveValue('5');
      await p.getByRole('spinbutton', { name: 'Every N minutes' }).fill('7');
      await p.getByRole('spinbutton', { name: 'Every N minutes' }).blur();
    }, '*/7 * * * *'],
    ['every sixty', 'Every N minutes', async (p) => {
      // N stops at 59.
      await p.getByRole('spinbutton', { name: 'Every N minutes' }).fill('60');
      await p.getByRole('spinbutton', { name: 'Every N minutes' }).blur();
    }, '*/59 * * * *'],
    ['mid month', 'Monthly', async (p) => {
      await p.getByRole('spinbutton', { name: 'Day of month' }).fill('15');
      await p.getByRole('spinbutton', { name: 'Day of month' }).blur();
      await p.getByLabel('Time').fill('04:30');
      await p.getByLabel('Time').blur();
    }, '30 4 15 * *'],
  ];
  for (const [name, frequency, set, expression] of cases) {
    await page.getByRole('button', { name: 'New cron job' }).click();
    await page.getByLabel('Name').fill(name);
    await page.getByLabel('Script').click();
    await page.getByRole('option', { name: 'sync' }).click();
    await page.getByLabel('Frequency').click();
    await page.getByRole('option', { name: frequency, exact: true }).click();
    await set(page);
    await expect(preview.locator('code')).toHaveText(expression);
    const readable = await preview.textContent();
    await page.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByRole('cell', { name, exact: true })).toBeVisible();
    await page.getByRole('button', { name: `Edit ${name}` }).click();
    await expect(page.getByLabel('Frequency')).toContainText(frequency);
    await expect(preview).toHaveText(readable!);
    await page.getByRole('button', { name: 'Cancel' }).click();
  }
  const stored = (await adminCall(server, 'GET', '/cronjobs')).data.map((j: { name: string; schedule: string }) => [j.name, j.schedule]);
  expect(Object.fromEntries(stored)).toEqual(Object.fromEntries(cases.map(([name, , , expression]) => [name, expression])));
});

test('a stored job opened in the simple builder and saved unchanged sends the expression its inputs give', async ({ signedIn: page, server }) => {
  const scriptId = await createScript(server, 'weekly', 'Log("x")');
  const stored: [string, string, string][] = [
    ['days unsorted', '0 2 * * 5,1', '0 2 * * 1,5'],
    ['two blanks', '0  9 * * *', '0 9 * * *'],
    ['leading zeros', '05 07 * * *', '5 7 * * *'],
  ];
  for (const [name, schedule] of stored) {
    const reply = await adminCall(server, 'POST', '/cronjobs', { _id: '', name, schedule, scriptId, params: {}, enabled: true });
    expect(reply?.type).toBe('success');
  }
  await page.getByRole('link', { name: 'Cron jobs' }).click();
  for (const [name, , sent] of stored) {
    await page.getByRole('button', { name: `Edit ${name}` }).click();
    await expect(page.getByLabel('Frequency')).toBeVisible();
    await expect(page.getByTestId('cron-preview').locator('code')).toHaveText(sent);
    const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().includes('/v1/adm/cronjobs/'));
    await page.getByRole('button', { name: 'Save' }).click();
    expect((await put).postDataJSON().schedule).toBe(sent);
    await expect(page.getByRole('dialog')).toBeHidden();
  }
  const now = (await adminCall(server, 'GET', '/cronjobs')).data.map((j: { name: string; schedule: string }) => [j.name, j.schedule]);
  expect(Object.fromEntries(now)).toEqual(Object.fromEntries(stored.map(([name, , sent]) => [name, sent])));
});
