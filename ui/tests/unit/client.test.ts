import { describe, expect, it } from 'vitest';
import { ApiError, endsSession, errorMessage, parseReply, path, query, safeRedirect } from '../../src/lib/apiClient';
import { chooseLanguage } from '../../src/lib/language';
import { SHELL_TEXTS } from '../../src/lib/shellTexts';
import { chooseTheme } from '../../src/lib/themeChoice';
import { signInErrorText, signInHeaders, basicCredentials } from '../../src/lib/signin';
import { secretFromInput } from '../../src/lib/secret';
import { setupError } from '../../src/lib/setupRules';
import { filterPalette, initials, isActive, NAV_ITEMS } from '../../src/lib/nav';
import { cronParams, runParams } from '../../src/lib/params';
import { SseParser } from '../../src/lib/sse';
import { parseLineEvent, severityOf, streamAnswer, wrapPieces } from '../../src/lib/logLines';

describe('API client rules', () => {
  it.each([
    ['', null],
    ['{"type":"success","data":[1]}', { type: 'success', data: [1] }],
    ['plain text', 'plain text'],
    ['404 page not found\n', '404 page not found\n'],
  ])('reply %j parses as %j', (text, value) => expect(parseReply(text)).toEqual(value));

  it.each([
    [{ message: 'm', error: 'e' }, 'm'],
    [{ message: '', error: 'e' }, 'e'],
    [{ type: 'error' }, 'Bad Request'],
    ['text body', 'Bad Request'],
    [null, 'Bad Request'],
  ])('error message of %j is %s', (body, text) => expect(errorMessage(body, 'Bad Request', 400)).toBe(text));

  it('falls back to the status when there is no status text', () => {
    expect(errorMessage(null, '', 502)).toBe('HTTP 502');
  });

  it.each([
    [401, true, false, true],
    [401, false, false, false],
    [401, true, true, false],
    [403, true, false, false],
    [500, true, false, false],
  ])('status %d, token held %s, exempt %s ends the session: %s', (status, held, exempt, ends) =>
    expect(endsSession(status, held, exempt)).toBe(ends));

  it('encodes path parameters and builds queries of the set values', () => {
    expect(path`/adm/apikeys/${'a/b c?d'}`).toBe('/adm/apikeys/a%2Fb%20c%3Fd');
    expect(query({ limit: 100, skip: 0, outcome: '', from: undefined, scriptName: 'a b' })).toBe('?limit=100&skip=0&scriptName=a+b');
    expect(query({})).toBe('');
  });

  it.each([
    ['/scripts', '/scripts'],
    ['/scripts?q=1#x', '/scripts?q=1#x'],
    [undefined, '/'],
    ['', '/'],
    ['scripts', '/'],
    ['//evil.example/x', '/'],
    ['/\\evil.example', '/'],
    ['https://evil.example/', '/'],
    ['javascript:alert(1)', '/'],
    [['/a', '/b'], '/'],
    ['/login?redirect=/x', '/'],
    ['/setup', '/'],
    ['/%2F%2Fevil.example', '/%2F%2Fevil.example'],
  ])('redirect %j goes to %s', (r, to) => expect(safeRedirect(r)).toBe(to));
});

describe('sign-in', () => {
  it('sends the trust token only outside the code step', () => {
    const basic = `Basic ${basicCredentials('al', 'pw')}`;
    expect(signInHeaders({ username: 'al', password: 'pw', trustToken: 't' })).toEqual({ Authorization: basic, 'X-Trust-Token': 't' });
    expect(signInHeaders({ username: 'al', password: 'pw', trustToken: null })).toEqual({ Authorization: basic });
    expect(signInHeaders({ username: 'al', password: 'pw', code: '123456', trustDevice: true, trustToken: 't' })).toEqual({
      Authorization: basic,
      'X-OTP': '123456',
      'X-Trust-Device': 'true',
    });
    expect(signInHeaders({ username: 'al', password: 'pw', code: '123456', trustDevice: false })).toEqual({
      Authorization: basic,
      'X-OTP': '123456',
    });
  });

  it('encodes credentials as UTF-8', () => {
    expect(atob(basicCredentials('jürgen', 'pä:ss'))).toBe('j\u00c3\u00bcrgen:p\u00c3\u00a4:ss');
  });

  it.each([
    [new ApiError(401, 'invalid credentials'), false, 'Invalid username or password.'],
    [new ApiError(401, 'invalid OTP'), true, 'Invalid verification code.'],
    [new ApiError(0, 'network unreachable'), false, 'The service did not respond. Check that it is running and reachable.'],
    [new ApiError(429, 'too many failed sign-in attempts'), false, 'too many failed sign-in attempts'],
    [new ApiError(500, ''), false, 'Something went wrong. Please try again.'],
    [new Error('x'), false, 'Something went wrong. Please try again.'],
  ])('%o (code step %s) shows %s', (err, codeStep, text) => expect(signInErrorText(err, codeStep)).toBe(text));

  it.each([
    ['', 'password1', 'password1', 'Something went wrong. Please try again.'],
    ['  ', 'password1', 'password1', 'Something went wrong. Please try again.'],
    ['al', 'short', 'short', 'Use at least 8 characters.'],
    ['al', 'password1', 'password2', 'The passwords do not match.'],
    ['al', 'password1', 'password1', null],
  ])('set-up %j/%j/%j: %s', (u, p, c, err) => expect(setupError(u, p, c)).toBe(err));

  // Counted as the service counts: marks, format characters and white space do not count, and
  // a character outside the 16-bit range is one character.
  it.each([
    ['\u0300\u0301\u0302\u0303\u0304\u0305\u0306\u0307', 'Use at least 8 characters.'],
    [
      'a' +
          '\u0301'.repeat(20),
      'Use at least 8 characters.'
    ],
    ['e\u0301e\u0301e\u0301e\u0301', 'Use at least 8 characters.'],
    ['o r c h i d 4', 'Use at least 8 characters.'],
    ['\u200b'.repeat(8), 'Use at least 8 characters.'],
    ['\u{1f600}\u{1f600}\u{1f600}\u{1f600}', 'Use at least 8 characters.'],
    ['cre\u0300me brule\u0301e', null],
    ['\ufb01le-cab', null],
  ])('set-up password %j: %s', (p, err) => expect(setupError('al', p, p)).toBe(err));
});

describe('secret inputs', () => {
  it.each([
    ['typed', true, { status: 1, payload: 'typed' }],
    ['typed', false, { status: 1, payload: 'typed' }],
    ['', true, { status: 3, payload: '' }],
    ['', false, { status: 0, payload: '' }],
  ])('%j (editing %s) sends %o', (typed, editing, value) => expect(secretFromInput(typed, editing)).toEqual(value));
});

describe('shell', () => {
  it.each([
    ['de', 'fr-FR', 'de'],
    [null, 'de-AT', 'de'],
    ['xx', 'ja', 'ja'],
    [null, 'pt-BR', 'en'],
    [null, undefined, 'en'],
    ['KO', 'en-US', 'ko'],
    [null, 'zh-Hant-TW', 'zh'],
  ])('stored %j, browser %j -> %s', (stored, browser, lang) => expect(chooseLanguage(stored, browser)).toBe(lang));

  it('has every shell text in every language', () => {
    const keys = Object.keys(SHELL_TEXTS.en).sort();
    for (const table of Object.values(SHELL_TEXTS)) {
      expect(Object.keys(table).sort()).toEqual(keys);
      for (const v of Object.values(table)) expect(v).not.toBe('');
    }
  });

  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    [null, true, 'dark'],
    [null, false, 'light'],
    ['blue', true, 'dark'],
  ])('theme stored %j, system dark %s -> %s', (stored, dark, t) => expect(chooseTheme(stored, dark)).toBe(t));

  it.each([
    ['/', '/', true],
    ['/', '/scripts', false],
    ['/scripts', '/scripts', true],
    ['/scripts', '/scripts/x', true],
    ['/scripts', '/scriptsx', false],
    ['/vfs', '/', false],
  ])('item %s is active on %s: %s', (to, at, active) => expect(isActive(to, at)).toBe(active));

  it('filters the palette by label or hint, at most 12', () => {
    const entries = NAV_ITEMS.map((i) => ({ label: i.label, hint: 'Pages', to: i.to }));
    expect(filterPalette(entries, 'KEY').map((e) => e.to)).toEqual(['/apikeys']);
    expect(filterPalette(entries, 'pages')).toHaveLength(entries.length);
    const many = Array.from({ length: 20 }, (_, i) => ({ label: `p${i}`, hint: 'Pages', to: `/${i}` }));
    expect(filterPalette(many, '')).toHaveLength(12);
    expect(filterPalette(entries, 'nothing like it')).toEqual([]);
  });

  it.each([
    ['alice', 'AL'],
    ['a', 'A'],
    ['', ''],
    [null, ''],
    ['émile', 'ÉM'],
  ])('initials of %j are %s', (u, text) => expect(initials(u)).toBe(text));
});

describe('job parameters', () => {
  it.each([
    ['{"a":"b"}', { ok: true, value: { a: 'b' } }],
    ['5', { ok: true, value: {} }],
    ['"text"', { ok: true, value: {} }],
    ['null', { ok: true, value: {} }],
    ['true', { ok: true, value: {} }],
    ['[1,2]', { ok: true, value: [1, 2] }],
    ['{"a":', { ok: false }],
  ])('run with %j', (text, out) => expect(runParams(text)).toEqual(out));

  it.each([
    ['', { ok: true, value: {} }],
    [' {} ', { ok: true, value: {} }],
    ['{"a":"b"}', { ok: true, value: { a: 'b' } }],
    ['[1]', { ok: false }],
    ['5', { ok: false }],
    ['{', { ok: false }],
  ])('cron job with %j', (text, out) => expect(cronParams(text)).toEqual(out));
});

describe('log stream', () => {
  it('reads events across chunks and line endings', () => {
    const p = new SseParser();
    expect(p.feed('event: line\ndata: {"line":1,')).toEqual([]);
    expect(p.feed('"text":"a"}\n\nevent: ping\r\ndata: {}\r\n\r')).toEqual([
      { event: 'line', data: '{"line":1,"text":"a"}' },
    ]);
    expect(p.feed('\n: comment\ndata: x\ndata: y\n\nevent: done\ndata: {}\n\n')).toEqual([
      { event: 'ping', data: '{}' },
      { event: 'message', data: 'x\ny' },
      { event: 'done', data: '{}' },
    ]);
  });

  it.each([
    ['{"line":3,"text":"<b>x</b>"}', { line: 3, text: '<b>x</b>', numbered: true }],
    ['not json', { line: 7, text: 'not json', numbered: false }],
    ['{"text":"t"}', { line: 7, text: 't', numbered: false }],
    ['[1]', { line: 7, text: '[1]', numbered: false }],
  ])('line data %j', (data, line) => expect(parseLineEvent(data, 7)).toEqual(line));

  it.each([
    ['12:00 TRC start', 'TRC'],
    ['DBG and ERR', 'DBG'],
    ['level INF', 'INF'],
    ['WRN: low disk', 'WRN'],
    ['ERR failed', 'ERR'],
    ['INFO is not INF', 'INF'],
    ['ERROR only', null],
    ['plain', null],
    // A job log's JSON line has the level it was written with; a severity word in it still decides.
    ['{"time":"2026-01-02 10:00:00.000","level":"trace","service":"job","msg":"open"}', 'TRC'],
    ['{"level":"debug","msg":"x"}', 'DBG'],
    ['{"level":"info","msg":"copied"}', 'INF'],
    ['{"level":"warn","msg":"x"}', 'WRN'],
    ['{"time":"t","level":"error","msg":"copy failed"}', 'ERR'],
    ['{"level":"ERROR","msg":"x"}', 'ERR'],
    ['{"level":"info","msg":"last ERR line"}', 'ERR'],
    ['{"level":"fatal","msg":"WRN disk"}', 'WRN'],
    ['{"level":"fatal","msg":"x"}', null],
    ['{"msg":"no level"}', null],
    ['{"level":"info", broken', null],
    ['{"level":7,"msg":"DBG"}', 'DBG'],
    ['["level","error"]', null],
  ])('severity of %j is %s', (text, sev) => expect(severityOf(text)).toBe(sev));

  it.each([
    ['{"level":"info","msg":"a, b","n":1}', ['{"level":"info",', '"msg":"a,', ' b",', '"n":1}']],
    ['no commas at all', ['no commas at all']],
    [',,', [',', ',']],
    ['', ['']],
  ])('%j wraps after its commas and keeps its text', (text, pieces) => {
    expect(wrapPieces(text)).toEqual(pieces);
    expect(wrapPieces(text).join('')).toBe(text);
  });

  it.each([
    [200, 'stream'],
    [202, 'retry'],
    [500, 'retry'],
    [404, 'gone'],
    [401, 'refused'],
    [403, 'refused'],
  ])('status %d means %s', (status, answer) => expect(streamAnswer(status)).toBe(answer));
});
