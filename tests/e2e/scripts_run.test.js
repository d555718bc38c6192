// scripts/run as a user starts it from a terminal, on a demo folder of its own, stopped with
// Ctrl-C: the terminal sends SIGINT to its whole foreground process group.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { buildDir, repoRoot, studioEnvironment, until } from './support.js';

const START_MS = 240_000;
// Prints the Requires-Dist lines of the SDK wheel an index serves.
const SDK_REQUIRES = `
import io, re, sys, urllib.parse, urllib.request, zipfile
index = sys.argv[1].rstrip("/")
page = urllib.request.urlopen(index + "/quorvix/").read().decode()
href = re.search(r'href="([^"#]+)', page).group(1)
data = urllib.request.urlopen(urllib.parse.urljoin(index + "/quorvix/", href)).read()
with zipfile.ZipFile(io.BytesIO(data)) as z:
    meta = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
    for line in z.read(meta).decode().splitlines():
        if line.startswith("Requires-Dist: "):
            print(line[len("Requires-Dist: "):])
`;
const STOP_MS = 60_000;

test('one Ctrl-C of scripts/run gives the studio its ordinary shutdown', async (t) => {
  const root = await mkdtemp(path.join(os.tmpdir(), 'qv-run-'));
  t.after(() => rm(root, { recursive: true, force: true }));
  const env = await studioEnvironment(root, {
    QUORVIX_DEMO_DIR: path.join(root, 'demo'),
    // The script names its build folder below the checkout.
    BUILD_DIR: path.relative(repoRoot, buildDir()),
  });
  const urlFile = path.join(root, 'demo', 'user_data', 'runtime', 'shell.url');

  // The leader of a group of its own, as a shell puts a command in the foreground.
  const run = spawn(path.join(repoRoot, 'scripts', 'run'), [], { cwd: repoRoot, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  run.stdout.on('data', (d) => (output += d));
  run.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  let ended = null;
  exited.then((info) => (ended = info));
  t.after(async () => {
    if (ended) return;
    // Whatever still runs: the script passes the signal on, then the group goes.
    run.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000).unref())]);
    try {
      process.kill(-run.pid, 'SIGKILL');
    } catch {}
  });

  await until(
    'the page address',
    () => {
      if (ended) throw new Error(`scripts/run ended (${JSON.stringify(ended)}) before serving:\n${output}`);
      return output.includes('run: open this address') && existsSync(urlFile) ? true : null;
    },
    { timeoutMs: START_MS },
  );

  // The demo's runtime lists windows and takes screenshots as it comes, and environments made
  // from this run's index get the SDK's desktop packages with it: Pillow where the index has it.
  const demoPython = path.join(root, 'demo', 'python_env', 'bin', 'python3');
  execFileSync(demoPython, ['-I', '-c', 'import Xlib, PIL, quorvix']);
  const config = JSON.parse(await readFile(path.join(root, 'demo', 'python_env', 'config.json'), 'utf8'));
  const requires = execFileSync('/usr/bin/python3', ['-I', '-c', SDK_REQUIRES, config.index_url], { encoding: 'utf8' });
  assert.deepEqual(requires.trim().split('\n'), [
    'python-xlib; sys_platform == "linux"',
    'Pillow; sys_platform == "linux" and (python_version == "3.11")',
  ]);

  process.kill(-run.pid, 'SIGINT');
  const info = await Promise.race([exited, new Promise((r) => setTimeout(r, STOP_MS, null).unref())]);
  assert.ok(info, `scripts/run did not end within ${STOP_MS} ms of Ctrl-C:\n${output}`);
  assert.deepEqual(info, { code: 0, signal: null }, output);
  assert.equal(existsSync(urlFile), false, 'the page address, with its secret, was left behind');
});
