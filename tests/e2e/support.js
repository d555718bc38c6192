// Shared pieces of the browser suites: Debian's chromium through playwright-core, our own
// programs started as children, and clean-up that runs whether or not a test passed.
import { execFile, spawn } from 'node:child_process';
import { existsSync, readdirSync, rmSync } from 'node:fs';
import { mkdir, mkdtemp, open, readFile, readdir, rename, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export function buildDir() {
  // Resolved now: the programs are started in folders of their own.
  return path.resolve(process.env.QV_BUILD_DIR || path.join(repoRoot, 'build'));
}

// A test-only program built to <build>/tools/<name>.
export function toolPath(name) {
  return path.join(buildDir(), 'tools', name);
}

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// What is still alive if the runner goes down without reaching the after hooks.
const liveGroups = new Set();
const liveDirs = new Set();
process.on('exit', () => {
  for (const pid of liveGroups) signalGroup(pid, 'SIGKILL');
  for (const dir of liveDirs) rmSync(dir, { recursive: true, force: true });
});

function once(fn) {
  let promise;
  return () => (promise ??= fn());
}

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
    return true;
  } catch {
    return false;
  }
}

// The last 64 KiB of a child's output with more appended.
const tail = (text, more) => (text + more).slice(-64 * 1024);

// Follows a child started as the leader of its own process group (killed with the group should
// the runner go down first). exited resolves with { code, signal } once it has ended (both null
// when it could not start); ended() is that value, null before; endedWithin(ms) resolves with it,
// or with null when ms pass first.
function trackGroup(child) {
  if (child.pid !== undefined) liveGroups.add(child.pid);
  let info = null;
  const exited = new Promise((resolve) => {
    child.on('error', () => resolve({ code: null, signal: null }));
    child.on('exit', (code, signal) => {
      liveGroups.delete(child.pid);
      resolve({ code, signal });
    });
  });
  exited.then((i) => (info = i));
  const endedWithin = (ms) => Promise.race([exited, new Promise((r) => setTimeout(r, ms, null).unref())]);
  return { exited, ended: () => info, endedWithin };
}

function isLoopback(url) {
  if (!/^(https?|wss?):$/.test(url.protocol)) return true;
  return ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
}

// A proxy that goes nowhere: every request or tunnel asked of it is recorded in blocked and
// refused. Chromium never sends loopback addresses to a proxy, so the local services are
// reached directly.
async function refusingProxy(blocked) {
  const server = net.createServer((socket) => {
    let head = '';
    socket.setEncoding('latin1');
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      if (head.includes('\r\n')) return;
      head += chunk;
      const end = head.indexOf('\r\n');
      if (end < 0 && head.length < 8192) return;
      const [method, target] = head.slice(0, end < 0 ? head.length : end).split(' ');
      blocked.push(method === 'CONNECT' ? `connect://${target}` : target);
      // No answer at all: the page sees a failed request, as with an aborted route.
      socket.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// A fresh headless chromium with its own temporary profile. With a test context t, it is
// closed and its profile removed when the test ends. Any request that would leave the machine
// is aborted and recorded in `blocked`: by a route, or with keepCache by a proxy that refuses
// everything, because Playwright turns the HTTP cache off while any route is set, and a page
// timed as a real window opens it needs its cache.
export async function launchBrowser(t, { keepCache = false, ...options } = {}) {
  const userDataDir = await mkdtemp(path.join(os.tmpdir(), 'qv-chromium-'));
  liveDirs.add(userDataDir);
  let context;
  let proxy;
  const close = once(async () => {
    try {
      if (context) await context.close();
    } finally {
      await proxy?.close();
      await rm(userDataDir, { recursive: true, force: true, maxRetries: 3 });
      liveDirs.delete(userDataDir);
    }
  });
  t?.after(close);
  const blocked = [];
  try {
    const args = [...CHROMIUM_ARGS];
    if (keepCache) {
      proxy = await refusingProxy(blocked);
      args.push(`--proxy-server=http://127.0.0.1:${proxy.port}`);
    }
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args,
      timeout: 60_000,
      ...options,
    });
    if (!keepCache) {
      await context.route(
        (url) => !isLoopback(url),
        (route) => {
          blocked.push(route.request().url());
          return route.abort('blockedbyclient');
        },
      );
    }
  } catch (err) {
    await close();
    throw err;
  }
  // The profile opens with one tab; tests that need more call context.newPage().
  const page = context.pages()[0] ?? (await context.newPage());
  return { context, page, blocked, close };
}

// Resolves once the page has said it is ready (the body's data-ready, set after the first load).
export function pageReady(page, timeoutMs) {
  return page.locator('body[data-ready="true"]').waitFor({ state: 'attached', timeout: timeoutMs });
}

// Records what went wrong on a page: script errors, failed requests, error responses and
// console errors. problems() lists them as text so an assertion shows each one.
export function watchPage(page) {
  const seen = [];
  page.on('pageerror', (err) => seen.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) =>
    seen.push(`request failed: ${req.url()}: ${req.failure()?.errorText}`),
  );
  page.on('response', (resp) => {
    if (resp.status() >= 400) seen.push(`HTTP ${resp.status()}: ${resp.url()}`);
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') seen.push(`console error: ${msg.text()}`);
  });
  return { problems: () => [...seen] };
}

const ADDRESS_LINE = /^((?:https?|wss?):\/\/127\.0\.0\.1:\d+\/\S*)$/;

// Starts one of our programs (its own process group) and waits, bounded, for the first line
// of standard output that is a loopback address. Rejects with the program's output when it
// exits, fails to start or stays silent. With a test context t it is stopped when the test ends.
export async function startProgram(t, command, args = [], options = {}) {
  const { env = {}, cwd, timeoutMs = 30_000, addressPattern = ADDRESS_LINE } = options;
  const child = spawn(command, args, {
    cwd,
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
    detached: true,
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr = tail(stderr, d)));
  child.stdin.on('error', () => {}); // the child may close its end first
  const { exited, ended, endedWithin } = trackGroup(child);

  const describe = () =>
    `${path.basename(command)}\n--- stdout\n${stdout}\n--- stderr\n${stderr}`;

  const stop = async ({ via = 'stdin', graceMs = 5_000 } = {}) => {
    if (ended() || child.pid === undefined) return { ...(ended() ?? {}), escalated: false };
    if (via === 'stdin') child.stdin.end();
    else signalGroup(child.pid, via);
    let info = await endedWithin(graceMs);
    if (info) return { ...info, escalated: false };
    signalGroup(child.pid, 'SIGTERM');
    info = await endedWithin(graceMs);
    if (!info) {
      signalGroup(child.pid, 'SIGKILL');
      info = await exited;
    }
    return { ...info, escalated: true };
  };
  const cleanup = once(() => stop());
  t?.after(cleanup);

  const url = await new Promise((resolve, reject) => {
    let pending = '';
    let found = false;
    const timer = setTimeout(() => {
      reject(new Error(`no address within ${timeoutMs} ms from ${describe()}`));
    }, timeoutMs);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${command}: ${err.message}`));
    });
    child.stdout.on('data', (d) => {
      stdout = tail(stdout, d);
      if (found) return;
      pending += d;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl).replace(/\r$/, '');
        pending = pending.slice(nl + 1);
        const m = addressPattern.exec(line);
        if (m) {
          found = true;
          clearTimeout(timer);
          resolve(m[1] ?? m[0]);
          return;
        }
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      if (!found) reject(new Error(`exited (code ${code}, signal ${signal}) before an address: ${describe()}`));
    });
  }).catch(async (err) => {
    await cleanup();
    throw err;
  });

  return {
    child,
    url,
    stop,
    exited,
    output: () => ({ stdout, stderr }),
  };
}

// A call of the studio's page in page: { resolved: value } or { rejected: the error's text }.
export function callIn(page, method, ...args) {
  return page.evaluate(
    ([method, args]) =>
      window.quorvix.call(method, ...args).then(
        (value) => ({ resolved: value }),
        (err) => ({ rejected: String(err && err.message) }),
      ),
    [method, args],
  );
}

// Waits, bounded, until fn() is truthy and returns that value.
export async function until(what, fn, { timeoutMs = 20_000, everyMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

export const STUDIO = path.join(buildDir(), 'quorvix-studio');

// The private folders of a studio under `root`.
function privateDirs(root) {
  return Object.fromEntries(['home', 'cache', 'config', 'tmp'].map((d) => [d, path.join(root, d)]));
}

// The environment of a studio in loopback mode with a private HOME, XDG folders and TMPDIR
// under `root` (made now), and the entries of env last.
export async function studioEnvironment(root, env = {}) {
  const dirs = privateDirs(root);
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true });
  const childEnv = { ...process.env };
  // No window, no foreign data folder, and no settings path but the one the studio shares.
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'LOCALAPPDATA', 'QUORVIX_STUDIO_SETTINGS', 'QUORVIX_HOME']) delete childEnv[name];
  return Object.assign(childEnv, {
    HOME: dirs.home,
    XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config,
    TMPDIR: dirs.tmp,
    QUORVIX_SHELL: 'loopback',
    // The developer service stays on loopback, on a free port.
    QUORVIX_DEVELOPER_ADDRESS: '127.0.0.1:0',
    ...env,
  });
}

// The real studio in loopback mode on the base folder `base`, with a private HOME, XDG
// folders and TMPDIR under `root` (the same ones again when it is started again on the same
// root). Resolves once it has written its page address; with a test context t it is killed
// when the test ends, if it still runs.
// program: another studio file (an exported one); findURLFile: where its page address is
// written when that is not known before it starts (resolves to a path or null).
// display: an X display to open the window on, in place of the loopback page; ready then says
// when it is up (resolves to a value, or null while it is not), and that value is `url`.
export async function startStudio(t, { root, base, env = {}, timeoutMs = 20_000, program = STUDIO, findURLFile, display, ready }) {
  const dirs = privateDirs(root);
  const childEnv = await studioEnvironment(root, { ...(base ? { QUORVIX_HOME: base } : {}), ...env });
  if (display) {
    delete childEnv.QUORVIX_SHELL;
    childEnv.DISPLAY = display;
  }
  let urlFile = base ? path.join(base, 'user_data', 'runtime', 'shell.url') : null;
  // A restart must not pick up the address of the run before.
  if (urlFile) await rm(urlFile, { force: true });

  const child = spawn(program, [], { cwd: root, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  const keep = (d) => (output = tail(output, d));
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.on('error', (err) => keep(`cannot start ${program}: ${err.message}\n`));
  const { exited, ended, endedWithin } = trackGroup(child);
  const kill = async () => {
    if (ended()) return;
    signalGroup(child.pid, 'SIGKILL');
    await exited;
  };
  // SIGTERM, and SIGKILL when it has not ended within graceMs.
  const stop = async (graceMs = 10_000) => {
    if (ended()) return ended();
    child.kill('SIGTERM');
    const info = await endedWithin(graceMs);
    if (info) return info;
    await kill();
    throw new Error(`the studio did not end within ${graceMs} ms of SIGTERM:\n${output}`);
  };
  t?.after(kill);

  const url = await until(
    'shell.url',
    async () => {
      if (ended()) throw new Error(`the studio ended (${JSON.stringify(ended())}) before serving:\n${output}`);
      try {
        if (ready) return (await ready()) || null;
        if (findURLFile) urlFile = await findURLFile();
        if (!urlFile) return null;
        return (await readFile(urlFile, 'utf8')).trim() || null;
      } catch {
        return null;
      }
    },
    { timeoutMs },
  ).catch(async (err) => {
    await kill();
    throw new Error(`${err.message}; the studio's output:\n${output}`);
  });
  return { child, exited, stop, url, urlFile, dirs, output: () => output };
}

// A private X server (Xvfb picks a free display); with a test context t it ends with the test.
// Resolves to { display, stop }.
export async function startXServer(t) {
  const server = await startProgram(undefined, 'Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
    addressPattern: /^(\d+)$/,
  });
  const stop = once(() => server.stop({ via: 'SIGTERM' }));
  t?.after(stop);
  return { display: `:${server.url}`, stop };
}

// The top-level windows of the display titled exactly `title`, as tests/tools/x11_inspect.py
// reports them (id, mapped, size); [] when it cannot look.
export function findWindows(display, title) {
  return new Promise((resolve) => {
    execFile('/usr/bin/python3', [path.join(repoRoot, 'tests', 'tools', 'x11_inspect.py'), display, 'find', title], { timeout: 30_000 }, (err, out) => {
      if (err) return resolve([]);
      try {
        const list = JSON.parse(out);
        resolve(Array.isArray(list) ? list : []);
      } catch {
        resolve([]);
      }
    });
  });
}

export const PYENV_ROOT = process.env.PYENV_ROOT || path.join(os.homedir(), '.pyenv');

// Whether a local CPython build of the version (as "3.11") is under PYENV_ROOT.
export function hasLocalBuild(version) {
  try {
    return readdirSync(path.join(PYENV_ROOT, 'versions')).some(
      (n) => n.startsWith(`${version}.`) && existsSync(path.join(PYENV_ROOT, 'versions', n, 'bin', 'python3')),
    );
  } catch {
    return false;
  }
}

// The children of process ppid whose command line mentions `what`: their pids.
export async function childrenOf(ppid, what) {
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const status = await readFile(`/proc/${name}/status`, 'utf8');
      if (Number(/^PPid:\s*(\d+)/m.exec(status)?.[1]) !== ppid) continue;
      if ((await readFile(`/proc/${name}/cmdline`, 'utf8')).includes(what)) found.push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// ---- the demo world: a base folder and the stand-ins a studio on it talks to

const STANDIN_ADDRESS = /^(http:\/\/127\.0\.0\.1:\d+)$/;

// A base folder as scripts/make-demo-base makes it (a runtime copied from a local build).
export async function makeDemoBase(base) {
  await new Promise((resolve, reject) => {
    execFile(path.join(repoRoot, 'scripts', 'make-demo-base'), [base], { timeout: 180_000 }, (err) => (err ? reject(err) : resolve()));
  });
}

// The store stand-in (testing/store) on a free loopback port; stop() ends it.
export function startStoreStandIn() {
  return startProgram(undefined, 'python3', [path.join(repoRoot, 'testing', 'store', 'store_server.py')], {
    addressPattern: STANDIN_ADDRESS,
  });
}

// The package-index stand-in (testing/index) serving the SDK wheel, and whatever args add.
export function startIndexStandIn(args = []) {
  return startProgram(undefined, 'python3', [path.join(repoRoot, 'testing', 'index', 'server.py'), '--sdk', ...args], {
    addressPattern: STANDIN_ADDRESS,
    timeoutMs: 60_000,
  });
}

// The language server, the debugger and the other wheels the index stand-in serves from this
// machine's packages, packed into dir; pins: the studio's variables that pin its tools at
// what is served.
export async function packToolWheels(dir) {
  await new Promise((resolve, reject) => {
    execFile('python3', [path.join(repoRoot, 'testing', 'index', 'build_tool_wheels.py'), dir], { timeout: 180_000 }, (err) =>
      err ? reject(err) : resolve(),
    );
  });
  const served = (project) => {
    const wheel = readdirSync(dir).find((n) => n.startsWith(`${project}-`) && n.endsWith('-py3-none-any.whl'));
    return wheel.slice(project.length + 1, -'-py3-none-any.whl'.length);
  };
  return {
    dir,
    pins: { QUORVIX_LANGUAGE_SERVER_VERSION: served('python_lsp_server'), QUORVIX_DEBUGGER_VERSION: served('debugpy') },
  };
}

// The names of the sections of an ELF64 little-endian file (bytes appended after them, as an
// export appends its payload, do not count).
export async function elfSectionNames(file) {
  const handle = await open(file, 'r');
  try {
    const read = async (at, length) => {
      const buf = Buffer.alloc(length);
      const { bytesRead } = await handle.read(buf, 0, length, at);
      return buf.subarray(0, bytesRead);
    };
    const head = await read(0, 64);
    const shoff = Number(head.readBigUInt64LE(0x28));
    const entry = head.readUInt16LE(0x3a);
    const count = head.readUInt16LE(0x3c);
    const table = await read(shoff, entry * count);
    const namesHeader = head.readUInt16LE(0x3e) * entry;
    const strings = await read(Number(table.readBigUInt64LE(namesHeader + 0x18)), Number(table.readBigUInt64LE(namesHeader + 0x20)));
    const names = [];
    for (let i = 0; i < count; i++) {
      const start = table.readUInt32LE(i * entry);
      names.push(strings.toString('latin1', start, strings.indexOf(0, start)));
    }
    return names;
  } finally {
    await handle.close();
  }
}

// Points the base folder's launcher configuration at an index; its other keys stay.
export async function useIndex(base, indexURL) {
  const configPath = path.join(base, 'python_env', 'config.json');
  const config = JSON.parse(await readFile(configPath, 'utf8'));
  config.index_url = indexURL;
  await writeFile(`${configPath}.tmp`, JSON.stringify(config, null, 2));
  await rename(`${configPath}.tmp`, configPath);
}
