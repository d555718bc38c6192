// The projects page on the real studio: the list with its icons, search, rename, delete,
// creation on a new and on an existing environment, and package imports.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { repoRoot } from './support.js';
import { BOUND_MS, CREATE_MS, NO_PYTHON, PYTHON, openTab, workspaceFixture } from './pages_support.js';

const PAGE = '/website/src/modules.html';
const REFUSED = '只能上传 .qv 或 .qvplug 格式的项目包';
let f;

before(async () => {
  if (!NO_PYTHON) f = await workspaceFixture({ tools: true });
});
after(async () => f?.close());

async function project(name, { icon = false } = {}) {
  const dir = path.join(f.projects, name);
  await mkdir(path.join(dir, 'res', 'img'), { recursive: true });
  await writeFile(path.join(dir, 'main.py'), 'print("hi")\n');
  if (icon) await copyFile(path.join(repoRoot, 'desktop', 'resources', 'project', 'logo.ico'), path.join(dir, 'res', 'img', 'logo.ico'));
  return dir;
}

async function projectsPage(t) {
  const page = await openTab(t, f);
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  await page.goto(`${f.origin}${PAGE}#token=${f.token}`, { waitUntil: 'load' });
  return page;
}

const card = (page, name) => page.locator(`.qv-card[data-name="${name}"]`);

// Tests run in order on one projects folder: the empty list comes first.
test('an empty list opens the creation dialog; names are checked before anything is sent', { skip: NO_PYTHON }, async (t) => {
  const page = await projectsPage(t);
  const dialog = page.getByRole('dialog', { name: '创建新工程' });
  await dialog.waitFor({ timeout: BOUND_MS });
  const cases = [
    ['', '工程名称不能为空。'],
    ['korvalune', '工程名称不符合规范。'],
    ['KorVaLune', '工程名称不符合规范。'],
    ['a b', '工程名称不符合规范。'],
    ['a/b', '工程名称不符合规范。'],
  ];
  let posts = 0;
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().includes('/api/project-creations')) posts++;
  });
  for (const [name, title] of cases) {
    await dialog.getByLabel('工程名称').fill(name);
    await dialog.getByRole('button', { name: '创建' }).click();
    const problem = page.getByRole('dialog', { name: title });
    await problem.waitFor({ timeout: BOUND_MS });
    if (title === '工程名称不符合规范。') {
      await problem.getByText("名称不能为 'korvalune'，且只能包含中文、英文、数字、中划线和下划线。").waitFor();
    }
    await problem.getByRole('button', { name: '确定' }).click();
  }
  assert.equal(posts, 0);
  // With no environment yet, "使用已有环境" cannot be chosen.
  assert.equal(await dialog.getByLabel('使用已有环境').isDisabled(), true);
  await dialog.getByRole('button', { name: '取消' }).click();
});

test('a project is created on a new environment and then on that existing one, each leading to the editor', { skip: NO_PYTHON, timeout: 2 * CREATE_MS }, async (t) => {
  const page = await projectsPage(t);
  const create = async (name, pick) => {
    await page.goto(`${f.origin}${PAGE}`, { waitUntil: 'load' });
    const dialog = page.getByRole('dialog', { name: '创建新工程' });
    // An empty list opens the dialog by itself once it has loaded; clicking before then
    // would race that dialog's overlay.
    await page.locator('.qv-card').or(dialog).first().waitFor({ timeout: BOUND_MS });
    if (!(await dialog.count())) await page.getByRole('button', { name: '新建工程' }).click();
    await dialog.getByLabel('工程名称').fill(name);
    await pick(dialog);
    await dialog.getByRole('button', { name: '创建' }).click();
    const progress = page.getByRole('dialog', { name: `正在创建工程：${name}` });
    await progress.waitFor({ timeout: BOUND_MS });
    await progress.getByText('首次创建需要下载 Python 和开发依赖，请保持网络连接。').waitFor();
    const stages = new Set();
    const done = page.getByRole('dialog', { name: '创建成功' });
    while (!(await done.count())) {
      const s = await progress.locator('[data-stage]').textContent().catch(() => '');
      if (s) stages.add(s);
      await new Promise((r) => setTimeout(r, 100));
      if (await page.getByRole('dialog', { name: '创建失败' }).count()) {
        assert.fail(await page.getByRole('dialog', { name: '创建失败' }).innerText());
      }
    }
    assert.ok(stages.size >= 1, 'a stage was shown');
    // The list behind the success dialog already holds the new project.
    await card(page, name).waitFor({ state: 'attached', timeout: BOUND_MS });
    assert.equal(await page.locator('#list-state').textContent(), '');
    await done.getByRole('button', { name: '确定' }).click();
    await page.waitForURL(`${f.origin}/website/src/editor.html?module=${encodeURIComponent(name)}`, { timeout: BOUND_MS });
    assert.ok(existsSync(path.join(f.projects, name, 'build.qv')));
  };
  await create('新工程_1', async (d) => {
    await d.getByLabel('新建独立环境').check();
    await d.getByLabel('Python 版本').selectOption(PYTHON);
  });
  const bound1 = JSON.parse(await readFile(path.join(f.projects, '新工程_1', '.quorvix', 'environment.json'), 'utf8'));
  await create('second-2', async (d) => {
    await d.getByLabel('使用已有环境').check();
    const label = await d.getByLabel('已有环境').locator('option').first().textContent();
    assert.equal(label, `Python ${PYTHON} · ${bound1.environmentId.slice(0, 6)}`);
  });
  const bound2 = JSON.parse(await readFile(path.join(f.projects, 'second-2', '.quorvix', 'environment.json'), 'utf8'));
  assert.equal(bound2.environmentId, bound1.environmentId);
  await rm(path.join(f.projects, '新工程_1'), { recursive: true });
  await rm(path.join(f.projects, 'second-2'), { recursive: true });
});

test('cards show the project icon or the default one; search narrows and Enter opens the one match', { skip: NO_PYTHON }, async (t) => {
  await project('有图标', { icon: true });
  await project('plain');
  await project('plain-two');
  const page = await projectsPage(t);
  for (const name of ['有图标', 'plain', 'plain-two']) await card(page, name).waitFor({ timeout: BOUND_MS });
  const width = (name) => card(page, name).locator('img').evaluate(async (img) => {
    await img.decode().catch(() => {});
    return img.naturalWidth;
  });
  assert.ok((await width('有图标')) > 0);
  assert.ok((await width('plain')) > 0);
  assert.match(await card(page, '有图标').locator('img').getAttribute('src'), /\/api\/file\/get\?path=.*logo\.ico/);
  // The default icon is fetched like any other, and what came was that answer, not the fallback.
  assert.match(await card(page, 'plain').locator('img').getAttribute('src'), /\/api\/file\/get\?path=default&token=[0-9a-f]{64}$/);

  await page.getByLabel('搜索工程').fill('PLAIN');
  assert.equal(await page.locator('.qv-card').count(), 2);
  assert.equal(await page.getByRole('button', { name: '进入' }).isHidden(), true);
  await page.getByLabel('搜索工程').fill('plain-t');
  assert.equal(await page.locator('.qv-card').count(), 1);
  await page.getByRole('button', { name: '进入' }).waitFor();
  await page.getByLabel('搜索工程').press('Enter');
  await page.waitForURL(`${f.origin}/website/src/editor.html?module=plain-two`, { timeout: BOUND_MS });
});

test('rename renames the folder; a taken name shows its message; delete removes the project', { skip: NO_PYTHON }, async (t) => {
  await project('to-rename');
  await project('taken');
  const page = await projectsPage(t);
  await card(page, 'to-rename').waitFor({ timeout: BOUND_MS });

  await card(page, 'to-rename').getByRole('button', { name: '重命名' }).click();
  let prompt = page.getByRole('dialog', { name: '重命名工程' });
  await prompt.locator('input').fill('taken');
  await prompt.getByRole('button', { name: '确定' }).click();
  await page.getByRole('dialog', { name: '重命名失败' }).getByText('目标工程已存在').waitFor({ timeout: BOUND_MS });
  await page.getByRole('dialog', { name: '重命名失败' }).getByRole('button', { name: '确定' }).click();
  assert.ok(existsSync(path.join(f.projects, 'to-rename')));

  await card(page, 'to-rename').getByRole('button', { name: '重命名' }).click();
  prompt = page.getByRole('dialog', { name: '重命名工程' });
  await prompt.locator('input').fill('renamed');
  await prompt.locator('input').press('Enter');
  await page.locator('.qv-toast', { hasText: '重命名成功' }).waitFor({ timeout: BOUND_MS });
  await card(page, 'renamed').waitFor({ timeout: BOUND_MS });
  assert.ok(existsSync(path.join(f.projects, 'renamed', 'main.py')));
  assert.equal(existsSync(path.join(f.projects, 'to-rename')), false);

  await card(page, 'renamed').getByRole('button', { name: '删除' }).click();
  const confirm = page.getByRole('dialog', { name: '操作需要您谨慎' });
  await confirm.getByText('删除后该工程将无法恢复。').waitFor({ timeout: BOUND_MS });
  await confirm.getByText('renamed').waitFor();
  await confirm.getByRole('button', { name: '确定' }).click();
  await page.locator('.qv-toast', { hasText: '删除成功' }).waitFor({ timeout: BOUND_MS });
  await card(page, 'renamed').waitFor({ state: 'detached', timeout: BOUND_MS });
  assert.equal(existsSync(path.join(f.projects, 'renamed')), false);
});

// A drop of one file made in the page, as the desktop would hand it over.
async function dropFile(page, name, bytes) {
  await page.evaluate(([name, data]) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(data)], name));
    for (const type of ['dragenter', 'dragover', 'drop']) {
      document.body.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }
  }, [name, Array.from(bytes)]);
}

test('a .wqv imports through the picker, a .qvplug by a drop; other drops are refused', { skip: NO_PYTHON }, async (t) => {
  await project('source');
  const exported = await fetch(`${f.origin}/api/model/export?name=source`, { headers: { Authorization: `Bearer ${f.token}` } });
  assert.equal(exported.status, 200);
  const bytes = Buffer.from(await exported.arrayBuffer());
  assert.equal(bytes.subarray(0, 2).toString(), 'PK');
  const page = await projectsPage(t);
  await card(page, 'source').waitFor({ timeout: BOUND_MS });

  await page.locator('#import-file').setInputFiles({ name: 'picked.wqv', mimeType: 'application/octet-stream', buffer: bytes });
  await page.locator('.qv-toast', { hasText: '上传成功' }).waitFor({ timeout: BOUND_MS });
  await card(page, 'picked').waitFor({ timeout: BOUND_MS });
  assert.ok(existsSync(path.join(f.projects, 'picked', 'main.py')));

  for (const name of ['notes.txt', 'again.wqv']) {
    await dropFile(page, name, bytes);
    const refused = page.getByRole('dialog', { name: '上传失败' });
    await refused.getByText(REFUSED).waitFor({ timeout: BOUND_MS });
    await refused.getByRole('button', { name: '确定' }).click();
  }
  assert.equal(existsSync(path.join(f.projects, 'again')), false);

  await dropFile(page, 'dropped.v2.QVPLUG', bytes);
  await card(page, 'dropped').waitFor({ timeout: BOUND_MS });
  // The picker's toast may still be up beside this one.
  assert.ok((await page.locator('.qv-toast', { hasText: '上传成功' }).count()) >= 1);
  assert.ok(existsSync(path.join(f.projects, 'dropped', 'main.py')));

  // A package over the service's upload limit is refused before its body is sent.
  const sent = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/file/upload') sent.push(r.url());
  });
  const huge = path.join(f.root, 'huge.wqv');
  await writeFile(huge, Buffer.alloc(50 * 1024 * 1024 + 1));
  await page.locator('#import-file').setInputFiles(huge);
  await page.getByRole('dialog', { name: '上传失败' }).getByText('上传内容超过 50 MB').waitFor({ timeout: BOUND_MS });
  assert.deepEqual(sent, []);
  assert.equal(existsSync(path.join(f.projects, 'huge')), false);
});

test('a 500 from the service gives each action its text and changes nothing', { skip: NO_PYTHON }, async (t) => {
  await project('kept');
  const page = await projectsPage(t);
  await card(page, 'kept').waitFor({ timeout: BOUND_MS });
  const routed = (route) => (url) => url.pathname === `/api/${route}`;
  const fail500 = (r) => r.fulfill({ status: 500, contentType: 'text/plain', body: 'boom' });
  const cases = [
    ['model/rename', async () => {
      await card(page, 'kept').getByRole('button', { name: '重命名' }).click();
      const prompt = page.getByRole('dialog', { name: '重命名工程' });
      await prompt.locator('input').fill('other');
      await prompt.getByRole('button', { name: '确定' }).click();
    }, '重命名失败'],
    ['model/remove', async () => {
      await card(page, 'kept').getByRole('button', { name: '删除' }).click();
      await page.getByRole('dialog', { name: '操作需要您谨慎' }).getByRole('button', { name: '确定' }).click();
    }, '删除失败'],
    ['file/upload', () => page.locator('#import-file').setInputFiles({ name: 'pkg.wqv', mimeType: 'application/octet-stream', buffer: Buffer.from('PK') }), '上传失败'],
  ];
  for (const [route, act, title] of cases) {
    const match = routed(route);
    await page.route(match, fail500);
    await act();
    const shown = page.getByRole('dialog', { name: title });
    await shown.locator('.qv-dialog-text').filter({ hasText: /^网络错误 \(500\)$/ }).waitFor({ timeout: BOUND_MS });
    await shown.getByRole('button', { name: '确定' }).click();
    await page.unroute(match);
    await card(page, 'kept').waitFor({ timeout: BOUND_MS });
  }
  assert.ok(existsSync(path.join(f.projects, 'kept', 'main.py')));
  assert.equal(existsSync(path.join(f.projects, 'other')), false);
  assert.equal(existsSync(path.join(f.projects, 'pkg')), false);

  // The list itself: only "加载失败", no card.
  await page.route(routed('model/getlist'), fail500);
  await page.reload({ waitUntil: 'load' });
  await page.locator('#list-state', { hasText: /^加载失败$/ }).waitFor({ timeout: BOUND_MS });
  assert.equal(await page.locator('.qv-card').count(), 0);
});
