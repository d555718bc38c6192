// The developer view of the real studio in loopback mode: an environment made through the
// page (a real one: the local CPython build and the SDK from the package-index stand-in), a
// project bound to it, and the deletion of an environment that a project uses and of one
// that none uses, through the page and through the loopback shell.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import {
  PYENV_ROOT,
  callIn,
  hasLocalBuild,
  launchBrowser,
  makeDemoBase,
  pageReady,
  repoRoot,
  startIndexStandIn,
  startStudio,
  useIndex,
  watchPage,
} from './support.js';

const BOUND_MS = 20_000;
// An environment copies a whole CPython build and installs the SDK into it.
const CREATE_MS = 300_000;
// What scripts/make-demo-base copies; the environment takes the same version, so one local
// build serves both.
const PYTHON = '3.11';

const NO_PYTHON = hasLocalBuild(PYTHON) ? false : `no CPython ${PYTHON} build under ${PYENV_ROOT}/versions`;

const shared = {};

before(async () => {
  if (NO_PYTHON) return;
  shared.root = await mkdtemp(path.join(os.tmpdir(), 'qv-developer-view-'));
  shared.base = path.join(shared.root, 'base');
  shared.data = path.join(shared.base, 'user_data');
  await makeDemoBase(shared.base);
  // A new environment gets the isolated language server and debugger: the index serves them,
  // packed from this machine's packages, and the studio pins them at what it serves.
  const tools = path.join(shared.root, 'tool_wheels');
  await promisify(execFile)('python3', [path.join(repoRoot, 'testing', 'index', 'build_tool_wheels.py'), tools], { timeout: 180_000 });
  const servedVersion = (project) => {
    const wheel = readdirSync(tools).find((n) => n.startsWith(`${project}-`) && n.endsWith('-py3-none-any.whl'));
    return wheel.slice(project.length + 1, -'-py3-none-any.whl'.length);
  };
  shared.toolPins = {
    QUORVIX_LANGUAGE_SERVER_VERSION: servedVersion('python_lsp_server'),
    QUORVIX_DEBUGGER_VERSION: servedVersion('debugpy'),
  };
  shared.index = await startIndexStandIn(['--wheels', tools]);
  await useIndex(shared.base, `${shared.index.url}/simple`);
  shared.browser = await launchBrowser(undefined, { viewport: { width: 1180, height: 900 } });
});

after(async () => {
  await shared.browser?.close();
  await shared.index?.stop();
  if (shared.root) await rm(shared.root, { recursive: true, force: true, maxRetries: 3 });
});

// A project made by the studio's own developer service: the workspace API's creation, from the
// template, on the chosen environment (the bearer token is the one the access URL carries).
async function createProjectThroughService(page, name, environmentId) {
  const { localUrl } = (await callIn(page, 'GetDeveloperInfo')).resolved;
  const url = new URL(localUrl);
  const token = new URLSearchParams(url.hash.slice(1)).get('token');
  const reply = await fetch(`${url.origin}/api/projects`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, pythonVersion: PYTHON, environmentId }),
    signal: AbortSignal.timeout(CREATE_MS),
  });
  const body = await reply.json();
  assert.equal(reply.status, 200, JSON.stringify(body));
  assert.equal(body.name, name);
  assert.equal(body.environment.id, environmentId);
  return path.join(shared.data, 'projects', name);
}

test('the developer view lists a project on an environment made through the page; only a free environment can be deleted', { skip: NO_PYTHON }, async (t) => {
  const studio = await startStudio(t, {
    root: shared.root,
    base: shared.base,
    env: { PYENV_ROOT, ...shared.toolPins },
    timeoutMs: BOUND_MS,
  });
  const page = await shared.browser.context.newPage();
  t.after(() => page.close());
  const problems = watchPage(page);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.goto(studio.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);

  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.tab[data-tab="projects"]').click();
  await page.getByText('尚未创建独立 Python 环境。').waitFor({ timeout: BOUND_MS });
  await page.getByText('还没有本机工程。请在“开发自动化小程序”中创建工程。').waitFor({ timeout: BOUND_MS });

  // A real environment, made as a user makes one; its progress shows while it is made.
  await page.getByRole('combobox', { name: 'Python 版本' }).selectOption(PYTHON);
  await page.getByRole('button', { name: '创建环境' }).click();
  await page.locator('#env-progress').waitFor({ timeout: BOUND_MS });
  await page.locator('#env-progress').waitFor({ state: 'detached', timeout: CREATE_MS });
  assert.equal(await page.locator('#developer-notice').textContent(), `Python ${PYTHON} 环境已创建`);
  const envs = (await callIn(page, 'GetPythonEnvironments')).resolved;
  assert.equal(envs.length, 1, JSON.stringify(envs));
  const env = envs[0];
  assert.equal(env.pythonVersion, PYTHON);
  assert.ok(existsSync(env.pythonPath), env.pythonPath);
  const envRow = page.locator(`[data-env="${env.id}"]`);
  await envRow.waitFor({ timeout: BOUND_MS });

  const name = '演示工程';
  const folder = await createProjectThroughService(page, name, env.id);
  assert.ok(existsSync(path.join(folder, '__init__.py')));
  const listed = await callIn(page, 'GetLocalProjects');
  assert.equal(listed.resolved?.length, 1, JSON.stringify(listed));
  assert.equal(listed.resolved[0].name, name);
  assert.deepEqual(listed.resolved[0].environment, env);
  // The build file's Python section names the bound environment.
  assert.deepEqual(JSON.parse(await readFile(path.join(folder, 'build.qv'), 'utf8')).python, {
    version: PYTHON,
    requires: `>=${PYTHON},<3.12`,
  });

  assert.deepEqual(await callIn(page, 'GetLocalProjectStatus'), { resolved: { running: false, project: '', log: [] } });

  // The view lists it with its environment once it reloads.
  await page.getByRole('button', { name: '刷新' }).click();
  const row = page.locator(`[data-project="${name}"]`);
  await row.waitFor({ timeout: BOUND_MS });
  assert.match(await row.locator('.list-meta').textContent(), new RegExp(`^Python ${PYTHON} · Python ${PYTHON} · `));

  // Bound: refused through the shell and through the page, and the environment stays.
  const refusal = `Python 环境已被工程 ${name} 使用`;
  assert.deepEqual(await callIn(page, 'DeletePythonEnvironment', env.id), { rejected: refusal });
  await envRow.getByRole('button', { name: '删除环境' }).click();
  await page.locator('#developer-notice', { hasText: refusal }).waitFor({ timeout: BOUND_MS });
  assert.deepEqual(dialogs, [`删除 Python ${PYTHON} 环境？`]);
  assert.ok(existsSync(env.pythonPath));
  assert.equal(await envRow.count(), 1);

  // Once no project uses it, it goes: from the list and from the disk.
  await rm(folder, { recursive: true });
  assert.deepEqual(await callIn(page, 'GetLocalProjects'), { resolved: [] });
  await envRow.getByRole('button', { name: '删除环境' }).click();
  await envRow.waitFor({ state: 'detached', timeout: BOUND_MS });
  await page.getByText('尚未创建独立 Python 环境。').waitFor({ timeout: BOUND_MS });
  assert.equal(existsSync(env.pythonPath), false);
  assert.deepEqual(await callIn(page, 'GetPythonEnvironments'), { resolved: [] });
  // An id that names nothing is refused, not taken as done.
  const unknown = await callIn(page, 'DeletePythonEnvironment', env.id);
  assert.ok(unknown.rejected, JSON.stringify(unknown));

  // The workspace frame loads the service's landing page; nothing may have failed.
  assert.deepEqual(problems.problems(), []);
  const frame = page.frameLocator('.workspace-frame');
  // The frame is in the hidden workspace tab: its page is there, not shown.
  await frame.locator('#greeting').filter({ hasText: /./ }).waitFor({ state: 'attached', timeout: BOUND_MS });

  assert.equal((await studio.stop()).code, 0);
});
