// One real studio in loopback mode for the workspace pages' suites: the demo base folder,
// the package-index stand-in (with the SDK, the language server and the debugger), and the
// developer service's address as its developer tab shows it.
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import {
  PYENV_ROOT,
  callIn,
  hasLocalBuild,
  launchBrowser,
  makeDemoBase,
  packToolWheels,
  pageReady,
  repoRoot,
  startIndexStandIn,
  startStudio,
  until,
  useIndex,
} from './support.js';

export const BOUND_MS = 20_000;
// A new environment copies a whole CPython build and installs the SDK into it.
export const CREATE_MS = 300_000;
export const PYTHON = '3.11';
export { PYENV_ROOT };
export const NO_PYTHON = hasLocalBuild(PYTHON) ? false : `no CPython ${PYTHON} build under ${PYENV_ROOT}/versions`;

// Everything a suite needs, made once; close() removes it all. With keepCache the browser
// keeps its HTTP cache (see launchBrowser).
export async function workspaceFixture({ tools = false, studioEnv = {}, keepCache = false } = {}) {
  const f = {};
  f.root = await mkdtemp(path.join(os.tmpdir(), 'qv-pages-'));
  f.base = path.join(f.root, 'base');
  f.data = path.join(f.base, 'user_data');
  f.projects = path.join(f.data, 'projects');
  const close = async () => {
    await f.browser?.close();
    await f.studio?.stop().catch(() => {});
    await f.index?.stop();
    await rm(f.root, { recursive: true, force: true, maxRetries: 3 });
  };
  try {
    await makeDemoBase(f.base);
    // Wheels a test adds while the index runs: it reads its folders on every request.
    f.wheels = path.join(f.root, 'wheels');
    await mkdir(f.wheels, { recursive: true });
    const args = ['--wheels', f.wheels];
    let pins = {};
    if (tools) {
      const packed = await packToolWheels(path.join(f.root, 'tool_wheels'));
      pins = packed.pins;
      args.push('--wheels', packed.dir);
    }
    f.index = await startIndexStandIn(args);
    await useIndex(f.base, `${f.index.url}/simple`);
    // What the studio would open on the desktop is recorded, one argument a line.
    f.openerRecord = path.join(f.root, 'opened.txt');
    const opener = path.join(f.root, 'record-opener');
    await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${f.openerRecord}'\n`, { mode: 0o755 });
    f.studio = await startStudio(undefined, {
      root: f.root,
      base: f.base,
      env: { PYENV_ROOT, QUORVIX_OPENER: opener, ...pins, ...studioEnv },
      timeoutMs: BOUND_MS,
    });
    f.browser = await launchBrowser(undefined, { keepCache, viewport: { width: 1280, height: 860 } });
    f.shell = await f.browser.context.newPage();
    await f.shell.goto(f.studio.url, { waitUntil: 'load' });
    await pageReady(f.shell, BOUND_MS);
    const info = await until('the developer address', async () => {
      const r = await callIn(f.shell, 'GetDeveloperInfo');
      return r.resolved && r.resolved.localUrl ? r.resolved : null;
    });
    f.localUrl = info.localUrl;
    f.origin = new URL(info.localUrl).origin;
    f.token = info.localUrl.split('#token=')[1];
  } catch (err) {
    await close();
    throw err;
  }
  f.close = close;
  f.opened = async () => {
    try {
      return (await readFile(f.openerRecord, 'utf8')).split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  // An envelope call with the bearer token, as the pages make it.
  f.android = async (route, params = {}) => {
    const reply = await fetch(`${f.origin}/api/${route}?${new URLSearchParams(params)}`, {
      headers: { Authorization: `Bearer ${f.token}` },
    });
    return reply.json();
  };
  return f;
}

// A new tab of the fixture's browser that is closed when the test ends.
export async function openTab(t, f, url) {
  const page = await f.browser.context.newPage();
  t.after(() => page.close());
  // An action that cannot happen fails within the bound instead of waiting for ever.
  page.setDefaultTimeout(BOUND_MS);
  if (url) await page.goto(url, { waitUntil: 'load' });
  return page;
}

// A project made by the studio's own service through the workspace API, on a new or an
// existing environment; its folder.
export async function createProject(f, name, { environmentId, pythonVersion = PYTHON } = {}) {
  const reply = await fetch(`${f.origin}/api/projects`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${f.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(environmentId ? { name, environmentId } : { name, pythonVersion }),
    signal: AbortSignal.timeout(CREATE_MS),
  });
  const body = await reply.json();
  if (reply.status !== 200) throw new Error(`creating ${name}: ${JSON.stringify(body)}`);
  return { folder: path.join(f.projects, name), environmentId: body.environment?.id };
}

// A pure-Python wheel of one module, written into the index's folder.
export async function addWheel(f, project, version, module, source) {
  const { stdout } = await promisify(execFile)('python3', [path.join(repoRoot, 'tests', 'e2e', 'make_wheel.py'), f.wheels, project, version, module, source]);
  return stdout.trim();
}

// The editor page of a project in a new tab, once it says it is ready; before(page) runs
// before the page loads (listeners that must see its first requests).
export async function openEditor(t, f, name, { before } = {}) {
  const page = await openTab(t, f);
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  await before?.(page);
  await page.goto(`${f.origin}/website/src/editor.html?module=${encodeURIComponent(name)}#token=${f.token}`, { waitUntil: 'load' });
  await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached', timeout: BOUND_MS });
  return page;
}

// The studio's children that run an SDK desktop tool, and those that ended without being
// waited for (a zombie's command line is empty, so it counts by its state): their pids.
export async function sdkToolProcesses(f) {
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const status = await readFile(`/proc/${name}/status`, 'utf8');
      if (Number(/^PPid:\s*(\d+)/m.exec(status)?.[1]) !== f.studio.child.pid) continue;
      const zombie = /^State:\s*Z/m.test(status);
      if (zombie || (await readFile(`/proc/${name}/cmdline`, 'utf8')).includes('quorvix.windows.tools')) found.push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}
