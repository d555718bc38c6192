// The store road through the real studio in loopback mode: a demo base folder made by
// scripts/make-demo-base, the store and package-index stand-ins on loopback, the real bridge
// child and real app deployments, driven through the page as a user drives it.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, readdir, readlink, rm, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  childrenOf,
  launchBrowser,
  makeDemoBase,
  pageReady,
  startIndexStandIn,
  startStoreStandIn,
  startStudio,
  until,
  useIndex,
  watchPage,
} from './support.js';

const BOUND_MS = 20_000;
// A first deployment copies a whole CPython build into the studio's managed interpreters.
const DEPLOY_MS = 240_000;
const APP_ID = '1001';
// The demo wheel asks only for ">=3.10", which names no single version, so the deployer
// takes its default.
const APP_PYTHON = '3.13';
// What scripts/make-demo-base copies into the base folder.
const BASE_PYTHON = '3.11';

// The local CPython builds the demo base and the uv substitute copy from.
const PYENV_ROOT = process.env.PYENV_ROOT || path.join(os.homedir(), '.pyenv');
function localBuild(version) {
  const versions = path.join(PYENV_ROOT, 'versions');
  let names = [];
  try {
    names = readdirSync(versions);
  } catch {
    return null;
  }
  const found = names.filter((n) => n.startsWith(`${version}.`) && existsSync(path.join(versions, n, 'bin', 'python3')));
  return found.length ? path.join(versions, found.sort().at(-1)) : null;
}
const NO_BASE = localBuild(BASE_PYTHON)
  ? false
  : `no CPython ${BASE_PYTHON} build under ${PYENV_ROOT}/versions for scripts/make-demo-base`;
const NO_DEPLOY =
  NO_BASE ||
  (localBuild(APP_PYTHON)
    ? false
    : `no CPython ${APP_PYTHON} build under ${PYENV_ROOT}/versions for the studio's managed interpreter`);

// One base folder, one store, one index and one browser for the whole file.
const shared = {};
const appPids = new Set();

before(async () => {
  if (NO_BASE) return;
  shared.root = await mkdtemp(path.join(os.tmpdir(), 'qv-store-road-'));
  shared.base = path.join(shared.root, 'base');
  shared.data = path.join(shared.base, 'user_data');
  await makeDemoBase(shared.base);

  shared.store = await startStoreStandIn();
  shared.index = await startIndexStandIn();
  shared.indexURL = `${shared.index.url}/simple`;

  // The launcher configuration names the index stand-in; the other keys stay as made.
  await useIndex(shared.base, shared.indexURL);

  shared.browser = await launchBrowser(undefined, { viewport: { width: 1180, height: 760 } });
});

after(async () => {
  // An app a failed test left running: the studio leaves apps running when it ends.
  for (const pid of appPids) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await shared.browser?.close();
  await shared.store?.stop();
  await shared.index?.stop();
  if (shared.root) await rm(shared.root, { recursive: true, force: true, maxRetries: 3 });
});

function studioOn(t) {
  return startStudio(t, {
    root: shared.root,
    base: shared.base,
    env: { QUORVIX_STORE_URL: shared.store.url, PYENV_ROOT },
    timeoutMs: BOUND_MS,
  });
}

// Before the page's scripts: the progress panel as the user sees it, each change recorded.
function recordPanel() {
  window.__panel = [];
  new MutationObserver(() => {
    const panel = document.getElementById('progress-panel');
    if (!panel) return;
    const shown = {
      title: panel.querySelector('.progress-title')?.textContent ?? '',
      percent: panel.querySelector('.progress-percent')?.textContent ?? '',
    };
    const last = window.__panel.at(-1);
    if (!last || last.title !== shown.title || last.percent !== shown.percent) window.__panel.push(shown);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

// A tab of the shared browser on the studio's address: the events that reach it are recorded
// from its WebSocket, its problems are watched, and confirmations are answered yes.
async function openPage(t, studio) {
  const page = await shared.browser.context.newPage();
  t.after(() => page.close());
  const problems = watchPage(page);
  const events = [];
  const calls = [];
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      try {
        const msg = JSON.parse(payload);
        if (msg.type === 'event') events.push({ name: msg.name, arg: msg.args?.[0] });
      } catch {
        // not one of the shell's messages
      }
    });
    ws.on('framesent', ({ payload }) => {
      try {
        const msg = JSON.parse(payload);
        if (msg.type === 'call') calls.push(msg.method);
      } catch {
        // not one of the page's messages
      }
    });
  });
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.addInitScript(recordPanel);
  await page.goto(studio.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  return { page, events, calls, dialogs, problems };
}

async function searchByTyping(page, id, typed = id) {
  const input = page.getByRole('textbox', { name: '输入应用 ID 搜索' });
  await input.fill('');
  await input.pressSequentially(typed);
  // What the box shows is what is searched.
  assert.equal(await input.inputValue(), id);
  await page.getByRole('button', { name: '搜索' }).click();
  const app = page.locator(`.app-page[data-app-id="${id}"]`);
  await app.waitFor({ timeout: BOUND_MS });
  return app;
}

async function toast(page, text, timeout = BOUND_MS) {
  await page.locator('#toast .toast-message', { hasText: text }).waitFor({ timeout });
}

function alive(pid) {
  return existsSync(`/proc/${pid}`);
}

async function environOf(pid) {
  const raw = await readFile(`/proc/${pid}/environ`, 'utf8');
  return Object.fromEntries(raw.split('\0').filter(Boolean).map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
}

test('a typed search opens the app page from the store, and a restart lists it under 之前搜索', { skip: NO_BASE }, async (t) => {
  const studio = await studioOn(t);
  const { page, problems } = await openPage(t, studio);
  await page.getByText('搜索过的应用会显示在这里').waitFor({ timeout: BOUND_MS });

  // Letters typed among the digits stay off the screen and out of the search.
  const app = await searchByTyping(page, APP_ID, '10a01');
  assert.equal(await app.locator('.app-name').textContent(), '演示应用');
  assert.equal(await app.locator('.app-meta').textContent(), '#1001 · Quorvix · 格式 v1');
  assert.equal(
    (await app.locator('.app-description').textContent()).trim(),
    'QuorvixStudio 演示应用：启动后输出一行并持续运行，直到被停止。',
  );
  assert.equal(await app.locator('#app-pill').textContent(), '未部署');
  assert.equal(await app.locator('.app-footer-text').textContent(), '尚未部署');
  await app.getByRole('button', { name: '部署并运行' }).waitFor({ timeout: BOUND_MS });
  // The logo comes from the store stand-in.
  const logo = app.locator('img.app-logo');
  assert.equal(await logo.getAttribute('src'), `${shared.store.url}/logo/1001.png`);
  await until('the logo', () => logo.evaluate((img) => img.complete && img.naturalWidth > 0));

  const state = JSON.parse(await readFile(path.join(shared.data, 'store_state.json'), 'utf8'));
  assert.deepEqual(state.searchCache.map((r) => [r.id, r.name]), [[1001, '演示应用']]);
  assert.deepEqual(problems.problems(), []);
  assert.deepEqual(await studio.stop(), { code: 0, signal: null });

  // The same base again: the earlier search is offered and opens the app once more.
  const again = await studioOn(t);
  const second = await openPage(t, again);
  const item = second.page.locator(`.cache-item[data-id="${APP_ID}"]`);
  await item.waitFor({ timeout: BOUND_MS });
  assert.equal(await item.locator('.cache-name').textContent(), '演示应用');
  assert.equal(await item.locator('.cache-meta').textContent(), 'ID 1001 · Quorvix');
  assert.notEqual((await item.locator('.cache-date').textContent()).trim(), '');
  assert.equal(await second.page.locator('.cache-item').count(), 1);
  await item.click();
  await second.page.locator(`.app-page[data-app-id="${APP_ID}"] .app-name`, { hasText: '演示应用' }).waitFor({ timeout: BOUND_MS });
  assert.deepEqual(second.problems.problems(), []);
});

// The stages of one deployment in their order; "python" reports 8 first when uv is unpacked.
const STAGES = ['analyze', 'prepare', 'python', 'prepare', 'install', 'metadata', 'validate', 'switch', 'complete'];

test('start deploys the app with rising progress and runs it; stop ends it; clear removes its runtime', { skip: NO_DEPLOY }, async (t) => {
  const studio = await studioOn(t);
  const { page, events, calls, dialogs, problems } = await openPage(t, studio);
  const app = await searchByTyping(page, APP_ID);
  const pill = app.locator('#app-pill');
  const footer = app.locator('.app-footer-text');

  // A double click, as users give one: the second click lands on "停止部署" and must not cancel.
  await app.getByRole('button', { name: '部署并运行' }).dblclick();
  await toast(page, '应用已启动。', DEPLOY_MS);
  assert.equal(calls.filter((m) => m === 'StartApp').length, 1, calls.join());
  assert.deepEqual(calls.filter((m) => m === 'CancelAppDeployment'), []);

  // What the page heard: the stages in order, the percentages rising.
  const deploy = events.filter((e) => e.name === 'deploy:progress').map((e) => e.arg);
  assert.ok(deploy.every((e) => e.id === APP_ID), JSON.stringify(deploy));
  const stages = deploy.map((e) => e.stage).filter((s, i, all) => i === 0 || s !== all[i - 1]);
  assert.deepEqual(stages, STAGES, JSON.stringify(deploy));
  const percents = deploy.filter((e) => !(e.stage === 'python' && e.percent === 8)).map((e) => e.percent);
  assert.ok(percents.every((p, i) => i === 0 || p >= percents[i - 1]), `percentages fell: ${percents}`);
  assert.equal(percents.at(-1), 100);
  assert.ok(deploy.some((e) => e.stage === 'install' && e.percent > 28), JSON.stringify(deploy));
  assert.ok(deploy.some((e) => e.message === `正在准备 Python ${APP_PYTHON} 运行时`), JSON.stringify(deploy));
  const download = events.filter((e) => e.name === 'download:progress').map((e) => e.arg);
  assert.ok(download.length > 0 && download.at(-1).percent === 100, JSON.stringify(download));

  // What the page showed: the preparing panel, then the deployment, its percentage never falling.
  const panel = await page.evaluate(() => window.__panel);
  assert.deepEqual(panel[0], { title: '准备应用', percent: '处理中' });
  const titles = panel.map((p) => p.title).filter((x, i, all) => i === 0 || x !== all[i - 1]);
  assert.deepEqual(titles, ['准备应用', '下载应用', '部署应用环境']);
  const shown = panel.filter((p) => p.title === '部署应用环境').map((p) => parseInt(p.percent, 10));
  assert.ok(shown.length >= 5 && shown.every((p, i) => i === 0 || p >= shown[i - 1]), JSON.stringify(panel));
  assert.equal(await page.locator('#progress-panel').count(), 0);

  // Running: the page says so, the process exists, its log and working folder are there.
  assert.equal(await pill.textContent(), '运行中');
  const [, pidText] = /^已部署 · \S+ · PID (\d+)$/.exec(await footer.textContent()) ?? [];
  assert.ok(pidText, await footer.textContent());
  const pid = Number(pidText);
  appPids.add(pid);
  assert.ok(alive(pid));
  const appDir = path.join(shared.data, 'apps', APP_ID);
  const workDir = path.join(shared.data, 'app_data', APP_ID);
  assert.deepEqual((await readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0').slice(1, 4), ['-u', '-m', 'quorvix_demo_1001.main']);
  assert.equal(await readlink(`/proc/${pid}/cwd`), workDir);
  await until('the app\'s first line', async () =>
    (await readFile(path.join(appDir, 'last_run.log'), 'utf8')).includes(`quorvix demo app 1001 running (pid ${pid})`),
  );
  assert.equal(JSON.parse(await readFile(path.join(appDir, 'runtime.json'), 'utf8')).pythonVersion, APP_PYTHON);

  // Stop: not running, and the process is gone. The monitor's report of the forced end is a
  // status, never an abnormal exit: the page would show an error after a normal stop.
  const beforeStop = events.length;
  await app.getByRole('button', { name: '停止' }).click();
  await toast(page, '应用已停止。');
  await app.getByRole('button', { name: '运行', exact: true }).waitFor({ timeout: BOUND_MS });
  assert.equal(await pill.textContent(), '已部署');
  assert.doesNotMatch(await footer.textContent(), /PID/);
  await until('the app process to end', () => !alive(pid));
  appPids.delete(pid);
  // The stop's own status, then the monitor's.
  await until('the monitor\'s report', () =>
    events.slice(beforeStop).filter((e) => e.name === 'app:status' && e.arg?.running === false).length >= 2,
  );
  assert.deepEqual(events.filter((e) => e.name === 'app:exit'), []);
  // No error took the stop's place (the stop's own toast may have timed out by now).
  assert.equal(await page.locator('#toast.toast-error').count(), 0);

  // Clear: asked first, then the runtime folder is gone; the working folder stays.
  await app.getByRole('button', { name: '删除 Python 环境' }).click();
  await toast(page, '应用环境已清除。');
  assert.deepEqual(dialogs, ['删除“演示应用”已安装的 Python 环境和全部依赖？再次运行时将重新安装。']);
  assert.equal(await pill.textContent(), '未部署');
  assert.equal(existsSync(appDir), false);
  assert.equal((await stat(workDir)).isDirectory(), true);
  assert.deepEqual(problems.problems(), []);
});

test('developer options: pip sources are saved for child processes; capture exclusion fails without a window', { skip: NO_BASE }, async (t) => {
  const studio = await studioOn(t);
  const { page } = await openPage(t, studio);
  const settingsPath = path.join(shared.data, 'studio_settings.json');
  const initial = JSON.parse(await readFile(settingsPath, 'utf8'));

  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.tab[data-tab="options"]').click();
  await page.locator('.menu-item[data-section="pip"]').click();
  const pip = page.locator('[data-section-body="pip"]');
  const rows = pip.locator('.pip-row');
  const values = (field) => rows.locator(field).evaluateAll((els) => els.map((e) => e.value));
  // The defaults come from the launcher configuration's index.
  await until('the stored sources', async () => (await values('.pip-url')).join() === shared.indexURL);
  assert.deepEqual(await values('.pip-name'), ['127.0.0.1']);

  await rows.nth(0).locator('.pip-name').fill('本机索引');
  await pip.getByRole('button', { name: '添加源' }).click();
  await rows.nth(1).locator('.pip-url').fill('  http://127.0.0.1:9/simple//  ');
  await pip.getByRole('button', { name: '保存 pip 源' }).click();
  await pip.locator('#pip-success', { hasText: 'pip 源已保存，下次安装依赖时按此顺序使用' }).waitFor({ timeout: BOUND_MS });
  const saved = [
    { name: '本机索引', url: shared.indexURL },
    { name: '127.0.0.1', url: 'http://127.0.0.1:9/simple' },
  ];
  assert.deepEqual(await values('.pip-name'), saved.map((s) => s.name));
  assert.deepEqual(await values('.pip-url'), saved.map((s) => s.url));
  assert.equal((await stat(settingsPath)).mode & 0o777, 0o600);
  assert.deepEqual(JSON.parse(await readFile(settingsPath, 'utf8')), { ...initial, pipSources: saved });

  // The bridge child (started by the page's silent update check or by the first search)
  // names the file, which holds the change.
  await page.locator('.nav-button[data-section="store"]').click();
  await searchByTyping(page, APP_ID);
  const [bridge] = await until('the bridge child', () => childrenOf(studio.child.pid, 'store_service.py').then((l) => (l.length ? l : null)));
  const named = (await environOf(bridge)).QUORVIX_STUDIO_SETTINGS;
  assert.equal(named, settingsPath);
  assert.deepEqual(JSON.parse(await readFile(named, 'utf8')).pipSources, saved);

  // No window to exclude from capture: the switch fails visibly and the file stays as it was.
  const bytes = await readFile(settingsPath);
  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.menu-item[data-section="capture"]').click();
  const capture = page.locator('[data-section-body="capture"]');
  const toggle = capture.locator('#capture-switch');
  const checked = await toggle.getAttribute('aria-checked');
  const line = await capture.locator('#capture-state').textContent();
  assert.equal(line, '当前系统不支持截图屏蔽');
  // The default this system has, not the one of a system that can hide windows.
  assert.match(await capture.locator('#capture-explanation').textContent(), /^\s*默认关闭：当前系统不支持/);
  await toggle.click();
  const error = capture.locator('#capture-error');
  await error.waitFor({ timeout: BOUND_MS });
  assert.ok((await error.textContent()).startsWith('设置截图屏蔽失败: '), await error.textContent());
  assert.equal(await toggle.getAttribute('aria-checked'), checked);
  assert.equal(await capture.locator('#capture-state').textContent(), line);
  assert.deepEqual(await readFile(settingsPath), bytes);
});

test('openers that fail are reported with the action they belong to', { skip: NO_BASE }, async (t) => {
  // xdg-open as a desktop without any way to open things answers: exit 3 and a line why.
  const bin = path.join(shared.root, 'failing-opener');
  await rm(bin, { recursive: true, force: true });
  await mkdir(bin, { recursive: true });
  await writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\necho "xdg-open: no method available for opening \'$1\'" >&2\nexit 3\n', { mode: 0o755 });
  const studio = await startStudio(t, {
    root: shared.root,
    base: shared.base,
    env: { QUORVIX_STORE_URL: shared.store.url, PYENV_ROOT, PATH: `${bin}:${process.env.PATH}` },
    timeoutMs: BOUND_MS,
  });
  const { page } = await openPage(t, studio);
  const app = await searchByTyping(page, APP_ID);

  await app.getByRole('button', { name: '打开应用目录' }).click();
  await page.locator('#toast.toast-error', { hasText: '打开应用目录失败: xdg-open 未能打开（exit status 3）: xdg-open: no method available for opening' })
    .waitFor({ timeout: BOUND_MS });
  await page.getByRole('button', { name: '官网' }).click();
  await page.locator('#toast.toast-error', { hasText: '打开官网失败: xdg-open 未能打开（exit status 3）: xdg-open: no method available for opening' })
    .waitFor({ timeout: BOUND_MS });
});
