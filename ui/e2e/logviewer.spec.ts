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

test('Follow: the view keeps to the end while following, stops when scrolled up more than 40 px, and resumes on Follow', async ({
  signedIn: page,
  server,
}) => {
  await finishedJob(page, server);
  // Each connection brings 80 lines more, once the test lets it; the fourth ends the stream.
  const batch = (from: number) =>
    Array.from({ length: 80 }, (_, i) => `event: line\ndata: {"line":${from + i},"text":"line ${from + i}"}\n\n`).join('');
  const gates: (() => void)[] = [];
  let connections = 0;
  await page.route('**/v1/adm/jobs/*/log*', async (route) => {
    const n = connections++;
    if (n > 0) await new Promise<void>((go) => gates.push(go));
    const body = n < 3 ? batch(n * 80 + 1) : 'event: done\ndata: {}\n\n';
    await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body });
  });
  const more = async (last: number) => {
    await expect.poll(() => gates.length).toBe(1);
    gates.shift()!();
    await expect(log.getByText(`line ${last}`, { exact: true })).toBeAttached();
  };
  const gap = () => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  const scrollUp = (px: number) => log.evaluate((el, d) => el.scrollBy(0, -d), px);

  await page.getByRole('button', { name: 'View log' }).click();
  const log = page.getByTestId('job-log');
  const follow = page.getByRole('button', { name: 'Follow' });
  await expect(log.getByText('line 80', { exact: true })).toBeAttached();
  // A finished job's log opens at its start, not following.
  await expect(follow).toBeVisible();
  expect(await log.evaluate((el) => el.scrollTop)).toBe(0);
  await follow.click();
  await expect(follow).toBeHidden();
  await expect.poll(gap).toBeLessThan(1);

  await more(160);
  await expect.poll(gap).toBeLessThan(1);
  // Within 40 px of the end it still follows; further up it stops, and new lines leave the view where it is.
  await scrollUp(30);
  await expect(follow).toBeHidden();
  await scrollUp(60);
  await expect(follow).toBeVisible();
  const top = await log.evaluate((el) => el.scrollTop);
  await more(240);
  expect(await log.evaluate((el) => el.scrollTop)).toBe(top);
  await follow.click();
  await expect.poll(gap).toBeLessThan(1);

  await expect.poll(() => gates.length).toBe(1);
  gates.shift()!();
  await expect(page.getByTestId('log-state')).toHaveText('stream ended');
  await expect(follow).toBeHidden();
});
