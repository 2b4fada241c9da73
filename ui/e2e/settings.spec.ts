import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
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

// A CA and a certificate it signed for import.example.test, made with openssl in a scratch folder.
function signedCertificate(): { cert: string; key: string; caCert: string; caKey: string } {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'movrit-cert-'));
  try {
    const ssl = (...args: string[]) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '30', '-subj', '/CN=Movrit Test CA');
    ssl('req', ...ec, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=import.example.test');
    ssl('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '30', '-out', 'leaf.crt');
    const read = (f: string) => fs.readFileSync(path.join(dir, f), 'utf8');
    return { cert: read('leaf.crt'), key: read('leaf.key'), caCert: read('ca.crt'), caKey: read('ca.key') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('a certificate is imported at the saved paths: a key that does not match is refused, files in place are replaced only when confirmed', async ({
  signedIn: page,
  server,
}) => {
  const pems = signedCertificate();
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Network' }).click();
  const certs = path.join(server.dataDir, 'Tarvoline', 'Movrit', 'certs');
  await page.getByLabel('Certificate file path').fill(path.join(certs, 'imported.crt'));
  await page.getByLabel('Key file path').fill(path.join(certs, 'imported.key'));
  await expect(page.getByRole('button', { name: 'Import certificate' })).toBeDisabled();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('button', { name: 'Import certificate' }).click();
  const importButton = page.getByRole('button', { name: 'Import', exact: true });
  await expect(importButton).toBeDisabled();

  await page.getByLabel('Certificate (PEM)').fill(pems.cert);
  await page.getByLabel('Private key (PEM)').fill(pems.caKey);
  await importButton.click();
  const block = page.getByRole('region', { name: 'TLS certificate' });
  await expect(block.getByRole('alert')).toContainText('certificate and key do not match');
  expect(fs.existsSync(path.join(certs, 'imported.crt'))).toBe(false);

  await page.getByLabel('Private key (PEM)').fill(pems.key);
  await page.getByLabel('CA bundle (optional)').fill(pems.caCert);
  await importButton.click();
  await expect(page.getByText('Certificate imported.')).toBeVisible();
  await expect(block.locator('dd').first()).toContainText('import.example.test');
  await expect(block.locator('dd').nth(1)).toContainText('Movrit Test CA');
  await expect(block.getByText('Self-signed', { exact: true })).toHaveCount(0);
  expect(fs.readFileSync(path.join(certs, 'imported.crt'), 'utf8')).toContain(pems.cert.trim());
  expect(fs.readFileSync(path.join(certs, 'imported.key'), 'utf8')).toContain(pems.key.trim().split('\n')[1]);

  // Importing over the files now in place asks first; cancelled, nothing is sent.
  await page.getByRole('button', { name: 'Import certificate' }).click();
  await page.getByLabel('Certificate (PEM)').fill(pems.caCert);
  await page.getByLabel('Private key (PEM)').fill(pems.caKey);
  await importButton.click();
  await expect(page.getByRole('alertdialog')).toContainText('Replace them?');
  await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();
  await expect(block.locator('dd').first()).toContainText('import.example.test');
  await importButton.click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Replace' }).click();
  await expect(page.getByText('Certificate imported.').first()).toBeVisible();
  await expect(block.locator('dd').first()).toContainText('Movrit Test CA');
});
