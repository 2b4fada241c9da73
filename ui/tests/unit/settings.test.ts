import { describe, expect, it } from 'vitest';
import { editsOf, importRequest, isLoopback, selfSignedRequest, settingsBody, wildcardOrigin, type ServerConfig } from '../../src/lib/settings';

const loaded: ServerConfig = {
  _id: 'cfg',
  port: 44399,
  bindTo: '127.0.0.1',
  certFile: '',
  keyFile: '',
  jwtLifeMinutes: 60,
  maxConcurrentJobs: 4,
  metricsAllowList: ['127.0.0.1'],
  generalAllowList: null,
  allowCLIRun: false,
  apiFileJobFolders: ['/srv/in'],
  allowedHostNames: ['movrit.example.com'],
  corsConfig: { enable: true, origins: 'https://a', requestHeaders: '', exposedHeaders: '', methods: 'GET,POST', maxAgeSeconds: 0 },
  smtpConfig: { host: 'h', port: 25, username: '', password: { status: 2, payload: 'enc' }, fromAddr: '', tlsMode: 'none', customHelo: '' },
  twilioConfig: { accountSid: '', authToken: { status: 0 }, fromNumber: '' },
  slackConfig: { webhookUrl: { status: 2, payload: 'enc2' } },
};

describe('settings', () => {
  it('sends the whole record with the edits', () => {
    const e = { ...editsOf(loaded), generalAllowList: '10.0.0.0/8, ,', allowedHostNames: ' movrit.example.com,ops.example.com , ', corsMethods: ['GET', 'PUT'], twilioToken: 'tok' };
    const body = settingsBody(loaded, e);
    expect(body).toMatchObject({
      _id: 'cfg',
      apiFileJobFolders: ['/srv/in'],
      metricsAllowList: ['127.0.0.1'],
      generalAllowList: ['10.0.0.0/8'],
      allowedHostNames: ['movrit.example.com', 'ops.example.com'],
      corsConfig: { methods: 'GET,PUT', origins: 'https://a' },
      smtpConfig: { password: { status: 2, payload: 'enc' } },
      twilioConfig: { authToken: { status: 1, payload: 'tok' } },
      slackConfig: { webhookUrl: { status: 2, payload: 'enc2' } },
    });
    expect(editsOf(loaded).corsMethods).toEqual(['GET', 'POST']);
    expect(editsOf(loaded).allowedHostNames).toBe('movrit.example.com');
    expect(editsOf({ ...loaded, allowedHostNames: undefined }).allowedHostNames).toBe('');
  });

  it.each([
    ['', true],
    ['127.0.0.1', true],
    ['::1', true],
    ['LocalHost', true],
    ['0.0.0.0', false],
    ['10.1.2.3', false],
  ])('bind address %j is loopback: %s', (b, yes) => expect(isLoopback(b)).toBe(yes));

  it.each([
    ['*', true],
    ['https://a, *', true],
    ['https://a', false],
    ['', false],
  ])('origins %j hold the wildcard: %s', (o, yes) => expect(wildcardOrigin(o)).toBe(yes));

  it('leaves an empty name and zero days out of the generation request', () => {
    expect(selfSignedRequest(' host ', 30)).toEqual({ commonName: 'host', days: 30 });
    expect(selfSignedRequest('  ', 0)).toEqual({});
    expect(selfSignedRequest('h', null)).toEqual({ commonName: 'h' });
  });

  it('sends nothing to import while certificate or key is empty', () => {
    expect(importRequest(' C ', ' K ', '  ')).toEqual({ cert: 'C', key: 'K' });
    expect(importRequest('C', 'K', ' B ')).toEqual({ cert: 'C', key: 'K', caBundle: 'B' });
    expect(importRequest('C', '  ', '')).toBeNull();
    expect(importRequest('', 'K', '')).toBeNull();
  });
});
