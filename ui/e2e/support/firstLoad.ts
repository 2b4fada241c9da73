// The first load of the dashboard in a fresh browser, signed in (the token where the console
// keeps it): the bytes transferred (as sent, compressed) and the time to the dashboard with data.
import { chromium } from '@playwright/test';
import type { Server } from './server';
import { initAdmin, apiToken } from './fixtures';

export const BYTES_BUDGET = 300 * 1024;
export const MS_BUDGET = 1000;

export interface FirstLoad {
  bytes: number;
  ms: number;
  files: string[]; // "<bytes>\t<ms since the start>\t<url>", one per response
}

export async function measureFirstLoad(server: Server): Promise<FirstLoad> {
  await initAdmin(server);
  const token = await apiToken(server);
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: asRoot ? ['--no-sandbox'] : [] });
  try {
    const context = await browser.newContext();
    await context.addInitScript(([t]) => {
      sessionStorage.setItem('movrit.token', t);
      sessionStorage.setItem('movrit.user', 'alice');
    }, [token]);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    let bytes = 0;
    let start = Date.now();
    const urls = new Map<string, string>();
    const files: string[] = [];
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
    cdp.on('Network.loadingFinished', (e) => {
      bytes += e.encodedDataLength;
      files.push(`${e.encodedDataLength}\t${Date.now() - start} ms\t${urls.get(e.requestId)}`);
    });
    start = Date.now();
    await page.goto(`${server.url}/`);
    await page.getByText('Version').waitFor();
    await page.locator('.tile-value', { hasText: '%' }).first().waitFor();
    const ms = Date.now() - start;
    // Whatever the page still fetches for its first view (fonts, lazy chunks) counts too.
    await page.waitForLoadState('networkidle');
    return { bytes, ms, files };
  } finally {
    await browser.close();
  }
}
