// Virtual file system definitions: each type's target URL and payload, both ways.
import { SECRET_KEEP, SECRET_PLAIN, emptySecret, type SecretValue } from './secret';

export type VfsType = 'local' | 'sftp' | 's3' | 'azure' | 'gcs';

export const VFS_TYPES: { label: string; value: VfsType }[] = [
  { label: 'Local', value: 'local' },
  { label: 'SFTP', value: 'sftp' },
  { label: 'S3', value: 's3' },
  { label: 'Azure Blob', value: 'azure' },
  { label: 'Google Cloud Storage', value: 'gcs' },
];

export function typeLabel(type: string): string {
  return VFS_TYPES.find((t) => t.value === type)?.label ?? type;
}

// Types whose data may be encrypted at rest (all but SFTP).
export const ENCRYPTABLE: VfsType[] = ['local', 's3', 'azure', 'gcs'];

// Every field of the form; each type reads its own.
export interface VfsFields {
  path: string; // local directory; sftp base path
  user: string;
  host: string;
  port: number | null;
  hostKey: string; // sftp host key fingerprint, pinned in the target
  maxRetries: number | null;
  retryInterval: string;
  bucket: string; // s3, gcs
  region: string;
  endpoint: string;
  insecure: boolean;
  pathStyle: boolean;
  container: string;
  accountName: string;
  azureAuth: 'key' | 'sas';
  projectId: string;
  bucketPath: string;
  uploadConcurrency: number | null;
  downloadConcurrency: number | null;
}

// Secret inputs, as typed (blank: not typed).
export interface VfsSecrets {
  password: string;
  privateKey: string;
  privateKeyPass: string;
  accessKey: string;
  accessSecret: string;
  accountKey: string;
  sasToken: string;
  credentials: string;
}

export function emptyFields(): VfsFields {
  return {
    path: '',
    user: '',
    host: '',
    port: 22,
    hostKey: '',
    maxRetries: 3,
    retryInterval: '1s',
    bucket: '',
    region: 'us-east-1',
    endpoint: '',
    insecure: false,
    pathStyle: false,
    container: '',
    accountName: '',
    azureAuth: 'key',
    projectId: '',
    bucketPath: '',
    uploadConcurrency: 3,
    downloadConcurrency: 3,
  };
}

export function emptySecrets(): VfsSecrets {
  return { password: '', privateKey: '', privateKeyPass: '', accessKey: '', accessSecret: '', accountKey: '', sasToken: '', credentials: '' };
}

export function buildTarget(type: VfsType, f: VfsFields): string {
  switch (type) {
    case 'local':
      return f.path;
    case 'sftp': {
      if (!f.host.trim()) return '';
      const user = f.user ? `${encodeURIComponent(f.user)}@` : '';
      const port = f.port || 22;
      const p = f.path ? (f.path.startsWith('/') ? f.path : `/${f.path}`) : '';
      const q = f.hostKey.trim() ? `?hostKeyFingerprint=${encodeURIComponent(f.hostKey.trim())}` : '';
      return `sftp://${user}${f.host.trim()}:${port}${p}${q}`;
    }
    case 's3': {
      if (!f.bucket.trim()) return '';
      const q = new URLSearchParams();
      if (f.region) q.set('region', f.region);
      if (f.endpoint) q.set('endpoint', f.endpoint);
      if (f.insecure) q.set('insecure', 'true');
      const text = q.toString();
      return `s3://${f.bucket.trim()}${text ? `?${text}` : ''}`;
    }
    case 'azure':
      return f.container.trim() ? `azblob://${f.container.trim()}` : '';
    case 'gcs':
      return f.bucket.trim() ? `gs://${f.bucket.trim()}` : '';
  }
}

// The form fields a stored target gives back.
export function parseTarget(type: VfsType, target: string): Partial<VfsFields> {
  if (type === 'local') return { path: target };
  let u: URL;
  try {
    u = new URL(target);
  } catch {
    return {};
  }
  switch (type) {
    case 'sftp':
      return {
        user: decodeURIComponent(u.username),
        host: u.hostname,
        port: u.port ? Number(u.port) : 22,
        path: decodeURIComponent(u.pathname),
        hostKey: u.searchParams.get('hostKeyFingerprint') ?? '',
      };
    case 's3':
      return {
        bucket: u.hostname,
        region: u.searchParams.get('region') ?? '',
        endpoint: u.searchParams.get('endpoint') ?? '',
        insecure: u.searchParams.get('insecure') === 'true',
      };
    case 'azure':
      return { container: u.hostname };
    case 'gcs':
      return { bucket: u.hostname, bucketPath: u.pathname.replace(/^\//, '') };
  }
}

// The payload JSON of a type (null for local, which has none).
export function buildPayload(type: VfsType, f: VfsFields, s: VfsSecrets): Record<string, unknown> | null {
  const conc = { upload_concurrency: f.uploadConcurrency ?? 3, download_concurrency: f.downloadConcurrency ?? 3 };
  switch (type) {
    case 'local':
      return null;
    case 'sftp':
      return {
        password: s.password,
        private_key: s.privateKey,
        private_key_pass: s.privateKeyPass,
        max_retries: f.maxRetries ?? 3,
        retry_interval: f.retryInterval || '1s',
      };
    case 's3':
      return {
        access_key: s.accessKey,
        access_secret: s.accessSecret,
        region: f.region || 'us-east-1',
        endpoint: f.endpoint,
        insecure: f.insecure,
        legacy_path_style: f.pathStyle,
        ...conc,
      };
    case 'azure':
      return {
        account_name: f.accountName,
        ...(f.azureAuth === 'key' ? { account_key: s.accountKey } : { sas_token: s.sasToken }),
        container_name: f.container,
        endpoint: f.endpoint,
        insecure: f.insecure,
        ...conc,
      };
    case 'gcs':
      return { project_id: f.projectId, bucket_path: f.bucketPath, credentials_json: s.credentials, ...conc };
  }
}

// The payload keys that hold secrets.
const SECRET_KEYS = ['password', 'private_key', 'private_key_pass', 'access_key', 'access_secret', 'account_key', 'sas_token', 'credentials_json'];

const KEEP = { status: SECRET_KEEP, payload: '' };

// The payload as sent: none for local, else the JSON of the type. While editing (initial: the
// form as it opened) the console cannot read the stored payload, so each secret left blank and
// each setting left as it was goes as "keep", which the server replaces with the stored value.
export function payloadSecret(type: VfsType, f: VfsFields, s: VfsSecrets, initial: VfsFields | null): SecretValue {
  const payload = buildPayload(type, f, s);
  if (!payload) return emptySecret();
  if (initial) {
    const before = buildPayload(type, initial, emptySecrets()) ?? {};
    for (const [key, value] of Object.entries(payload)) {
      const kept = SECRET_KEYS.includes(key) ? value === '' : JSON.stringify(value) === JSON.stringify(before[key]);
      if (kept) payload[key] = KEEP;
    }
    // The form cannot tell which of the two an Azure definition stores: unless switched, keep both.
    if (type === 'azure' && f.azureAuth === initial.azureAuth) {
      payload.account_key ??= KEEP;
      payload.sas_token ??= KEEP;
    }
  }
  return { status: SECRET_PLAIN, payload: JSON.stringify(payload) };
}

// The non-secret payload settings of a stored plain payload.
export function fieldsFromPayload(type: VfsType, payload: string): Partial<VfsFields> {
  let j: Record<string, unknown>;
  try {
    j = JSON.parse(payload);
  } catch {
    return {};
  }
  if (!j || typeof j !== 'object') return {};
  const num = (v: unknown) => (typeof v === 'number' ? v : null);
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const out: Partial<VfsFields> = {};
  if (type === 'sftp') {
    if (num(j.max_retries) !== null) out.maxRetries = num(j.max_retries);
    if (str(j.retry_interval)) out.retryInterval = str(j.retry_interval);
    return out;
  }
  if (num(j.upload_concurrency) !== null) out.uploadConcurrency = num(j.upload_concurrency);
  if (num(j.download_concurrency) !== null) out.downloadConcurrency = num(j.download_concurrency);
  if (type === 's3') {
    if (str(j.region)) out.region = str(j.region);
    out.endpoint = str(j.endpoint);
    out.insecure = j.insecure === true;
    out.pathStyle = j.legacy_path_style === true;
  } else if (type === 'azure') {
    out.accountName = str(j.account_name);
    out.endpoint = str(j.endpoint);
    out.insecure = j.insecure === true;
    out.azureAuth = str(j.sas_token) && !str(j.account_key) ? 'sas' : 'key';
  } else if (type === 'gcs') {
    out.projectId = str(j.project_id);
    if (str(j.bucket_path)) out.bucketPath = str(j.bucket_path);
  }
  return out;
}

// The pass phrase as sent: on creation the typed text with encryption, none without; editing
// sends the stored record back unchanged.
export function passPhraseSecret(encrypt: boolean, typed: string, stored: SecretValue | null): SecretValue {
  if (stored) return stored;
  return encrypt ? { status: SECRET_PLAIN, payload: typed } : emptySecret();
}
