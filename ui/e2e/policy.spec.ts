import { test, expect, initAdmin, signInThroughForm } from './support/fixtures';

// The service sends the console with a content security policy; everything the console loads
// and does, on every page, stays within it.
test('the console works within its content security policy', async ({ page, server }) => {
  const violations: string[] = [];
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await initAdmin(server);
  const reply = await page.goto(`${server.url}/login`);
  expect(reply?.headers()['content-security-policy']).toContain("frame-ancestors 'none'");
  await signInThroughForm(page);
  await expect(page).toHaveURL(`${server.url}/`);
  for (const name of ['Scripts', 'Cron jobs', 'Virtual file systems', 'Secrets', 'API keys', 'Administrators', 'Settings', 'Dashboard']) {
    await page.getByRole('link', { name }).click();
    await expect(page.getByRole('link', { name })).toBeVisible();
  }
  await page.waitForTimeout(500);
  expect(violations).toEqual([]);
});
