import { test, expect, createScript, startJob, ADMIN } from './support/fixtures';
import type { Page } from '@playwright/test';
import type { Server } from './support/server';

// A finished job whose log has five numbered lines, shown on the dashboard.
async function finishedJob(page: Page, server: Server): Promise<void> {
  await startJob(server, await createScript(server, 'five', 'for (let i = 1; i <= 5; i++) Log("entry " + i);'));
  await page.getByRole('button', { name: 'Refresh' }).click();
  await expect(page.getByText('Done', { exact: true })).toBeVisible();
}

test('a dropped stream resumes after the last line, without duplicates, and sends no token in the URL', async ({
  signedIn: page,
  server,
}) => {
  await finishedJob(page, server);
  const asked: string[] = [];
  let first = true;
  await page.route('**/v1/adm/jobs/*/log*', async (route) => {
    const req = route.request();
    asked.push(req.url());
    expect(req.headers().authorization).toMatch(/^Bearer /);
    if (!first) return route.continue();
    first = false;
    // The first connection brings lines 1 and 2, a line that is not JSON, then drops.
    const body =
      'event: line\ndata: {"line":1,"text":"first <i>one</i>"}\n\n' +
      'event: ping\ndata: {}\n\n' +
      'event: line\ndata: {"line":2,"text":"second"}\n\n' +
      'event: line\ndata: not json <b>at all</b>\n\n';
    await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body });
  });
  await page.getByRole('button', { name: 'View log' }).click();
  const log = page.getByTestId('job-log');
  await expect(log.getByText('not json <b>at all</b>')).toBeVisible();
  await expect(log.getByText('first <i>one</i>')).toBeVisible();
  await expect(page.getByTestId('log-state')).toHaveText('stream ended');
  expect(asked).toHaveLength(2);
  expect(new URL(asked[0]).searchParams.get('since')).toBe('0');
  expect(new URL(asked[1]).searchParams.get('since')).toBe('2');
  for (const u of asked) expect(new URL(u).searchParams.has('token')).toBe(false);
  // The real log's lines after the second follow once each.
  const texts = await log.locator('.line').allTextContents();
  expect(new Set(texts).size).toBe(texts.length);
  expect(texts.slice(0, 3)).toEqual(['first <i>one</i>', 'second', 'not json <b>at all</b>']);
  expect(await log.locator('i, b').count()).toBe(0);
});

test('a refused stream is not retried', async ({ signedIn: page, server }) => {
  await finishedJob(page, server);
  await page.clock.install();
  let asked = 0;
  await page.route('**/v1/adm/jobs/*/log*', (route) => {
    asked++;
    return route.fulfill({ status: 403, body: '{"message":"forbidden"}' });
  });
  await page.getByRole('button', { name: 'View log' }).click();
  await expect(page.getByTestId('job-log')).toHaveText('The log could not be opened: access refused.');
  await page.clock.runFor(10_000);
  expect(asked).toBe(1);
});

test('sign-in tells when the service does not answer', async ({ page, server }) => {
  await page.goto(`${server.url}/login`);
  await page.route('**/login', (route) => (route.request().resourceType() === 'fetch' ? route.abort() : route.continue()));
  await page.getByLabel('Username', { exact: true }).fill(ADMIN.username);
  await page.getByLabel('Password', { exact: true }).fill(ADMIN.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('alert')).toHaveText('The service did not respond. Check that it is running and reachable.');
});
