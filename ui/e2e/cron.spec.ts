import { test, expect, createScript } from './support/fixtures';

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
