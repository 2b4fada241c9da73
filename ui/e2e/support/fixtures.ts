// The tests' fixtures: a fresh service per test, and helpers that set it up through its API.
import { test as base, expect, type Page } from '@playwright/test';
import { startServer, type Server } from './server';

export const ADMIN = { username: 'alice', password: 'correct horse 1' };

export async function initAdmin(server: Server, admin = ADMIN): Promise<void> {
  const r = await fetch(`${server.url}/init`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(admin),
  });
  if (r.status !== 201) throw new Error(`POST /init: ${r.status} ${await r.text()}`);
}

// A login token for the API, as the console gets it.
export async function apiToken(server: Server, admin = ADMIN): Promise<string> {
  const basic = Buffer.from(`${admin.username}:${admin.password}`).toString('base64');
  const r = await fetch(`${server.url}/login`, { headers: { Authorization: `Basic ${basic}` } });
  if (!r.ok) throw new Error(`GET /login: ${r.status} ${await r.text()}`);
  return ((await r.json()) as { token: string }).token;
}

// A REST call as the administrator: the reply's JSON (null when empty).
export async function adminCall(server: Server, method: string, path: string, body?: unknown): Promise<any> {
  const token = await apiToken(server);
  const r = await fetch(`${server.url}/v1/adm${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

// A stored script, and a job of it started.
export async function createScript(server: Server, name: string, code: string): Promise<string> {
  const reply = await adminCall(server, 'POST', '/scripts', { name, description: '', code });
  if (reply?.type !== 'success') throw new Error(`POST /scripts: ${JSON.stringify(reply)}`);
  return reply.data._id;
}

export async function startJob(server: Server, scriptId: string): Promise<void> {
  await adminCall(server, 'POST', '/jobs', { scriptId });
}

export async function signInThroughForm(page: Page, admin = ADMIN): Promise<void> {
  await page.getByLabel('Username', { exact: true }).fill(admin.username);
  await page.getByLabel('Password', { exact: true }).fill(admin.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

interface Fixtures {
  server: Server;
  // The service with an administrator, and the page signed in on the dashboard.
  signedIn: Page;
}

export const test = base.extend<Fixtures>({
  server: async ({}, use) => {
    const server = await startServer();
    await use(server);
    await server.stop();
  },
  signedIn: async ({ page, server }, use) => {
    await initAdmin(server);
    await page.goto(`${server.url}/login`);
    await signInThroughForm(page);
    await expect(page).toHaveURL(`${server.url}/`);
    await use(page);
  },
});

export { expect };
