// A loopback sshd with its own host key, for the SFTP definition the console makes.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export interface Sshd {
  port: number;
  user: string;
  home: string;
  clientKey: string; // the private key text that may sign in
  fingerprint: string; // "SHA256:..." of the host key
  stop(): Promise<void>;
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address() as net.AddressInfo;
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function portOpen(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

export async function startSshd(): Promise<Sshd> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'movrit-console-sshd-'));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const user = os.userInfo().username;
  if (process.getuid?.() === 0) fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const keygen = (file: string, comment: string) =>
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', comment, '-f', path.join(dir, file)]);
  keygen('host_ed25519', 'host');
  keygen('client_ed25519', 'client');
  fs.copyFileSync(path.join(dir, 'client_ed25519.pub'), path.join(dir, 'authorized_keys'));
  const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(dir, 'host_ed25519.pub')], {
    encoding: 'utf8',
  }).split(/\s+/)[1];
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    fs.writeFileSync(
      path.join(dir, 'sshd_config'),
      [
        `Port ${port}`,
        'ListenAddress 127.0.0.1',
        `HostKey ${dir}/host_ed25519`,
        `PidFile ${dir}/sshd.pid`,
        `AuthorizedKeysFile ${dir}/authorized_keys`,
        'StrictModes no',
        'UsePAM no',
        'PasswordAuthentication no',
        'KbdInteractiveAuthentication no',
        'PubkeyAuthentication yes',
        'PermitRootLogin yes',
        `AllowUsers ${user}`,
        `Subsystem sftp internal-sftp -d ${home}`,
        'LogLevel ERROR',
        '',
      ].join('\n'),
    );
    const log = fs.openSync(path.join(dir, 'sshd.log'), 'w');
    const child: ChildProcess = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', path.join(dir, 'sshd_config')], {
      stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    const end = Date.now() + 15_000;
    while (Date.now() < end && child.exitCode === null && !(await portOpen(port))) await new Promise((r) => setTimeout(r, 50));
    if (child.exitCode !== null || !(await portOpen(port))) {
      child.kill('SIGKILL');
      continue;
    }
    return {
      port,
      user,
      home,
      clientKey: fs.readFileSync(path.join(dir, 'client_ed25519'), 'utf8'),
      fingerprint,
      async stop() {
        if (child.exitCode === null) {
          const ended = new Promise((r) => child.once('exit', r));
          child.kill('SIGTERM');
          await ended;
        }
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  }
  throw new Error(`sshd did not start: ${fs.readFileSync(path.join(dir, 'sshd.log'), 'utf8')}`);
}
