// A project exported as one program file by the real studio, then that file run from the
// export folder as a user on another machine runs it: fresh home, data and working folders.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { appendFile, mkdir, mkdtemp, open, readFile, readdir, readlink, realpath, rm, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  PYENV_ROOT,
  STUDIO,
  callIn,
  childrenOf,
  elfSectionNames,
  findWindows,
  hasLocalBuild,
  launchBrowser,
  makeDemoBase,
  packToolWheels,
  pageReady,
  startIndexStandIn,
  startStoreStandIn,
  startStudio,
  startXServer,
  until,
  useIndex,
  watchPage,
} from './support.js';

const BOUND_MS = 30_000;
const EXPORT_MS = 180_000;
const DEPLOY_MS = 240_000;
const APP_PYTHON = '3.13';
const BASE_PYTHON = '3.11';
const SKIP = !hasLocalBuild(BASE_PYTHON) || !hasLocalBuild(APP_PYTHON) ? `needs CPython ${BASE_PYTHON} and ${APP_PYTHON} builds` : false;

const shared = {};

before(async () => {
  if (SKIP) return;
  shared.root = await mkdtemp(path.join(os.tmpdir(), 'qv-export-road-'));
  shared.base = path.join(shared.root, 'base');
  await makeDemoBase(shared.base);
  shared.store = await startStoreStandIn();
  // A project made from the template depends on pymysql, and its new environment gets the
  // language server and the debugger: the index serves them too.
  shared.tools = await packToolWheels(path.join(shared.root, 'tool_wheels'));
  shared.index = await startIndexStandIn(['--wheels', shared.tools.dir]);
  await useIndex(shared.base, `${shared.index.url}/simple`);
  // The project: its entry writes a line the test reads back, then stays up a while.
  const project = path.join(shared.base, 'user_data', 'projects', 'tool');
  await mkdir(path.join(project, 'lib'), { recursive: true });
  await writeFile(path.join(project, 'build.qv'), JSON.stringify({ name: 'offline_tool', version: '1.0', python: { version: APP_PYTHON } }));
  await writeFile(path.join(project, 'lib', '__init__.py'), '');
  await writeFile(path.join(project, 'lib', 'text.py'), 'LINE = "offline tool ran"\n');
  await writeFile(path.join(project, 'main.py'), 'import time\nfrom .lib.text import LINE\nprint(LINE, flush=True)\ntime.sleep(60)\n');
  shared.browser = await launchBrowser(undefined);
});

after(async () => {
  await shared.browser?.close();
  await shared.store?.stop();
  await shared.index?.stop();
  if (shared.root) await rm(shared.root, { recursive: true, force: true, maxRetries: 3 });
});

async function openPage(t, studio) {
  const page = await shared.browser.context.newPage();
  t.after(() => page.close());
  watchPage(page);
  await page.goto(studio.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  return page;
}

async function storeRequests() {
  const stats = await (await fetch(`${shared.store.url}/_stats`)).json();
  return JSON.stringify(stats);
}

// The studio's workspace service as its page reaches it: its origin and bearer token.
async function workspaceOf(page) {
  const { localUrl } = (await callIn(page, 'GetDeveloperInfo')).resolved;
  const url = new URL(localUrl);
  return { origin: url.origin, token: new URLSearchParams(url.hash.slice(1)).get('token') };
}

// An export through the workspace API; resolves to the reply.
async function exportThrough(workspace, fields) {
  const form = new FormData();
  for (const [k, v] of Object.entries({ jobId: 'e2e', project: 'tool', ...fields })) form.append(k, v);
  const reply = await fetch(`${workspace.origin}/api/model/exportexe`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${workspace.token}` },
    body: form,
    signal: AbortSignal.timeout(EXPORT_MS),
  });
  return reply.json();
}

function startBaseStudio(t) {
  return startStudio(t, {
    root: shared.root,
    base: shared.base,
    env: { QUORVIX_STORE_URL: shared.store.url, PYENV_ROOT, ...shared.tools.pins },
    timeoutMs: BOUND_MS,
  });
}

// Exports the project through the workspace API of a running studio; resolves to the reply.
async function exportThroughStudio(t, fields) {
  const studio = await startBaseStudio(t);
  const page = await openPage(t, studio);
  const body = await exportThrough(await workspaceOf(page), fields);
  await page.close();
  await studio.stop();
  return body;
}

// The offline export, made once for the tests that run it.
let offlineExport;
function exportOffline(t) {
  offlineExport ??= exportThroughStudio(t, { mode: 'offline', title: 'Offline Tool', version: '1.0' });
  return offlineExport;
}

// A user of the exported file: fresh home, data and working folders under the shared root.
async function freshUser() {
  const root = await mkdtemp(path.join(shared.root, 'user-'));
  const local = path.join(root, 'local');
  // The one bundle folder extracted under the data folder, once it is there.
  const bundle = async () => {
    const apps = path.join(local, 'QuorvixApps');
    for (const id of existsSync(apps) ? await readdir(apps) : []) {
      for (const version of await readdir(path.join(apps, id))) {
        if (existsSync(path.join(apps, id, version, 'user_data'))) return path.join(apps, id, version);
      }
    }
    return null;
  };
  const shellURL = async () => {
    const folder = await bundle();
    const file = folder && path.join(folder, 'user_data', 'runtime', 'shell.url');
    return file && existsSync(file) ? file : null;
  };
  return { root, local, bundle, shellURL };
}

// The exported file started from the export folder as a fresh user would, with nothing of the
// studio's around it, on the loopback shell; base is the bundle folder it unpacked into.
async function startExportedHost(t, exported) {
  const user = await freshUser();
  const host = await startStudio(t, {
    root: user.root,
    program: exported,
    findURLFile: user.shellURL,
    env: { LOCALAPPDATA: user.local, QUORVIX_STORE_URL: shared.store.url, PYENV_ROOT },
    timeoutMs: EXPORT_MS,
  });
  return { user, host, base: path.dirname(path.dirname(path.dirname(host.urlFile))) };
}

// The TCP ports process pid listens on: its socket descriptors matched against the kernel's
// tables of listening sockets.
async function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of await readdir(`/proc/${pid}/fd`)) {
    const target = await readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m) inodes.add(m[1]);
  }
  const ports = new Set();
  for (const table of ['tcp', 'tcp6']) {
    const text = await readFile(`/proc/${pid}/net/${table}`, 'utf8').catch(() => '');
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      // local address, state (0A: listening), inode
      if (cols.length > 9 && cols[3] === '0A' && inodes.has(cols[9])) ports.add(parseInt(cols[1].split(':')[1], 16));
    }
  }
  return [...ports].sort((a, b) => a - b);
}

// What the app's run log holds, "" while there is none.
async function runLog(appDir) {
  return readFile(path.join(appDir, 'last_run.log'), 'utf8').catch(() => '');
}

test('an offline export runs as the host of its one app: bundled record and wheel, no workspace service', { skip: SKIP }, async (t) => {
  const body = await exportOffline(t);
  assert.equal(body.code, 1, JSON.stringify(body));
  const exported = body.data.path;
  assert.equal(exported, path.join(shared.base, 'exports', 'Offline Tool'));

  // Run it from the export folder with nothing of the studio's around it.
  const { user, host, base } = await startExportedHost(t, exported);
  const { local } = user;
  const hostPage = await openPage(t, host);
  const init = (await callIn(hostPage, 'GetInitConfig')).resolved;
  assert.equal(init.hostMode, 'offline');
  assert.equal(init.baseDir, base);
  assert.equal(init.hostApp.name, 'Offline Tool');
  assert.equal(String(init.hostApp.id), init.hostAppId);
  assert.ok(base.startsWith(path.join(local, 'QuorvixApps', 'offline-')), base);
  assert.equal((await callIn(hostPage, 'OpenDeveloper')).rejected, '开发服务尚未启动');
  // Only the page's shell listens: no workspace service.
  assert.deepEqual(await listeningPorts(host.child.pid), [Number(new URL(host.url).port)]);

  // The page shows the one app, with no store, sidebar or developer pages around it.
  const app = hostPage.locator(`.app-page[data-app-id="${init.hostAppId}"]`);
  await app.waitFor({ timeout: BOUND_MS });
  assert.equal(await app.locator('.app-name').textContent(), 'Offline Tool');
  assert.equal(await hostPage.locator('.topbar-title').textContent(), 'Offline Tool');
  assert.equal(await hostPage.locator('.app-page').count(), 1);
  for (const sel of ['.sidebar', '.landing', '.cache-item', '.topbar-actions'])
    assert.equal(await hostPage.locator(sel).count(), 0, sel);

  // Another record from the page: the bundled app is deployed from its own wheel.
  const before = await storeRequests();
  const started = await callIn(hostPage, 'StartApp', { id: 1001, name: 'someone else', fileMd5: '', filePath: '' });
  assert.ok(started.resolved, JSON.stringify(started));
  const appDir = path.join(base, 'user_data', 'apps', init.hostAppId);
  await until('the app\'s line', async () => {
    try {
      return (await readFile(path.join(appDir, 'last_run.log'), 'utf8')).includes('offline tool ran');
    } catch {
      return false;
    }
  }, { timeoutMs: DEPLOY_MS });
  assert.equal(await storeRequests(), before);
  await callIn(hostPage, 'StopApp', init.hostAppId);

  // A changed wheel, then a missing one, once the runtime is gone.
  assert.ok((await callIn(hostPage, 'ClearApp', init.hostAppId)).rejected === undefined);
  const modules = path.join(base, 'user_data', 'modules', init.hostAppId);
  const [md5] = await readdir(modules);
  const [wheelName] = await readdir(path.join(modules, md5));
  const wheel = path.join(modules, md5, wheelName);
  await appendFile(wheel, 'x');
  assert.equal((await callIn(hostPage, 'StartApp', {})).rejected, '离线应用包校验失败，请使用 QuorvixStudio 重新导出 EXE');
  await rm(wheel);
  assert.equal((await callIn(hostPage, 'StartApp', {})).rejected, '离线应用包缺失，请使用 QuorvixStudio 重新导出 EXE');
  await host.stop();
});

test('an online export of store app 1001 runs it from the store on its bundled runtime, no workspace service', { skip: SKIP }, async (t) => {
  const body = await exportThroughStudio(t, { mode: 'online', appId: '1001' });
  assert.equal(body.code, 1, JSON.stringify(body));
  const exported = body.data.path;
  assert.equal(exported, path.join(shared.base, 'exports', 'Quorvix-1001'));

  const { user, host, base: bundle } = await startExportedHost(t, exported);
  assert.ok(bundle.startsWith(path.join(user.local, 'QuorvixApps', 'online-1001')), bundle);
  const page = await openPage(t, host);
  const init = (await callIn(page, 'GetInitConfig')).resolved;
  assert.equal(init.hostMode, 'online');
  assert.equal(init.hostAppId, '1001');
  assert.equal(init.baseDir, bundle);
  assert.equal((await callIn(page, 'OpenDeveloper')).rejected, '开发服务尚未启动');
  const developer = (await callIn(page, 'GetDeveloperInfo')).resolved;
  assert.ok(!developer.localUrl && developer.error === '开发服务尚未启动', JSON.stringify(developer));
  const wheel = '/wheels/quorvix_demo_1001-1.0.0-py3-none-any.whl';
  const fetched = async () => (await (await fetch(`${shared.store.url}/_stats`)).json()).paths[wheel] ?? 0;
  const fetchedBefore = await fetched();

  // The page looks the app up in the store and shows it alone; the user starts it there.
  const app = page.locator('.app-page[data-app-id="1001"]');
  await app.waitFor({ timeout: BOUND_MS * 2 });
  assert.equal(await app.locator('.app-name').textContent(), '演示应用');
  assert.equal(await page.locator('.app-page').count(), 1);
  await app.locator('.app-actions .primary-button').click();

  // The store bridge runs on the interpreter the bundle carries, not on the studio's.
  const unpacked = await realpath(bundle);
  const bridges = await until('the store bridge', async () => {
    const found = await childrenOf(host.child.pid, 'store_service.py');
    return found.length ? found : null;
  }, { timeoutMs: BOUND_MS });
  assert.equal(bridges.length, 1, JSON.stringify(bridges));
  const bridgeExe = await readlink(`/proc/${bridges[0]}/exe`);
  assert.ok(bridgeExe.startsWith(path.join(unpacked, 'python_env') + path.sep), `${bridgeExe} outside ${unpacked}`);

  const appDir = path.join(bundle, 'user_data', 'apps', '1001');
  const line = await until('the app\'s line', async () => /quorvix demo app 1001 running \(pid (\d+)\)/.exec(await runLog(appDir)), {
    timeoutMs: DEPLOY_MS,
    everyMs: 250,
  }).catch(async (err) => {
    throw new Error(`${err.message}\nrun log:\n${await runLog(appDir)}\nstudio:\n${host.output()}`);
  });
  const appPid = Number(line[1]);
  t.after(() => {
    try {
      process.kill(appPid, 'SIGKILL');
    } catch {
      // stopped already
    }
  });
  // The deployed app runs on an interpreter under the bundle's data folder too.
  // The app came from the store, once.
  assert.equal(await fetched(), fetchedBefore + 1);
  const appExe = await readlink(`/proc/${appPid}/exe`);
  t.diagnostic(`bridge ${bridgeExe}, app ${appExe}`);
  assert.ok(appExe.startsWith(unpacked + path.sep), `${appExe} outside ${unpacked}`);
  assert.deepEqual(await listeningPorts(host.child.pid), [Number(new URL(host.url).port)]);

  const stopped = await callIn(page, 'StopApp', '1001');
  assert.equal(stopped.resolved?.running, false, JSON.stringify(stopped));
  await until('the app\'s end', () => !existsSync(`/proc/${appPid}`), { timeoutMs: BOUND_MS });
  assert.deepEqual(await host.stop(), { code: 0, signal: null });
});

test('the exported program opens its window titled with the app\'s name, the module coming from its bundle', { skip: SKIP || (!existsSync('/usr/bin/Xvfb') && 'needs Xvfb') }, async (t) => {
  const body = await exportOffline(t);
  assert.equal(body.code, 1, JSON.stringify(body));
  const exported = body.data.path;
  // No window module beside the file: the one it opens comes from the bundle.
  assert.equal(existsSync(path.join(path.dirname(exported), 'quorvix-gtk.so')), false);
  const x = await startXServer(t);
  assert.deepEqual(await findWindows(x.display, 'Offline Tool'), []);
  const user = await freshUser();
  let seen = null;
  const host = await startStudio(t, {
    root: user.root,
    program: exported,
    display: x.display,
    env: { LOCALAPPDATA: user.local, QUORVIX_STORE_URL: shared.store.url, PYENV_ROOT },
    ready: async () => {
      // GTK's hidden leader window takes the program's file name, which is the app's too.
      seen = await findWindows(x.display, 'Offline Tool');
      const shown = seen.filter((w) => w.mapped);
      return shown.length === 1 ? shown[0] : null;
    },
    timeoutMs: EXPORT_MS,
  }).catch(async (err) => {
    // What there was instead, and its start-up log.
    const folder = await user.bundle();
    const logs = path.join(user.root, 'cache', 'QuorvixStudio', 'logs');
    const log = existsSync(logs) ? (await Promise.all((await readdir(logs)).map((n) => readFile(path.join(logs, n), 'utf8')))).join('\n') : '';
    throw new Error(`${err.message}\nbundle ${folder}, windows last seen ${JSON.stringify(seen)}\nlogs:\n${log}`);
  });
  const window = host.url;
  assert.deepEqual([window.width, window.height, window.minWidth, window.minHeight], [1180, 760, 920, 620], JSON.stringify(window));
  assert.deepEqual(await findWindows(x.display, 'QuorvixStudio'), []);
  // A window, not the loopback page: no page address is written.
  const folder = await user.bundle();
  assert.ok(folder.startsWith(path.join(user.local, 'QuorvixApps', 'offline-')), folder);
  assert.equal(existsSync(path.join(folder, 'user_data', 'runtime', 'shell.url')), false);
  assert.ok(existsSync(path.join(folder, 'quorvix-gtk.so')), folder);
  assert.deepEqual(await host.stop(), { code: 0, signal: null });
});

// The payload length an exported file's trailer gives.
async function payloadLength(file) {
  const handle = await open(file, 'r');
  try {
    const { size } = await handle.stat();
    const trailer = Buffer.alloc(24);
    await handle.read(trailer, 0, 24, size - 24);
    assert.equal(trailer.toString('latin1', 8), 'QUORVIX-HOST-V1!');
    return Number(trailer.readBigInt64LE(0));
  } finally {
    await handle.close();
  }
}

test('a project made from the template exports offline with its own logo, and the exported file deploys and starts it', { skip: SKIP }, async (t) => {
  // Made as a new user makes one: the workspace's creation from the template.
  const studio = await startBaseStudio(t);
  const page = await openPage(t, studio);
  const workspace = await workspaceOf(page);
  const name = 'template_tool';
  const created = await fetch(`${workspace.origin}/api/projects`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${workspace.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, pythonVersion: APP_PYTHON }),
    signal: AbortSignal.timeout(DEPLOY_MS),
  });
  assert.equal(created.status, 200, JSON.stringify(await created.clone().json()));
  const project = path.join(shared.base, 'user_data', 'projects', name);
  const logo = await readFile(path.join(project, 'res', 'img', 'logo.ico'));
  // The template's real icon, far past what a store record's logo may hold.
  assert.ok(logo.length > 8192, `${logo.length} bytes`);

  const body = await exportThrough(workspace, { jobId: 'template', project: name, mode: 'offline', title: 'Template Tool' });
  assert.equal(body.code, 1, JSON.stringify(body));
  const exported = body.data.path;
  assert.equal(exported, path.join(shared.base, 'exports', 'Template Tool'));
  await page.close();
  await studio.stop();

  // The file is the stripped program and the payload: no debug sections travel with it.
  const program = await stat(STUDIO);
  assert.equal((await stat(exported)).size, program.size + (await payloadLength(exported)) + 24);
  const sections = await elfSectionNames(exported);
  assert.ok(sections.includes('.text') && sections.includes('.gnu_debuglink'), sections.join(' '));
  assert.deepEqual(sections.filter((n) => n.startsWith('.debug')), []);

  const { host, base } = await startExportedHost(t, exported);
  const hostPage = await openPage(t, host);
  const init = (await callIn(hostPage, 'GetInitConfig')).resolved;
  assert.equal(init.hostMode, 'offline');
  const dataURL = `data:image/x-icon;base64,${logo.toString('base64')}`;
  assert.equal(init.hostApp.logo, dataURL);

  // The page shows the project's icon in place of the letter avatar.
  const app = hostPage.locator(`.app-page[data-app-id="${init.hostAppId}"]`);
  await app.waitFor({ timeout: BOUND_MS });
  const shown = app.locator('img.app-logo');
  await shown.waitFor({ timeout: BOUND_MS });
  assert.equal(await shown.getAttribute('src'), dataURL);
  await until('the decoded icon', () => shown.evaluate((img) => img.complete && img.naturalWidth > 0), { timeoutMs: BOUND_MS });
  assert.equal(await app.locator('.avatar').count(), 0);

  // "部署并运行": the record with its icon is taken, the template's entry runs.
  await app.locator('.app-actions .primary-button').click();
  const appDir = path.join(base, 'user_data', 'apps', init.hostAppId);
  await until('the template\'s line', async () => (await runLog(appDir)).includes('Hello Quorvix'), {
    timeoutMs: DEPLOY_MS,
    everyMs: 250,
  }).catch(async (err) => {
    const shownText = await app.textContent().catch(() => '');
    throw new Error(`${err.message}\npage: ${shownText}\nrun log:\n${await runLog(appDir)}\nhost:\n${host.output()}`);
  });
  // Deployed: the template's entry prints its line and ends at once, which the host reports
  // as a start that ended immediately, with that line; the record itself was never refused.
  await until('the deployed pill', async () => (await app.locator('#app-pill').textContent()) === '已部署', { timeoutMs: BOUND_MS });
  assert.doesNotMatch(await app.textContent(), /应用信息过大/);
  assert.deepEqual(await host.stop(), { code: 0, signal: null });
});
