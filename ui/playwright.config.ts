import { defineConfig } from '@playwright/test';
import { artefacts } from './e2e/support/paths';

// Debian's chromium (no browser downloads here); as root it runs without its sandbox.
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;

export default defineConfig({
  testDir: 'e2e',
  // MOVRIT_UI_MEASURE=1 runs the measurements (first load), MOVRIT_UI_AUDIT=1 the Lighthouse
  // audit, instead of the tests.
  testMatch: process.env.MOVRIT_UI_MEASURE ? '**/*.measure.ts' : process.env.MOVRIT_UI_AUDIT ? '**/*.audit.ts' : '**/*.spec.ts',
  fullyParallel: true,
  workers: Number(process.env.MOVRIT_UI_WORKERS ?? 4),
  // Generous: under a full parallel test run the store's synced writes can take many seconds.
  timeout: 150_000,
  expect: { timeout: 40_000 },
  // Each mode its own folder: a run empties its folder first, and the tests and the audit run
  // side by side under ctest.
  outputDir: artefacts(process.env.MOVRIT_UI_MEASURE ? 'measure-results' : process.env.MOVRIT_UI_AUDIT ? 'audit-results' : 'results'),
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    launchOptions: { executablePath: '/usr/bin/chromium', args: asRoot ? ['--no-sandbox'] : [] },
    viewport: { width: 1280, height: 800 },
    trace: 'retain-on-failure',
    screenshot: 'only-on-failure',
  },
});
