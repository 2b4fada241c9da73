// A real "movrit serve" for one test: a temporary data folder (ProgramData) whose settings
// name a free loopback port, stopped and removed when the test ends.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixtureBinary, movritBinary } from './paths';

export interface Server {
  url: string;
  dataDir: string;
  stop(): Promise<void>;
  // Stops the service (for good) and reads its store: the stored VFS definition of that name,
  // its payload in clear.
  storedVfs(name: string): Promise<{ target: string; payload: Record<string, unknown> }>;
}

export interface ServerOptions {
  // Operation-log records to add before the service starts.
  oplog?: number;
  // The address to listen on instead of 127.0.0.1 (the url then names it).
  bindTo?: string;
}

function fixture(dataDir: string, ...args: string[]): string {
  return execFileSync(fixtureBinary, args, { env: { ...process.env, ProgramData: dataDir }, encoding: 'utf8' }).trim();
}

// True when the process holds the socket listening on the loopback port: a reply on the port
// may come from another test's service that took the port first.
function listensOn(pid: number, port: number): boolean {
  const hex = ':' + port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set<string>();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length > 9 && cols[1].endsWith(hex) && cols[3] === '0A') inodes.add(cols[9]);
    }
  }
  let fds: string[] = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      return m !== null && inodes.has(m[1]);
    } catch {
      return false;
    }
  });
}

async function waitServing(url: string, port: number, child: ChildProcess, log: string): Promise<boolean> {
  const end = Date.now() + 30_000;
  while (Date.now() < end) {
    if (child.exitCode !== null) return false;
    try {
      const r = await fetch(`${url}/init`);
      if (r.ok && child.pid !== undefined && listensOn(child.pid, port)) return true;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`movrit serve did not start: ${fs.readFileSync(log, 'utf8')}`);
}

export async function startServer(opts: ServerOptions = {}): Promise<Server> {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'movrit-console-'));
  if (opts.oplog) fixture(dataDir, 'oplog', String(opts.oplog));
  // The port was free when chosen; another test may take it before the service binds it, so a
  // failed start picks another.
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = fixture(dataDir, 'port', ...(opts.bindTo ? [opts.bindTo] : []));
    const host = opts.bindTo ? (opts.bindTo.includes(':') ? `[${opts.bindTo}]` : opts.bindTo) : '127.0.0.1';
    const url = `http://${host}:${port}`;
    const log = path.join(dataDir, 'serve.out');
    const out = fs.openSync(log, 'w');
    const child = spawn(movritBinary, ['serve'], {
      env: { ...process.env, ProgramData: dataDir },
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    if (await waitServing(url, Number(port), child, log)) {
      const end = async () => {
        if (child.exitCode !== null) return;
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
        await ended;
        clearTimeout(timer);
      };
      return {
        url,
        dataDir,
        async stop() {
          await end();
          fs.rmSync(dataDir, { recursive: true, force: true });
        },
        async storedVfs(name: string) {
          await end();
          const [target, payload] = fixture(dataDir, 'vfs', name).split('\n');
          return { target, payload: JSON.parse(payload) };
        },
      };
    }
  }
  throw new Error('movrit serve found no free port');
}
