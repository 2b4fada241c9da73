import { chromium } from '@playwright/test';
import { test } from './support/fixtures';
import { initAdmin, apiToken } from './support/fixtures';

test('first load of the dashboard', async ({ server }) => {
  await initAdmin(server);
  const token = await apiToken(server);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const context = await browser.newContext();
  await context.addInitScript(([t]) => {
    sessionStorage.setItem('movrit.token', t);
    sessionStorage.setItem('movrit.user', 'alice');
  }, [token]);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  const urls = new Map<string, string>();
  const sizes: string[] = [];
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.loadingFinished', (e) => {
    bytes += e.encodedDataLength;
    sizes.push(`${e.encodedDataLength}\t${urls.get(e.requestId)}`);
  });
  const start = Date.now();
  await page.goto(`${server.url}/`);
  await page.getByText('Version').waitFor();
  await page.locator('.tile-value', { hasText: '%' }).first().waitFor();
  const ms = Date.now() - start;
  const nav = await page.evaluate(() => JSON.stringify(performance.getEntriesByType('navigation')[0].toJSON()));
  console.log(`first load: ${bytes} bytes transferred, ${ms} ms to the dashboard with data`);
  console.log(`navigation: ${nav}`);
  console.log(sizes.join('\n'));
  await browser.close();
});
