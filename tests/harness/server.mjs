// Test support: runs the real ostrell binary in a folder on a port the system picks (PORT=0)
// and learns the port from its start-up line, which names the port actually bound: no other
// process can take it between a test choosing it and the server binding it. Shared by the
// browser tests' harness, the crash test and the Node benchmarks.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const binaryDir = process.env.OSTRELL_BINARY_DIR || path.join(repoRoot, 'build');

// Starts `binary` (this build's by default) in `dir` with `env` added to a minimal environment
// (PATH, TZ=UTC, PORT=0) and waits for its start-up line (`startMs`, 20 s by default, at most:
// a node of a cluster waits for its leader first). Gives { child, port, url, log() }; fails
// with the server's log when it exits or does not start in time.
export async function spawnServer(dir, env = {}, binary = path.join(binaryDir, 'ostrell'),
  startMs = 20000) {
  const child = spawn(binary, [], {
    cwd: dir,
    env: { PATH: process.env.PATH, TZ: 'UTC', PORT: '0', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ostrell did not start:\n${log}`)), startMs);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /Ostrell starting on http:\/\/localhost:(\d+)\n/.exec(log);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`ostrell exited with status ${code}:\n${log}`));
    });
  });
  return { child, port, url: `http://127.0.0.1:${port}`, log: () => log };
}
