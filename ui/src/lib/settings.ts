// The settings page's rules: the record it saves, the loopback test of the CORS warning and the
// certificate requests.
import { splitList } from './mask';
import { secretFromInput, type SecretValue } from './secret';

export const CORS_METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];
export const SMTP_TLS_MODES = [
  { label: 'None', value: 'none' },
  { label: 'STARTTLS mandatory', value: 'starttls' },
  { label: 'STARTTLS opportunistic', value: 'opportunistic' },
  { label: 'Implicit TLS', value: 'implicit' },
];

export interface ServerConfig {
  port: number;
  bindTo: string;
  certFile: string;
  keyFile: string;
  jwtLifeMinutes: number;
  maxConcurrentJobs: number;
  metricsAllowList: string[] | null;
  generalAllowList: string[] | null;
  allowCLIRun: boolean;
  allowedHostNames?: string[] | null;
  corsConfig: { enable: boolean; origins: string; requestHeaders: string; exposedHeaders: string; methods: string; maxAgeSeconds: number };
  smtpConfig: { host: string; port: number; username: string; password: SecretValue; fromAddr: string; tlsMode: string; customHelo: string };
  twilioConfig: { accountSid: string; authToken: SecretValue; fromNumber: string };
  slackConfig: { webhookUrl: SecretValue };
  [other: string]: unknown;
}

// What the form edits as text: the allow lists, the host names and the CORS methods, and the
// typed secrets.
export interface SettingsEdits {
  metricsAllowList: string;
  generalAllowList: string;
  allowedHostNames: string;
  corsMethods: string[];
  smtpPassword: string;
  twilioToken: string;
  slackWebhook: string;
}

export function editsOf(c: ServerConfig): SettingsEdits {
  return {
    metricsAllowList: (c.metricsAllowList ?? []).join(', '),
    generalAllowList: (c.generalAllowList ?? []).join(', '),
    allowedHostNames: (c.allowedHostNames ?? []).join(', '),
    corsMethods: splitList(c.corsConfig?.methods ?? ''),
    smtpPassword: '',
    twilioToken: '',
    slackWebhook: '',
  };
}

// A typed secret replaces the stored one; an untyped one goes back as it was loaded.
function secret(typed: string, loaded: SecretValue): SecretValue {
  return typed ? secretFromInput(typed, true) : loaded;
}

// The whole record to save: everything loaded, with the form's edits.
export function settingsBody(c: ServerConfig, e: SettingsEdits): ServerConfig {
  return {
    ...c,
    metricsAllowList: splitList(e.metricsAllowList),
    generalAllowList: splitList(e.generalAllowList),
    allowedHostNames: splitList(e.allowedHostNames),
    corsConfig: { ...c.corsConfig, methods: e.corsMethods.join(',') },
    smtpConfig: { ...c.smtpConfig, password: secret(e.smtpPassword, c.smtpConfig.password) },
    twilioConfig: { ...c.twilioConfig, authToken: secret(e.twilioToken, c.twilioConfig.authToken) },
    slackConfig: { ...c.slackConfig, webhookUrl: secret(e.slackWebhook, c.slackConfig.webhookUrl) },
  };
}

export function isLoopback(bind: string): boolean {
  const b = bind.trim().toLowerCase();
  return b === '' || b === '127.0.0.1' || b === '::1' || b === 'localhost';
}

// Any origin is refused by the server; it is warned about as it is typed.
export function wildcardOrigin(origins: string): boolean {
  return splitList(origins).includes('*');
}

export function selfSignedRequest(commonName: string, days: number | null): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  if (commonName.trim()) body.commonName = commonName.trim();
  if (days) body.days = days;
  return body;
}

// The import request, or null while certificate or key is empty.
export function importRequest(cert: string, key: string, caBundle: string): Record<string, string> | null {
  const c = cert.trim();
  const k = key.trim();
  if (!c || !k) return null;
  const body: Record<string, string> = { cert: c, key: k };
  if (caBundle.trim()) body.caBundle = caBundle.trim();
  return body;
}
