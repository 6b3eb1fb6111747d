// Runs the real binary: creates a project from a template and serves it on
// 127.0.0.1 with a free port.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const binary = process.env.VORLAN_APP || '';

export function run(args, input) {
  const out = spawnSync(binary, args, { input, encoding: 'utf8', timeout: 60000 });
  const line = out.stdout.trim();
  let json = null;
  try { json = JSON.parse(line); } catch { json = null; }
  return { status: out.status, json, stdout: out.stdout, stderr: out.stderr };
}

export function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'vorlan-browser-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Starts `serve` and resolves with its start-up object once it listens.
export function serve(project, dataDir, env = {}) {
  const child = spawn(binary, ['serve', project, '--data-dir', dataDir, '--port', '0'], {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
  const started = new Promise((resolve, reject) => {
    let buffer = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('serve did not start: ' + stderr)); }, 30000);
    child.stdout.on('data', (chunk) => {
      buffer += chunk;
      const end = buffer.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      try {
        resolve({ ...JSON.parse(buffer.slice(0, end)), stop });
      } catch (error) {
        reject(error);
      }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`serve exited ${code}: ${buffer}${stderr}`)); });
  });
  return started;
}

// fetch with a cookie jar, for using the client library from Node.
export function cookieFetch() {
  const jar = new Map();
  return async (url, init = {}) => {
    const headers = { ...(init.headers ?? {}) };
    if (jar.size > 0) headers.Cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    const response = await fetch(url, { ...init, headers });
    for (const cookie of response.headers.getSetCookie()) {
      const [pair] = cookie.split(';');
      const at = pair.indexOf('=');
      const name = pair.slice(0, at).trim();
      const value = pair.slice(at + 1);
      if (value === '' || /max-age=0/i.test(cookie)) jar.delete(name);
      else jar.set(name, value);
    }
    return response;
  };
}
