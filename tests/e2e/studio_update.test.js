// The update as a user meets it in the real studio (loopback mode): the store stand-in
// announces a version, the installer comes from an HTTPS server on loopback whose
// certificate is made here, and the pkexec stand-in first on PATH plays the prompt.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { buildDir, launchBrowser, makeDemoBase, pageReady, repoRoot, startStoreStandIn, startStudio, until, watchPage } from './support.js';

const BOUND_MS = 20_000;
const BASE_PYTHON = '3.11';
const PYENV_ROOT = process.env.PYENV_ROOT || path.join(os.homedir(), '.pyenv');
function hasBuild(version) {
  try {
    return readdirSync(path.join(PYENV_ROOT, 'versions')).some(
      (n) => n.startsWith(`${version}.`) && existsSync(path.join(PYENV_ROOT, 'versions', n, 'bin', 'python3')),
    );
  } catch {
    return false;
  }
}
const NO_BASE = hasBuild(BASE_PYTHON) ? false : `no CPython ${BASE_PYTHON} build for scripts/make-demo-base`;
const INSTALLER = path.join(buildDir(), 'tools', 'installer_fixture');

const shared = {};

before(async () => {
  if (NO_BASE) return;
  shared.root = await mkdtemp(path.join(os.tmpdir(), 'qv-update-'));
  shared.base = path.join(shared.root, 'base');
  shared.data = path.join(shared.base, 'user_data');
  await makeDemoBase(shared.base);
  shared.store = await startStoreStandIn();

  // A certificate for 127.0.0.1, trusted by the studio through SSL_CERT_FILE only.
  shared.cert = path.join(shared.root, 'tls.crt');
  shared.key = path.join(shared.root, 'tls.key');
  await promisify(execFile)('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', shared.key, '-out', shared.cert,
  ]);
  shared.installer = await readFile(INSTALLER);
  shared.digest = createHash('sha256').update(shared.installer).digest('hex');
  // The installer in pieces with a pause between them, so the page shows the percentage.
  shared.stalled = new Set();
  shared.server = https.createServer({ cert: await readFile(shared.cert), key: await readFile(shared.key) }, async (req, res) => {
    if (req.url === '/stalls/QuorvixStudio.run') {
      // Half of the installer, then nothing until the client goes.
      res.writeHead(200, { 'Content-Length': shared.installer.length, 'Content-Type': 'application/octet-stream' });
      res.write(shared.installer.subarray(0, shared.installer.length >> 1));
      shared.stalled.add(res);
      res.on('close', () => shared.stalled.delete(res));
      return;
    }
    if (req.url !== '/QuorvixStudio.run') {
      res.writeHead(404).end('no such file');
      return;
    }
    res.writeHead(200, { 'Content-Length': shared.installer.length, 'Content-Type': 'application/octet-stream' });
    const piece = Math.ceil(shared.installer.length / 8);
    for (let at = 0; at < shared.installer.length; at += piece) {
      if (!res.write(shared.installer.subarray(at, at + piece))) await new Promise((r) => res.once('drain', r));
      await new Promise((r) => setTimeout(r, 150));
    }
    res.end();
  });
  await new Promise((r) => shared.server.listen(0, '127.0.0.1', r));
  shared.installerURL = `https://127.0.0.1:${shared.server.address().port}/QuorvixStudio.run`;
  shared.stallingURL = `https://127.0.0.1:${shared.server.address().port}/stalls/QuorvixStudio.run`;
  shared.browser = await launchBrowser(undefined, { viewport: { width: 1180, height: 760 } });
});

after(async () => {
  await shared.browser?.close();
  await shared.store?.stop();
  for (const res of shared.stalled ?? []) res.destroy();
  shared.server?.close();
  for (const stop of shared.stops ?? []) await writeFile(stop, '').catch(() => {});
  if (shared.root) await rm(shared.root, { recursive: true, force: true, maxRetries: 3 });
});

async function publish(update) {
  const res = await fetch(`${shared.store.url}/_control`, { method: 'POST', body: JSON.stringify({ update }) });
  assert.equal(res.status, 200, await res.text());
}

function record(v, extra = {}) {
  return { name: '2.0.34', v, update: 0, file: '', file_64: shared.installerURL, desc: '修复若干问题。', sha256: shared.digest, ...extra };
}

async function studioWith(t, mode, extraEnv = {}) {
  const modeFile = path.join(shared.root, 'pkexec-mode');
  await writeFile(modeFile, mode);
  return startStudio(t, {
    root: shared.root,
    base: shared.base,
    timeoutMs: BOUND_MS,
    env: {
      QUORVIX_STORE_URL: shared.store.url,
      SSL_CERT_FILE: shared.cert,
      PATH: `${path.join(repoRoot, 'testing', 'elevation')}:${process.env.PATH}`,
      QUORVIX_FAKE_PKEXEC: modeFile,
      QUORVIX_FAKE_PKEXEC_JOURNAL: path.join(shared.root, 'pkexec-journal'),
      PYENV_ROOT,
      ...extraEnv,
    },
  });
}

async function openPage(t, studio) {
  const page = await shared.browser.context.newPage();
  t.after(() => page.close().catch(() => {}));
  const problems = watchPage(page);
  await page.goto(studio.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  return { page, problems };
}

async function exitedWithin(studio, ms) {
  const timer = new Promise((_, reject) => setTimeout(() => reject(new Error(`the studio did not quit within ${ms} ms:\n${studio.output()}`)), ms).unref());
  return Promise.race([studio.exited, timer]);
}

async function recordLines(file) {
  try {
    return (await readFile(file, 'utf8')).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

test('a new version is downloaded with its percentage, the installer starts and the studio quits', { skip: NO_BASE }, async (t) => {
  await publish(record(2034));
  const studio = await studioWith(t, 'grant');
  const { page } = await openPage(t, studio);

  const dialog = page.locator('.dialog', { has: page.locator('#update-dialog') });
  await dialog.waitFor({ timeout: BOUND_MS });
  await dialog.getByText('发现新版本').waitFor({ timeout: BOUND_MS });
  assert.equal((await dialog.locator('.update-versions').textContent()).trim(), 'v2.0.33 → 2.0.34（版本号 2034）');
  assert.equal((await dialog.locator('.update-description').textContent()).trim(), '修复若干问题。');

  await dialog.getByRole('button', { name: '升级' }).click();
  await dialog.getByText('正在下载安装包').waitFor({ timeout: BOUND_MS });
  const percent = await dialog.locator('.update-percent').textContent({ timeout: BOUND_MS });
  assert.match(percent, /^\d{1,3}%$/);
  assert.equal(await dialog.getByRole('button', { name: '正在下载…' }).isDisabled(), true);

  const target = path.join(shared.data, 'updates', 'QuorvixStudio-2034-installer.run');
  const recordFile = `${target}.record`;
  shared.stops = [...(shared.stops ?? []), `${target}.stop`];
  await until('the installer to start', async () => (await recordLines(recordFile)).includes('started'));
  const { code, signal } = await exitedWithin(studio, BOUND_MS);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });

  // The installer runs on under the helper, which is neither the studio nor gone.
  const lines = await recordLines(recordFile);
  const parent = Number(lines.find((l) => l.startsWith('ppid '))?.slice(5));
  assert.notEqual(parent, studio.child.pid);
  assert.ok(existsSync(`/proc/${parent}`), 'the helper still runs');
  assert.equal(lines.find((l) => l.startsWith('folder ')), `folder ${path.dirname(target)}`);
  assert.deepEqual(Buffer.compare(await readFile(target), shared.installer), 0);

  await writeFile(`${target}.stop`, '');
  await until('the installer to end', async () => (await recordLines(recordFile)).includes('ended'));
  assert.deepEqual((await recordLines(recordFile)).filter((l) => l.startsWith('signal')), []);
});

test('a dismissed prompt is shown in the dialog and the buttons work again', { skip: NO_BASE }, async (t) => {
  await publish(record(2035, { name: '2.0.35' }));
  const studio = await studioWith(t, 'dismiss');
  const { page } = await openPage(t, studio);
  const dialog = page.locator('.dialog', { has: page.locator('#update-dialog') });
  await dialog.waitFor({ timeout: BOUND_MS });
  await dialog.getByRole('button', { name: '升级' }).click();
  const error = dialog.locator('.error-line');
  await error.waitFor({ timeout: BOUND_MS });
  assert.match(await error.textContent(), /已取消管理员权限授权/);
  assert.equal(await dialog.getByRole('button', { name: '升级' }).isEnabled(), true);
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'detached', timeout: BOUND_MS });
  assert.equal(studio.child.exitCode, null, 'the studio runs on');
  await studio.stop();
});

test('a mandatory update offers only 关闭 besides 升级, and 关闭 quits', { skip: NO_BASE }, async (t) => {
  await publish(record(2036, { name: '2.0.36', update: 1 }));
  const studio = await studioWith(t, 'grant');
  const { page } = await openPage(t, studio);
  const dialog = page.locator('.dialog', { has: page.locator('#update-dialog') });
  await dialog.getByText('必须升级').waitFor({ timeout: BOUND_MS });
  assert.equal(await dialog.getByRole('button', { name: '取消' }).count(), 0);
  await dialog.getByRole('button', { name: '关闭' }).click();
  const { code, signal } = await exitedWithin(studio, BOUND_MS);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
});

function updatesFolder() {
  return path.join(shared.data, 'updates');
}

function partFiles() {
  try {
    return readdirSync(updatesFolder()).filter((n) => /^update-.*\.part$/.test(n));
  } catch {
    return [];
  }
}

// The installer fixture reads how to behave from a file beside it (pkexec clears the environment).
async function installerMode(v, mode) {
  const target = path.join(updatesFolder(), `QuorvixStudio-${v}-installer.run`);
  await mkdir(updatesFolder(), { recursive: true, mode: 0o700 });
  await writeFile(`${target}.mode`, mode);
  shared.stops = [...(shared.stops ?? []), `${target}.stop`];
  return target;
}

async function startUpgrade(t, v, extra, env = {}) {
  await publish(record(v, { name: `2.0.${v - 2000}`, ...extra }));
  const studio = await studioWith(t, 'grant', env);
  const { page } = await openPage(t, studio);
  const dialog = page.locator('.dialog', { has: page.locator('#update-dialog') });
  await dialog.waitFor({ timeout: BOUND_MS });
  await dialog.getByRole('button', { name: '升级' }).click();
  return { studio, page, dialog };
}

test('an installer that fails at once is reported as its own failure and the studio runs on', { skip: NO_BASE }, async (t) => {
  const target = await installerMode(2037, 'fail');
  // However loaded the machine, this installer ends within the elevation helper's grace.
  const { studio, dialog } = await startUpgrade(t, 2037, {}, { QUORVIX_ELEVATE_GRACE_MS: '30000' });
  const error = dialog.locator('.error-line');
  await error.waitFor({ timeout: BOUND_MS });
  assert.equal((await error.textContent()).trim(), '启动安装程序失败: 安装程序运行失败 (exit status 3): no space left for the new version');
  assert.ok((await recordLines(`${target}.record`)).includes('failed'));
  assert.equal(await dialog.getByRole('button', { name: '升级' }).isEnabled(), true);
  assert.equal(studio.child.exitCode, null, 'the studio runs on');
  await studio.stop();
});

test('an installer whose child waits for the studio to quit gets it: the studio quits', { skip: NO_BASE }, async (t) => {
  await publish(record(2038, { name: '2.0.38' }));
  const studio = await studioWith(t, 'grant');
  const target = await installerMode(2038, `wait-pid ${studio.child.pid}`);
  const { page } = await openPage(t, studio);
  const dialog = page.locator('.dialog', { has: page.locator('#update-dialog') });
  await dialog.waitFor({ timeout: BOUND_MS });
  await dialog.getByRole('button', { name: '升级' }).click();
  const { code, signal } = await exitedWithin(studio, BOUND_MS);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  await until('the installer\'s child to see the studio gone', async () => (await recordLines(`${target}.record`)).includes('waited'));
});

test('a download cut short by a stop or a kill leaves no part behind once the studio has started again', { skip: NO_BASE }, async (t) => {
  for (const [i, how] of ['SIGTERM', 'SIGKILL'].entries()) {
    await t.test(how, async (tt) => {
      const { studio } = await startUpgrade(tt, 2039 + i, { file_64: shared.stallingURL });
      await until('the download to write its part', async () => partFiles().length === 1);
      if (how === 'SIGTERM') {
        const info = await studio.stop();
        assert.equal(info.code, 0);
        assert.deepEqual(partFiles(), [], 'a stop removes the part on its way out');
        return;
      }
      process.kill(-studio.child.pid, 'SIGKILL');
      await studio.exited;
      assert.equal(partFiles().length, 1, 'a kill leaves the part');
      const again = await studioWith(tt, 'grant');
      await openPage(tt, again);
      assert.deepEqual(partFiles(), [], 'the next start sweeps it');
      await again.stop();
    });
  }
});
