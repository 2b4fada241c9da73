import { test, expect } from './support/fixtures';
import { BYTES_BUDGET, measureFirstLoad } from './support/firstLoad';

test('the first load of the dashboard transfers at most 300 KB', async ({ server }) => {
  const { bytes, files } = await measureFirstLoad(server);
  expect(bytes, files.join('\n')).toBeLessThanOrEqual(BYTES_BUDGET);
});
