import path from 'node:path';
import { test, expect, apiToken } from './support/fixtures';

test('settings are saved whole and a self-signed certificate is generated at the saved paths', async ({
  signedIn: page,
  server,
}) => {
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Security' }).click();
  await page.getByLabel('JWT lifetime (minutes)').fill('45');
  await page.getByLabel('Metrics allow list').fill(' 127.0.0.1 , ::1 ,');
  await page.getByRole('tab', { name: 'Notifications' }).click();
  await page.getByLabel('SMTP host').fill('mail.example.test');
  await page.getByLabel('SMTP password').fill('smtp secret');
  await page.getByRole('tab', { name: 'CORS' }).click();
  await page.getByLabel('Enable CORS').check();
  await page.getByLabel('Allowed origins').fill('*');
  await expect(page.getByText('The origin * lets any web site call this service')).toBeVisible();
  await page.getByLabel('Allowed origins').fill('https://ops.example.test');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Settings saved.').first()).toBeVisible();

  const token = await apiToken(server);
  const conf = (await (await fetch(`${server.url}/v1/adm/config`, { headers: { Authorization: `Bearer ${token}` } })).json()).data;
  expect(conf).toMatchObject({
    jwtLifeMinutes: 45,
    metricsAllowList: ['127.0.0.1', '::1'],
    smtpConfig: { host: 'mail.example.test', password: { status: 2 } },
    corsConfig: { enable: true, origins: 'https://ops.example.test' },
  });
  // The secret input is cleared after saving; the stored value shows as configured.
  await page.getByRole('tab', { name: 'Notifications' }).click();
  await expect(page.getByLabel('SMTP password')).toHaveValue('');

  await page.getByRole('tab', { name: 'Network' }).click();
  await expect(page.getByText('TLS is not active')).toBeVisible();
  const certs = path.join(server.dataDir, 'Tarvoline', 'Movrit', 'certs');
  await page.getByLabel('Certificate file path').fill(path.join(certs, 'server.crt'));
  await page.getByLabel('Key file path').fill(path.join(certs, 'server.key'));
  await expect(page.getByRole('button', { name: 'Generate self-signed' })).toBeDisabled();
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('button', { name: 'Generate self-signed' })).toBeEnabled();
  await page.getByRole('button', { name: 'Generate self-signed' }).click();
  await expect(page.getByLabel('Common name')).toHaveValue('127.0.0.1');
  await page.getByRole('button', { name: 'Generate', exact: true }).click();
  await expect(page.getByText('Certificate generated.')).toBeVisible();
  const block = page.getByRole('region', { name: 'TLS certificate' });
  await expect(block.getByText('Self-signed', { exact: true })).toBeVisible();
  await expect(block.getByText('Subject', { exact: true })).toBeVisible();
  await expect(block.getByText('Expires')).toBeVisible();

  // Generating over existing files asks first.
  await page.getByRole('button', { name: 'Generate self-signed' }).click();
  await page.getByRole('button', { name: 'Generate', exact: true }).click();
  await expect(page.getByRole('alertdialog')).toContainText('Replace them?');
  await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();
});
