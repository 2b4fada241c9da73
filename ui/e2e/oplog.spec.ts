import { test as base, expect, initAdmin, signInThroughForm } from './support/fixtures';
import { startServer, type Server } from './support/server';

// 150 records: "nightly-export" on even job numbers, outcomes cycling done, halted, crashed, failed.
const test = base.extend<{ server: Server }>({
  server: async ({}, use) => {
    const server = await startServer({ oplog: 150 });
    await use(server);
    await server.stop();
  },
});

test('the operation log pages by 100 and filters by outcome and script name', async ({ page, server }) => {
  await initAdmin(server);
  await page.goto(`${server.url}/operation-log`);
  await signInThroughForm(page);
  const showing = page.getByTestId('oplog-showing');
  await expect(showing).toHaveText('Showing 1-100');
  const prev = page.getByRole('button', { name: 'Previous' });
  const next = page.getByRole('button', { name: 'Next' });
  await expect(prev).toBeDisabled();
  await next.click();
  await expect(showing).toHaveText('Showing 101-150');
  await expect(next).toBeDisabled();
  await expect(prev).toBeEnabled();

  // Apply starts again at the first page.
  await page.getByLabel('Script name').fill(' nightly-export ');
  await page.getByLabel('Script name').press('Enter');
  await expect(showing).toHaveText('Showing 1-75');
  await page.getByLabel('Outcome').click();
  await page.getByRole('option', { name: 'Crashed' }).click();
  await page.getByRole('button', { name: 'Apply' }).click();
  // Even job numbers with outcome crashed: 2, 6, 10, ..., 146 (37 of them).
  await expect(showing).toHaveText('Showing 1-37');
  await expect(page.getByText('Crashed').first()).toBeVisible();
  await expect(page.getByText('Done', { exact: true })).toHaveCount(0);

  await page.getByRole('button', { name: 'Clear' }).click();
  await expect(showing).toHaveText('Showing 1-100');
  // Only records with a log path have a Log button; a log that is gone is said so, not retried.
  await expect(page.getByRole('button', { name: 'Log', exact: true })).toHaveCount(10);
  await page.getByRole('button', { name: 'Log', exact: true }).first().click();
  await expect(page.getByTestId('job-log')).toHaveText('The log is not available: the job or its log no longer exists.');
});

test.describe('in UTC', () => {
  test.use({ timezoneId: 'UTC' });

  test('the date pickers filter by start time and send it in Unix seconds', async ({ page, server }) => {
    await initAdmin(server);
    await page.goto(`${server.url}/operation-log`);
    await signInThroughForm(page);
    const showing = page.getByTestId('oplog-showing');
    await expect(showing).toHaveText('Showing 1-100');
    // Job i started at 1700000000 + 60 i, that is 2023-11-14 22:13:20 UTC + i minutes.
    for (const [picker, text] of [['From', '11/14/2023 22:30'], ['To', '11/14/2023 23:00']]) {
      const input = page.getByRole('combobox', { name: picker });
      await input.click();
      await input.pressSequentially(text);
      await page.keyboard.press('Escape');
      await expect(input).toHaveValue(text);
    }
    const sent = page.waitForRequest((r) => r.url().includes('/v1/adm/oplog') && r.url().includes('from='));
    await page.getByRole('button', { name: 'Apply' }).click();
    const params = new URL((await sent).url()).searchParams;
    expect([params.get('from'), params.get('to'), params.get('skip')]).toEqual(['1700001000', '1700002800', '0']);
    // Jobs 17 (22:30:20) to 46 (22:59:20).
    await expect(showing).toHaveText('Showing 1-30');
    // Newest first: job 46, then 45, ...
    await expect(page.getByRole('cell', { name: /10:59:20/ }).first()).toBeVisible();
    await expect(page.getByRole('cell', { name: /10:29:20/ })).toHaveCount(0);
  });
});
