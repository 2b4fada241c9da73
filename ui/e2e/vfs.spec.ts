import fs from 'node:fs';
import path from 'node:path';
import { test, expect, createScript } from './support/fixtures';
import { startSshd } from './support/sshd';

test('an SFTP definition with a pinned host key serves a job against a real sshd', async ({ signedIn: page, server }) => {
  const sshd = await startSshd();
  fs.writeFileSync(path.join(sshd.home, 'seed.txt'), 'seeded over sftp');
  try {
    await page.getByRole('link', { name: 'Virtual file systems' }).click();
    await expect(page.getByText('No virtual file systems yet.')).toBeVisible();
    await page.getByRole('button', { name: 'New virtual file system' }).click();
    const drawer = page.getByRole('dialog');
    await drawer.getByLabel('Connection name').fill('sftp-test');
    await drawer.getByLabel('Type').click();
    await expect(page.getByRole('option', { name: 'Ferrox' })).toHaveCount(0);
    await page.getByRole('option', { name: 'SFTP' }).click();
    await expect(drawer.getByRole('region', { name: 'Encryption' })).toHaveCount(0);
    await drawer.getByLabel('Host', { exact: true }).fill('127.0.0.1');
    await drawer.getByLabel('Port').fill(String(sshd.port));
    await drawer.getByLabel('User name').fill(sshd.user);
    await drawer.getByLabel('Base path').fill(sshd.home);
    await drawer.getByLabel('Host key fingerprint').fill(sshd.fingerprint);
    await drawer.getByLabel('Private key', { exact: true }).fill(sshd.clientKey);
    await drawer.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByRole('cell', { name: 'sftp-test', exact: true })).toBeVisible();
    await expect(page.getByRole('cell', { name: `sftp://${sshd.user}@127.0.0.1:${sshd.port}${sshd.home}?hostKeyFingerprint=` })).toBeVisible();

    // Editing only the retry count keeps the stored payload.
    await page.getByRole('button', { name: 'Edit sftp-test' }).click();
    await expect(drawer.getByLabel('Host key fingerprint')).toHaveValue(sshd.fingerprint);
    await expect(drawer.getByText('Configured').first()).toBeVisible();
    await drawer.getByLabel('Max retries').fill('5');
    await drawer.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByText('Virtual file system saved.').first()).toBeVisible();

    await createScript(
      server,
      'sftp-write',
      "var v = new VirtualFSByName('sftp-test');\nvar r = v.ReadFileAsText('/seed.txt', 0, 0, FromStart);\nLog('read: [' + r.Data() + '] error: [' + r.ErrorMsg() + ']');",
    );
    await page.getByRole('link', { name: 'Scripts' }).click();
    await page.getByRole('button', { name: 'Run sftp-write', exact: true }).click();
    await expect(page.getByText('Job queued.')).toBeVisible();
    await page.getByRole('link', { name: 'Dashboard' }).click();
    await page.getByRole('button', { name: 'View log' }).first().click();
    await expect(page.getByTestId('log-state')).toHaveText('stream ended');
    await expect(page.getByTestId('job-log')).toContainText('read: [seeded over sftp] error: []');
  } finally {
    await sshd.stop();
  }
});

test('the VFS drawer resets the type fields on a type change and asks for the pass phrase', async ({ signedIn: page }) => {
  await page.getByRole('link', { name: 'Virtual file systems' }).click();
  await page.getByRole('button', { name: 'New virtual file system' }).click();
  const drawer = page.getByRole('dialog');
  await drawer.getByLabel('Connection name').fill('archive');
  await drawer.getByLabel('Directory').fill('/srv/archive');
  await drawer.getByLabel('Encrypt data at rest').check();
  await drawer.getByRole('button', { name: 'Save' }).click();
  await expect(drawer.locator('.mv-error')).toHaveText('Encryption pass phrase');
  await drawer.getByLabel('Type').click();
  await page.getByRole('option', { name: 'S3' }).click();
  await expect(drawer.getByLabel('Encrypt data at rest')).not.toBeChecked();
  await drawer.getByLabel('Type').click();
  await page.getByRole('option', { name: 'Local' }).click();
  await expect(drawer.getByLabel('Directory')).toHaveValue('');
  await drawer.getByLabel('Directory').fill('/srv/archive');
  await drawer.getByLabel('Encrypt data at rest').check();
  await drawer.getByLabel('Encryption pass phrase').fill('a long pass phrase');
  await drawer.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('cell', { name: 'Encrypted at rest' })).toBeVisible();
});
