// The first load of the dashboard on loopback, against its budgets (300 KB transferred, 1 s to
// the dashboard with data): each figure, its budget and their ratio, then every response.
import { test, expect } from './support/fixtures';
import { BYTES_BUDGET, MS_BUDGET, measureFirstLoad } from './support/firstLoad';

test('first load of the dashboard', async ({ server }) => {
  const { bytes, ms, files } = await measureFirstLoad(server);
  console.log(`first load: ${bytes} bytes transferred, budget ${BYTES_BUDGET}, ratio ${(bytes / BYTES_BUDGET).toFixed(2)}`);
  console.log(`first load: ${ms} ms to the dashboard with data, budget ${MS_BUDGET}, ratio ${(ms / MS_BUDGET).toFixed(2)}`);
  console.log(files.join('\n'));
  expect(bytes).toBeLessThanOrEqual(BYTES_BUDGET);
  expect(ms).toBeLessThan(MS_BUDGET);
});
