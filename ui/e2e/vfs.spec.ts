import fs from 'node:fs';
import path from 'node:path';
import type { Locator } from '@playwright/test';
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
    const stored = await server.storedVfs('sftp-test');
    expect(stored.payload).toMatchObject({ private_key: sshd.clientKey, max_retries: 5, retry_interval: '1s' });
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

test('a local definition created without encryption sends its payload and pass phrase as status 0 with an empty payload', async ({
  signedIn: page,
}) => {
  await page.getByRole('link', { name: 'Virtual file systems' }).click();
  await page.getByRole('button', { name: 'New virtual file system' }).click();
  const drawer = page.getByRole('dialog');
  await drawer.getByLabel('Connection name').fill('plain');
  await drawer.getByLabel('Directory').fill('/srv/plain');
  const post = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/v1/adm/vfsconfigs'));
  await drawer.getByRole('button', { name: 'Save' }).click();
  const body = (await post).postDataJSON();
  expect(body.payload).toEqual({ status: 0, payload: '' });
  expect(body.passPhrase).toEqual({ status: 0, payload: '' });
  await expect(page.getByRole('cell', { name: 'plain', exact: true })).toBeVisible();
});

// Each cloud type: its form, the target it builds, the definition reopened, and an edit that
// changes one setting and keeps the secrets not retyped (read back from the stopped service's store).
interface CloudCase {
  type: string;
  name: string;
  fill(d: Locator): Promise<void>;
  target: string;
  reopened: [string, string][]; // field label, value shown on reopening
  change(d: Locator): Promise<void>;
  stored: Record<string, unknown>;
}

const CLOUD: CloudCase[] = [
  {
    type: 'S3',
    name: 's3-store',
    async fill(d) {
      await d.getByLabel('Bucket').fill('backups');
      await d.getByLabel('Region').fill('eu-west-1');
      await d.getByLabel('Endpoint').fill('http://127.0.0.1:9000');
      await d.locator('#vfs-access').fill('AK-1');
      await d.locator('#vfs-secret').fill('AS-1');
      await d.getByLabel('Skip TLS verification').check();
      await d.getByLabel('Use path-style addressing').check();
    },
    target: 's3://backups?region=eu-west-1&endpoint=http%3A%2F%2F127.0.0.1%3A9000&insecure=true',
    reopened: [['Bucket', 'backups'], ['Region', 'eu-west-1'], ['Endpoint', 'http://127.0.0.1:9000']],
    async change(d) {
      await d.locator('#vfs-access').fill('AK-2');
      await d.getByLabel('Upload concurrency').fill('8');
    },
    stored: {
      access_key: 'AK-2',
      access_secret: 'AS-1',
      region: 'eu-west-1',
      endpoint: 'http://127.0.0.1:9000',
      insecure: true,
      legacy_path_style: true,
      upload_concurrency: 8,
      download_concurrency: 3,
    },
  },
  {
    type: 'Azure Blob',
    name: 'az-store',
    async fill(d) {
      await d.getByLabel('Account name').fill('acct');
      await d.getByLabel('Container').fill('inbox');
      await d.getByRole('radio', { name: 'SAS token' }).check();
      await d.locator('#vfs-sas').fill('sv=1&sig=x');
    },
    target: 'azblob://inbox',
    reopened: [['Container', 'inbox']],
    async change(d) {
      await d.getByLabel('Download concurrency').fill('5');
    },
    stored: {
      account_name: 'acct',
      sas_token: 'sv=1&sig=x',
      container_name: 'inbox',
      endpoint: '',
      insecure: false,
      upload_concurrency: 3,
      download_concurrency: 5,
    },
  },
  {
    type: 'Google Cloud Storage',
    name: 'gcs-store',
    async fill(d) {
      await d.getByLabel('Bucket', { exact: true }).fill('media');
      await d.getByLabel('Project ID').fill('proj-1');
      await d.getByLabel('Bucket path').fill('in/coming');
      await d.getByLabel('Service account credentials (JSON)').fill('{"type":"service_account"}');
    },
    target: 'gs://media',
    reopened: [['Bucket', 'media']],
    async change(d) {
      await d.getByLabel('Project ID').fill('proj-2');
    },
    stored: {
      project_id: 'proj-2',
      bucket_path: 'in/coming',
      credentials_json: '{"type":"service_account"}',
      upload_concurrency: 3,
      download_concurrency: 3,
    },
  },
];

test('the S3, Azure and GCS forms build their targets and keep the secrets not retyped', async ({ signedIn: page, server }) => {
  await page.getByRole('link', { name: 'Virtual file systems' }).click();
  const drawer = page.getByRole('dialog');
  for (const c of CLOUD) {
    await page.getByRole('button', { name: 'New virtual file system' }).click();
    await drawer.getByLabel('Connection name').fill(c.name);
    await drawer.getByLabel('Type').click();
    await page.getByRole('option', { name: c.type, exact: true }).click();
    await c.fill(drawer);
    await drawer.getByRole('button', { name: 'Save' }).click();
    await expect(drawer).toBeHidden();
    await expect(page.getByRole('cell', { name: c.target, exact: true })).toBeVisible();

    await page.getByRole('button', { name: `Edit ${c.name}` }).click();
    for (const [label, value] of c.reopened) await expect(drawer.getByLabel(label, { exact: true })).toHaveValue(value);
    await expect(drawer.getByText('Configured').first()).toBeVisible();
    await c.change(drawer);
    await drawer.getByRole('button', { name: 'Save' }).click();
    await expect(drawer).toBeHidden();
  }
  for (const c of CLOUD) {
    const stored = await server.storedVfs(c.name);
    expect(stored.target, c.name).toBe(c.target);
    expect(stored.payload, c.name).toEqual(c.stored);
  }
});
