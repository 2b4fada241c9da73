import { test, expect } from './support/fixtures';
import type { Page } from '@playwright/test';

// Replaces the text of the code editor with the given lines.
async function typeCode(page: Page, editor: string, code: string) {
  const box = page.getByRole('textbox', { name: editor });
  await box.click();
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(code);
}

async function createScript(page: Page, name: string, code: string) {
  await page.getByRole('link', { name: 'Scripts' }).click();
  await page.getByRole('button', { name: 'New script' }).click();
  await page.getByLabel('Name').fill(name);
  await typeCode(page, 'Script source', code);
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name, exact: true })).toBeVisible();
}

test('a script made in the editor is checked, run and followed to the end of its log', async ({ signedIn: page }) => {
  await page.getByRole('link', { name: 'Scripts' }).click();
  await expect(page.getByText('No scripts yet.')).toBeVisible();
  await page.getByRole('button', { name: 'New script' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('alert')).toHaveText('Something went wrong. Please try again.');
  await page.getByLabel('Name').fill('  greeter  ');
  await typeCode(page, 'Script source', 'Log("unclosed"');
  await page.getByRole('button', { name: 'Check syntax' }).click();
  await expect(page.getByRole('alert')).toBeVisible();
  await typeCode(
    page,
    'Script source',
    'for (let i = 0; i < 3; i++) Log("hello <b>" + i + "</b> INF");\nSleep(2000);\nLog("last ERR line");',
  );
  await page.getByRole('button', { name: 'Check syntax' }).click();
  await expect(page.getByText('Syntax is valid.')).toBeVisible();
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name: 'greeter', exact: true })).toBeVisible();

  await page.getByRole('button', { name: 'Run greeter', exact: true }).click();
  await expect(page.getByText('Job queued.')).toBeVisible();
  await page.getByRole('link', { name: 'Dashboard' }).click();
  // Running (and followed) or already finished: the log ends the same way.
  await page.getByRole('button', { name: 'View log' }).first().click();
  const log = page.getByTestId('job-log');
  await expect(page.getByTestId('log-state')).toHaveText('stream ended');
  // Tags in a log line are shown as text, and the severity words colour the lines.
  await expect(log.getByText('hello <b>0</b> INF')).toHaveClass(/inf/);
  await expect(log.getByText('last ERR line')).toHaveClass(/err/);
  expect(await log.locator('b').count()).toBe(0);
  const texts = await log.locator('.line').allTextContents();
  expect(texts.filter((t) => t.includes('hello <b>'))).toHaveLength(3);
  expect(new Set(texts).size).toBe(texts.length);
});

test('run with parameters: objects run, other values become {}, arrays and bad JSON are refused', async ({
  signedIn: page,
}) => {
  await createScript(page, 'params', 'Log("p")');
  const cases = [
    { text: '{"who": "world"}', result: 'Job queued.' },
    { text: '5', result: 'Job queued.' },
    { text: '[1,2]', result: 'Something went wrong. Please try again.' },
    { text: '{"unclosed": ', result: 'Parameters must be a JSON object' },
  ];
  for (const c of cases) {
    await page.getByRole('button', { name: 'Run params with parameters' }).click();
    await typeCode(page, 'Parameters', c.text);
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await expect(page.getByText(c.result).first()).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('dialog')).toHaveCount(0);
    await page.locator('.p-toast-close-button').evaluateAll((els) => els.forEach((e) => (e as HTMLElement).click()));
  }
});
