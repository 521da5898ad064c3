// The real tiloma program, headless, serving its loopback bridge on a free
// port in a temporary home; the pages' addresses come from its bridge.json.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export async function startProgram(program = process.env.TILOMA_PROGRAM) {
  if (!program) throw new Error('TILOMA_PROGRAM names no program');
  const root = await mkdtemp(path.join(os.tmpdir(), 'tiloma-program-'));
  // The main page asks for updates 3 s after start: a closed loopback port
  // answers at once, and nothing leaves the machine.
  const env = {
    ...process.env,
    HOME: path.join(root, 'home'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    TILOMA_LOG: 'warn',
    TILOMA_UPDATE_URL: 'http://127.0.0.1:9/v1/updates',
    // The first start downloads the default speech model: through a closed
    // loopback proxy it fails at once instead of reaching the network.
    http_proxy: 'http://127.0.0.1:9',
    https_proxy: 'http://127.0.0.1:9',
    HTTPS_PROXY: 'http://127.0.0.1:9',
  };
  for (const name of ['no_proxy', 'NO_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[name];
  await mkdir(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME']) delete env[name];
  const child = spawn(path.resolve(program), ['--headless', '--bridge-port', '0'], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const ended = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));

  const bridgeFile = path.join(env.XDG_RUNTIME_DIR, 'tiloma', 'bridge.json');
  let bridge;
  for (const deadline = Date.now() + 60_000; !bridge && Date.now() < deadline; ) {
    if (child.exitCode !== null) throw new Error(`the program ended early (${child.exitCode}): ${output}`);
    try {
      bridge = JSON.parse(await readFile(bridgeFile, 'utf8'));
    } catch {
      await sleep(20);
    }
  }
  if (!bridge) {
    child.kill('SIGKILL');
    throw new Error(`no bridge.json: ${output}`);
  }
  const origin = `http://127.0.0.1:${bridge.port}`;
  return {
    origin,
    token: bridge.token,
    pageUrl: (label, page) => `${origin}/ui/${page}.html?window=${label}#token=${bridge.token}`,
    output: () => output,
    async stop() {
      child.kill('SIGTERM');
      const { code } = await ended;
      await rm(root, { recursive: true, force: true });
      return code;
    },
  };
}
