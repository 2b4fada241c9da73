import { test, expect, createScript, startJob } from './support/fixtures';

test('the dashboard polls every 5 seconds while open and stops when another page opens', async ({ signedIn: page }) => {
  await page.clock.install();
  await page.reload();
  let polls = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/v1/adm/gauges')) polls++;
  });
  await expect(page.getByText('Jobs queued')).toBeVisible();
  await expect.poll(() => polls).toBeGreaterThan(0);
  const first = polls;
  await page.clock.runFor(10_500);
  await expect.poll(() => polls).toBe(first + 2);
  await page.getByRole('link', { name: 'Scripts' }).click();
  await expect(page.getByRole('button', { name: 'New script' })).toBeVisible();
  const left = polls;
  await page.clock.runFor(20_000);
  expect(polls).toBe(left);
});

test('halting a running job asks first', async ({ signedIn: page, server }) => {
  await startJob(server, await createScript(server, 'sleeper', 'Sleep(60000); Log("woke")'));
  await page.getByRole('button', { name: 'Refresh' }).click();
  const halt = page.getByRole('button', { name: 'Halt' });
  await halt.click();
  await expect(page.getByRole('alertdialog')).toContainText('Halt the job sleeper');
  await page.getByRole('alertdialog').getByRole('button', { name: 'Halt' }).click();
  await expect(page.getByText('Halted', { exact: true })).toBeVisible();
});
