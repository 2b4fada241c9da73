import { test, expect, createScript, startJob } from './support/fixtures';
import type { Locator } from '@playwright/test';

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

// The lines a cell's text takes, counted by the tops of its line boxes.
async function linesOf(cell: Locator): Promise<number> {
  return cell.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set<number>();
    for (const r of Array.from(range.getClientRects())) if (r.width > 0) tops.add(Math.round(r.top / 4));
    return tops.size;
  });
}

// Whether the buttons stand side by side: one top for all, each right of the one before.
async function sideBySide(buttons: Locator): Promise<boolean> {
  const boxes = await Promise.all((await buttons.all()).map((b) => b.boundingBox()));
  return boxes.every((b, i) => b !== null && (i === 0 || (Math.abs(b.y - boxes[0]!.y) < 2 && b.x >= boxes[i - 1]!.x + boxes[i - 1]!.width)));
}

test('the job tables keep each row to one or two lines at 1280 px and the cards theirs at 390 px', async ({
  signedIn: page,
  server,
}) => {
  await startJob(server, await createScript(server, 'partner-upload-nightly', 'Sleep(60000)'));
  await startJob(server, await createScript(server, 'archive-invoices-to-cold-storage', 'Log("done")'));
  await page.getByRole('button', { name: 'Refresh' }).click();
  await expect(page.getByText('Done', { exact: true })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Halt' })).toBeVisible();

  const table = page.locator('table');
  await expect(table).toHaveCount(2);
  const rows = page.locator('tbody tr');
  await expect(rows).toHaveCount(2);
  const headers = await page.locator('table').first().locator('thead th').allTextContents();
  for (const row of await rows.all()) {
    const cells = row.locator('td');
    for (const [i, header] of headers.entries()) {
      if (header === 'Actions') continue; // its buttons are measured below
      const most = ['Job ID', 'Script / File', 'Triggered by'].includes(header) ? 2 : 1;
      expect(await linesOf(cells.nth(i)), `${header} of ${await row.textContent()}`).toBeLessThanOrEqual(most);
    }
    expect(await sideBySide(row.getByRole('button'))).toBe(true);
    // No cell is squeezed out of sight: the table fits its frame.
    const frame = page.locator('.table-wrap').first();
    expect(await frame.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
  }

  await page.setViewportSize({ width: 390, height: 844 });
  const cards = page.getByTestId('data-cards').locator('article');
  await expect(cards).toHaveCount(2);
  for (const card of await cards.all()) {
    for (const dd of await card.locator('dd').all()) expect(await linesOf(dd), (await dd.textContent()) ?? "").toBeLessThanOrEqual(1);
    expect(await sideBySide(card.getByRole('button'))).toBe(true);
  }
  expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(390);
});
