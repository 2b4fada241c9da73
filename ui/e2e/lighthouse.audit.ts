// Lighthouse (desktop preset) on the sign-in page and the dashboard of a real "movrit serve",
// driving Debian's chromium headless with its profile in the artefacts folder. The accessibility
// and best-practices medians over three runs must be at least 95. The performance score is made
// of timings, which follow the machine's load rather than the page (on a busy host the blocking
// time alone pulls it below 95), so it is printed with every run's timings, and of it the test
// holds only what no load changes: the layout shift, at most 0.1.
import fs from 'node:fs';
import * as chromeLauncher from 'chrome-launcher';
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import puppeteer from 'puppeteer-core';
import { test, expect, initAdmin, apiToken } from './support/fixtures';
import { artefacts } from './support/paths';

const CATEGORIES = ['performance', 'accessibility', 'best-practices'];
const HELD = ['accessibility', 'best-practices'];
const MINIMUM = 95;
const MAX_LAYOUT_SHIFT = 0.1;
const RUNS = 3;
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

test('Lighthouse scores of the sign-in page and the dashboard', async ({ server }) => {
  await initAdmin(server);
  const token = await apiToken(server);
  const profile = artefacts('lighthouse', 'profile');
  fs.rmSync(profile, { recursive: true, force: true });
  fs.mkdirSync(profile, { recursive: true });
  const chrome = await chromeLauncher.launch({
    chromePath: '/usr/bin/chromium',
    chromeFlags: ['--headless=new', '--no-sandbox', '--no-first-run', `--user-data-dir=${profile}`],
    userDataDir: profile,
    logLevel: 'error',
  });
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${chrome.port}` });
  const failures: string[] = [];
  try {
    for (const [name, path] of [['sign-in', '/login'], ['dashboard', '/']]) {
      const runs: Record<string, number>[] = [];
      for (let run = 1; run <= RUNS; run++) {
        const page = await browser.newPage();
        // The dashboard's session: the login token where the console keeps it.
        if (path === '/') {
          await page.goto(`${server.url}/login`);
          await page.evaluate((t) => {
            sessionStorage.setItem('movrit.token', t);
            sessionStorage.setItem('movrit.user', 'alice');
          }, token);
        }
        const result = await lighthouse(
          `${server.url}${path}`,
          { port: chrome.port, output: 'html', logLevel: 'error', onlyCategories: CATEGORIES, disableStorageReset: true },
          desktopConfig,
          page,
        );
        await page.close();
        if (!result) throw new Error(`Lighthouse gave no result for ${name}`);
        fs.writeFileSync(artefacts('lighthouse', `${name}-${run}.html`), result.report as string);
        const scores = Object.fromEntries(CATEGORIES.map((c) => [c, Math.round((result.lhr.categories[c]?.score ?? 0) * 100)]));
        runs.push(scores);
        const shift = result.lhr.audits['cumulative-layout-shift']?.numericValue ?? 0;
        if (shift > MAX_LAYOUT_SHIFT) failures.push(`${name} run ${run}: cumulative layout shift ${shift} > ${MAX_LAYOUT_SHIFT}`);
        const metrics = ['first-contentful-paint', 'largest-contentful-paint', 'total-blocking-time', 'cumulative-layout-shift', 'speed-index']
          .map((id) => `${id} ${result.lhr.audits[id]?.displayValue ?? '-'}`)
          .join(', ');
        console.log(`lighthouse ${name} run ${run}: ${CATEGORIES.map((c) => `${c} ${scores[c]}`).join(', ')} (${metrics})`);
      }
      const medians = CATEGORIES.map((c) => [c, median(runs.map((r) => r[c]))] as const);
      console.log(`lighthouse ${name} median: ${medians.map(([c, m]) => `${c} ${m}`).join(', ')}`);
      for (const [c, m] of medians) if (HELD.includes(c) && m < MINIMUM) failures.push(`${name} ${c} ${m} < ${MINIMUM}`);
    }
  } finally {
    await browser.disconnect();
    chrome.kill();
  }
  expect(failures).toEqual([]);
});
