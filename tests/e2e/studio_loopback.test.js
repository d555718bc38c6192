// The real studio through its loopback shell: start-up log, GetInitConfig, the secret.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, readFile, readdir, rm, stat, symlink, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { callIn, launchBrowser, pageReady, startStudio as startRealStudio, until, watchPage } from './support.js';

const BOUND_MS = 20_000;

// A base folder with a runtime marker and a launcher configuration, and the studio started on
// it in loopback mode.
// With python, the base has a service runtime: that interpreter, and the SDK's store client
// folder that marks one (projects without an environment of their own run on it).
async function startStudio(t, { python } = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'qv-studio-'));
  t.after(() => rm(root, { recursive: true, force: true }));
  const base = path.join(root, 'base');
  await mkdir(path.join(base, 'python_env', 'bin'), { recursive: true });
  if (python) {
    await symlink(python, path.join(base, 'python_env', 'bin', 'python3'));
    const site = path.join(base, 'python_env', 'lib', 'python3.11', 'site-packages');
    await mkdir(path.join(site, 'quorvix', 'windows', 'store'), { recursive: true });
  } else await writeFile(path.join(base, 'python_env', 'bin', 'python3'), '');
  await writeFile(path.join(base, 'python_env', 'config.json'), JSON.stringify({ app_id: '1001' }));
  const studio = await startRealStudio(t, { root, base, timeoutMs: BOUND_MS });
  return { root, base, ...studio };
}

// A raw request to the shell with chosen headers; the status it gets.
function rawStatus(url, reqPath, headers) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: u.port, path: reqPath, headers, setHost: false });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

test('the studio serves its page, answers GetInitConfig and logs its start', async (t) => {
  const studio = await startStudio(t);
  const info = await stat(studio.urlFile);
  assert.equal(info.mode & 0o777, 0o600);
  assert.match(studio.url, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}$/);
  const token = studio.url.split('#token=')[1];

  const { page } = await launchBrowser(t);
  const problems = watchPage(page);
  await page.goto(studio.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);

  const init = await callIn(page, 'GetInitConfig');
  assert.deepEqual(init, {
    resolved: {
      defaultId: '1001',
      baseDir: studio.base,
      runtimeDir: path.join(studio.base, 'python_env'),
      serviceRuntime: '',
      runtimeReady: true,
      serviceReady: false,
      version: '2.0.33',
    },
  });
  // A failing method rejects the page's promise with the error's message text.
  assert.deepEqual(await callIn(page, 'SearchApp', '   '), { rejected: '请输入应用 ID' });
  assert.deepEqual(problems.problems(), []);

  // The start-up log: private, the lines in their order, and the page's ready report.
  const logDir = path.join(studio.dirs.cache, 'QuorvixStudio', 'logs');
  const logName = await until('the start-up log', async () => (await readdir(logDir))[0]);
  const logPath = path.join(logDir, logName);
  assert.equal((await stat(logPath)).mode & 0o777, 0o600);
  const log = await until('the ready line', async () => {
    const text = await readFile(logPath, 'utf8');
    return text.includes('startup: main window DOM ready') ? text : null;
  });
  const order = [
    'startup: QuorvixStudio 2.0.33 (2033), pid=',
    'startup: WebView2 data folder=',
    'startup: WebView2 runtime=loopback',
    'startup: initializing main window',
    'startup: main window DOM ready',
  ];
  let at = -1;
  for (const line of order) {
    const i = log.indexOf(line);
    assert.ok(i > at, `"${line}" missing or out of order in:\n${log}`);
    at = i;
  }

  // SIGTERM shuts down cleanly.
  studio.child.kill('SIGTERM');
  assert.deepEqual(await studio.exited, { code: 0, signal: null });
  // Its address died with it.
  assert.equal(existsSync(studio.urlFile), false);

  // The secret is in no log and in no file but shell.url.
  const files = [logPath];
  const walk = async (dir) => {
    for (const e of await readdir(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) await walk(p);
      else if (p !== studio.urlFile) files.push(p);
    }
  };
  await walk(path.join(studio.base, 'user_data'));
  for (const f of files) assert.ok(!(await readFile(f, 'utf8')).includes(token), `secret found in ${f}`);
  assert.ok(!studio.output().includes(token));
});

test('calls and events are refused without the secret, with a wrong one, or from elsewhere', async (t) => {
  const studio = await startStudio(t);
  const base = studio.url.slice(0, studio.url.indexOf('#'));
  const port = new URL(base).port;
  const { context } = await launchBrowser(t);

  // Each on a page of its own: a second address that differs only in its fragment would not
  // load the page again. Either way the page says so in its banner, not only in a toast.
  const cases = [
    { address: base, banner: /未连接到桌面程序/ },
    { address: `${base}#token=${'0'.repeat(64)}`, banner: /拒绝了此页面/ },
  ];
  for (const { address, banner } of cases) {
    const page = await context.newPage();
    await page.goto(address, { waitUntil: 'load' });
    const r = await Promise.race([
      callIn(page, 'GetInitConfig'),
      new Promise((resolve) => setTimeout(() => resolve({ pending: true }), 10_000)),
    ]);
    assert.ok(r.rejected, `a call from ${address} was not refused: ${JSON.stringify(r)}`);
    const shown = page.locator('#shell-error');
    await shown.waitFor({ timeout: 10_000 });
    assert.match(await shown.textContent(), banner);
    await page.close();
  }

  const upgrade = {
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
  };
  assert.equal(
    await rawStatus(base, '/ws', { ...upgrade, Host: `127.0.0.1:${port}`, Origin: 'http://evil.example' }),
    403,
  );
  assert.equal(
    await rawStatus(base, '/ws', { ...upgrade, Host: `evil.example:${port}`, Origin: `http://evil.example:${port}` }),
    403,
  );
  assert.equal(await rawStatus(base, '/', { Host: `evil.example:${port}` }), 403);
  assert.equal(await rawStatus(base, '/', { Host: `127.0.0.1:${port}` }), 200);
});

test('the developer service answers the window with its URLs and projects, and opens through the shell', async (t) => {
  const studio = await startStudio(t);
  const projects = path.join(studio.base, 'user_data', 'projects');
  const { page } = await launchBrowser(t);
  await page.goto(studio.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);

  // The service starts beside the page; its URLs appear once it listens.
  const info = await until('the developer URLs', async () => {
    const r = await callIn(page, 'GetDeveloperInfo');
    return r.resolved && r.resolved.localUrl ? r.resolved : null;
  });
  assert.match(info.localUrl, /^http:\/\/127\.0\.0\.1:\d+\/index\.html#token=[0-9a-f]{64}$/);
  assert.equal(info.error, '');
  const developerToken = info.localUrl.split('#token=')[1];
  assert.notEqual(developerToken, studio.url.split('#token=')[1]);
  // The workspace API is not open without the token; the landing route answers.
  const port = new URL(info.localUrl).port;
  const landing = await rawStatus(`http://127.0.0.1:${port}/`, '/index.html', { Host: `127.0.0.1:${port}` });
  assert.equal(landing, 200);
  assert.equal(await rawStatus(`http://127.0.0.1:${port}/`, '/nothing', { Host: `127.0.0.1:${port}` }), 404);

  assert.deepEqual(await callIn(page, 'GetLocalProjects'), { resolved: [] });
  await mkdir(path.join(projects, '演示'), { recursive: true });
  await writeFile(path.join(projects, '演示', 'main.py'), 'print(1)\n');
  await mkdir(path.join(projects, 'not a project'), { recursive: true });
  const listed = await callIn(page, 'GetLocalProjects');
  assert.equal(listed.resolved.length, 1);
  assert.equal(listed.resolved[0].name, '演示');
  assert.match(listed.resolved[0].updated, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$/);
  assert.equal('icon' in listed.resolved[0], false);
  assert.equal((await stat(projects)).mode & 0o777, 0o700);

  studio.child.kill('SIGTERM');
  assert.deepEqual(await studio.exited, { code: 0, signal: null });
  // Closed with the studio: the port is free again.
  await new Promise((resolve, reject) => {
    const server = http.createServer();
    server.once('error', reject);
    server.listen(Number(port), '127.0.0.1', () => server.close(resolve));
  });
  assert.ok(!studio.output().includes(developerToken));
});

test('the main page runs a project, shows its output and stops it', async (t) => {
  const studio = await startStudio(t, { python: '/usr/bin/python3' });
  const project = path.join(studio.base, 'user_data', 'projects', 'demo');
  await mkdir(project, { recursive: true });
  await writeFile(
    path.join(project, 'main.py'),
    "import time\nprint('hello from demo', flush=True)\ntime.sleep(120)\n",
  );
  const { page } = await launchBrowser(t);
  const problems = watchPage(page);
  await page.goto(studio.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);

  // Nothing runs yet: stopping is refused with the service's message.
  assert.deepEqual(await callIn(page, 'StopLocalProject'), { rejected: '没有正在运行的工程' });
  assert.deepEqual(await callIn(page, 'RunLocalProject', 'missing'), { rejected: '工程不存在' });

  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.tab[data-tab="projects"]').click();
  const row = page.locator('li[data-project="demo"]');
  await row.getByRole('button', { name: '运行' }).click();
  const log = page.locator('#run-log');
  await log.getByText('hello from demo').waitFor({ timeout: BOUND_MS });
  assert.match(await log.textContent(), /运行 demo\/main\.py/);
  const running = await callIn(page, 'GetLocalProjectStatus');
  assert.equal(running.resolved.running, true);
  assert.equal(running.resolved.project, 'demo');

  await row.getByRole('button', { name: '停止' }).click();
  await log.getByText('进程退出: exit status 1').waitFor({ timeout: BOUND_MS });
  await row.getByRole('button', { name: '运行' }).waitFor({ timeout: BOUND_MS });
  const stopped = await callIn(page, 'GetLocalProjectStatus');
  assert.equal(stopped.resolved.running, false);
  assert.deepEqual(stopped.resolved.log.slice(-2), ['hello from demo', '进程退出: exit status 1']);
  // (The workspace frame's pages are not part of this: only the main page's own errors count.)
  assert.deepEqual(problems.problems().filter((p) => p.startsWith('page error')), []);
});
