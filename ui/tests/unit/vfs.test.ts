import { describe, expect, it } from 'vitest';
import {
  buildTarget,
  emptyFields,
  emptySecrets,
  fieldsFromPayload,
  parseTarget,
  passPhraseSecret,
  payloadSecret,
  type VfsFields,
  type VfsType,
} from '../../src/lib/vfs';

const f = (over: Partial<VfsFields>): VfsFields => ({ ...emptyFields(), ...over });

describe('VFS targets', () => {
  it.each<[VfsType, Partial<VfsFields>, string]>([
    ['local', { path: '/home/user/files' }, '/home/user/files'],
    ['sftp', { user: 'a b', host: 'host1', port: 0, path: 'data' }, 'sftp://a%20b@host1:22/data'],
    ['sftp', { user: '', host: 'h', port: 2222, path: '/in' }, 'sftp://h:2222/in'],
    ['sftp', { user: 'u', host: 'h', port: 22, path: '' }, 'sftp://u@h:22'],
    ['sftp', { user: 'u', host: 'h', port: 22, path: '/x', hostKey: 'SHA256:ab+c/d' }, 'sftp://u@h:22/x?hostKeyFingerprint=SHA256%3Aab%2Bc%2Fd'],
    ['s3', { bucket: 'b', region: 'us-east-1' }, 's3://b?region=us-east-1'],
    ['s3', { bucket: 'b', region: 'eu-west-1', endpoint: 'http://127.0.0.1:9000', insecure: true }, 's3://b?region=eu-west-1&endpoint=http%3A%2F%2F127.0.0.1%3A9000&insecure=true'],
    ['s3', { bucket: 'b', region: '' }, 's3://b'],
    ['azure', { container: 'c1' }, 'azblob://c1'],
    ['gcs', { bucket: 'g1', bucketPath: 'sub/dir' }, 'gs://g1'],
    ['sftp', { host: '' }, ''],
    ['s3', { bucket: ' ' }, ''],
  ])('%s %o -> %s', (type, fields, target) => {
    expect(buildTarget(type, f(fields))).toBe(target);
  });

  it.each<[VfsType, string, Partial<VfsFields>]>([
    ['local', '/srv/data', { path: '/srv/data' }],
    ['sftp', 'sftp://a%20b@host1:22/data', { user: 'a b', host: 'host1', port: 22, path: '/data', hostKey: '' }],
    ['sftp', 'sftp://h:2222/in?hostKeyFingerprint=SHA256%3Aab%2Bc', { user: '', host: 'h', port: 2222, path: '/in', hostKey: 'SHA256:ab+c' }],
    ['sftp', 'sftp://h', { host: 'h', port: 22, path: '' }],
    ['s3', 's3://b?region=eu-west-1&endpoint=http%3A%2F%2Fx%3A9000&insecure=true', { bucket: 'b', region: 'eu-west-1', endpoint: 'http://x:9000', insecure: true }],
    ['azure', 'azblob://c1', { container: 'c1' }],
    ['gcs', 'gs://g1/sub/dir', { bucket: 'g1', bucketPath: 'sub/dir' }],
    ['sftp', 'not a url', {}],
  ])('%s %s parses back to %o', (type, target, fields) => {
    expect(parseTarget(type, target)).toMatchObject(fields);
  });

  it('builds again what it parsed', () => {
    const target = 'sftp://u@h:2200/base?hostKeyFingerprint=SHA256%3Axyz';
    expect(buildTarget('sftp', f(parseTarget('sftp', target)))).toBe(target);
  });
});

describe('VFS payloads', () => {
  const typed = (over: Partial<ReturnType<typeof emptySecrets>>) => ({ ...emptySecrets(), ...over });

  const K = { status: 3, payload: '' };
  const sent = (type: VfsType, changed: Partial<VfsFields>, secrets: Partial<ReturnType<typeof emptySecrets>>, initial: VfsFields | null) => {
    const v = payloadSecret(type, f(changed), typed(secrets), initial);
    return v.status === 1 ? JSON.parse(v.payload!) : v;
  };

  // While editing, a blank secret and an unchanged setting go as "keep"; typed and changed ones as given.
  it.each<[string, VfsType, Partial<VfsFields>, Partial<ReturnType<typeof emptySecrets>>, Record<string, unknown>]>([
    ['nothing changed', 'sftp', {}, {}, { password: K, private_key: K, private_key_pass: K, max_retries: K, retry_interval: K }],
    ['one secret typed', 'sftp', {}, { privateKey: 'KEY' }, { password: K, private_key: 'KEY', private_key_pass: K, max_retries: K, retry_interval: K }],
    ['a setting changed', 'sftp', { maxRetries: 9 }, {}, { password: K, private_key: K, private_key_pass: K, max_retries: 9, retry_interval: K }],
    ['s3 secret and concurrency', 's3', { uploadConcurrency: 8 }, { accessSecret: 's' },
      { access_key: K, access_secret: 's', region: K, endpoint: K, insecure: K, legacy_path_style: K, upload_concurrency: 8, download_concurrency: K }],
    ['azure switched to SAS', 'azure', { azureAuth: 'sas' }, {},
      { account_name: K, sas_token: K, container_name: K, endpoint: K, insecure: K, upload_concurrency: K, download_concurrency: K }],
    ['azure, either stored secret kept', 'azure', {}, { accountKey: 'k2' },
      { account_name: K, account_key: 'k2', sas_token: K, container_name: K, endpoint: K, insecure: K, upload_concurrency: K, download_concurrency: K }],
    ['gcs credentials typed', 'gcs', { projectId: 'p2' }, { credentials: '{}' },
      { project_id: 'p2', bucket_path: K, credentials_json: '{}', upload_concurrency: K, download_concurrency: K }],
  ])('editing, %s', (_what, type, changed, secrets, payload) => {
    expect(sent(type, changed, secrets, f({}))).toEqual(payload);
  });

  it('sends no payload for a local file system and every field as typed on creation', () => {
    expect(sent('local', {}, {}, null)).toEqual({ status: 0, payload: '' });
    expect(sent('local', {}, {}, f({}))).toEqual({ status: 0, payload: '' });
    expect(sent('sftp', {}, { password: 'pw' }, null)).toEqual({ password: 'pw', private_key: '', private_key_pass: '', max_retries: 3, retry_interval: '1s' });
  });

  it('writes each type with its defaults', () => {
    const json = (type: VfsType, s = emptySecrets()) => JSON.parse(payloadSecret(type, f({}), s, null).payload!);
    expect(json('sftp')).toEqual({ password: '', private_key: '', private_key_pass: '', max_retries: 3, retry_interval: '1s' });
    expect(json('s3')).toMatchObject({ region: 'us-east-1', upload_concurrency: 3, download_concurrency: 3, legacy_path_style: false });
    expect(json('azure', typed({ accountKey: 'k', sasToken: 'ignored' }))).toMatchObject({ account_key: 'k' });
    expect(json('azure', typed({ accountKey: 'k', sasToken: 'ignored' }))).not.toHaveProperty('sas_token');
    const sas = JSON.parse(payloadSecret('azure', f({ azureAuth: 'sas' }), typed({ accountKey: 'x', sasToken: 't' }), null).payload!);
    expect(sas).toMatchObject({ sas_token: 't' });
    expect(sas).not.toHaveProperty('account_key');
  });

  it('reads the non-secret settings of a plain stored payload', () => {
    expect(fieldsFromPayload('sftp', '{"password":"x","max_retries":7,"retry_interval":"5s"}')).toEqual({ maxRetries: 7, retryInterval: '5s' });
    expect(fieldsFromPayload('s3', '{"region":"eu","legacy_path_style":true,"upload_concurrency":8}')).toMatchObject({
      region: 'eu',
      pathStyle: true,
      uploadConcurrency: 8,
    });
    expect(fieldsFromPayload('azure', '{"sas_token":"t"}')).toMatchObject({ azureAuth: 'sas' });
    expect(fieldsFromPayload('gcs', 'not json')).toEqual({});
  });

  it.each([
    [true, 'phrase', null, { status: 1, payload: 'phrase' }],
    [false, 'ignored', null, { status: 0, payload: '' }],
    [false, '', null, { status: 0, payload: '' }],
    [true, '', { status: 2, payload: 'enc' }, { status: 2, payload: 'enc' }],
  ])('pass phrase encrypt=%s typed=%j stored=%o -> %o', (encrypt, typed, stored, sent) => {
    expect(passPhraseSecret(encrypt, typed, stored)).toEqual(sent);
  });
});
