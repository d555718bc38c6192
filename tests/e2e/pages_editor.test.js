// The editor page on the real studio: saving with its texts, the tree's menus and uploads,
// text never taken as markup, the editor settings, the dependency button and the
// environment switch.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { BOUND_MS, CREATE_MS, NO_PYTHON, addWheel, createProject, openTab, workspaceFixture } from './pages_support.js';
import { until } from './support.js';

let f;
let shared;

before(async () => {
  if (NO_PYTHON) return;
  f = await workspaceFixture({ tools: true });
  // One project on a real environment, made as the projects page makes one.
  shared = await createProject(f, 'editor_demo');
});
after(async () => f?.close());

async function plainProject(name, files = { 'main.py': 'print("hi")\n' }) {
  const dir = path.join(f.projects, name);
  for (const [rel, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(dir, rel)), { recursive: true });
    await writeFile(path.join(dir, rel), text);
  }
  return dir;
}

async function editorPage(t, name, { problems } = {}) {
  const page = await openTab(t, f);
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  if (problems) page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(`${f.origin}/website/src/editor.html?module=${encodeURIComponent(name)}#token=${f.token}`, { waitUntil: 'load' });
  await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached', timeout: BOUND_MS });
  return page;
}

const toast = (page, text) => page.locator('.qv-toast', { hasText: text }).first();
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const menuItem = (page, text) => page.locator('.context-menu-item:visible').filter({ hasText: exactly(text) });
const treeNode = (page, name) => page.locator('#tree a').filter({ has: page.locator('span.node_name', { hasText: exactly(name) }) });

async function typeInEditor(page, text) {
  await page.locator('.monaco-editor textarea').first().focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

test('Ctrl+S saves the file with "保存完毕"; a refused save and a 500 give their texts', { skip: NO_PYTHON }, async (t) => {
  const dir = await plainProject('save_demo');
  const problems = [];
  const page = await editorPage(t, 'save_demo', { problems });
  assert.equal(await page.title(), 'save_demo | Quorvix');
  await page.locator('.qv-tab.active', { hasText: 'main.py' }).waitFor({ timeout: BOUND_MS });
  await typeInEditor(page, 'x = 1\n');
  await page.keyboard.press('Control+s');
  await toast(page, '保存完毕').waitFor({ timeout: BOUND_MS });
  assert.equal(await readFile(path.join(dir, 'main.py'), 'utf8'), 'print("hi")\nx = 1\n');

  const cases = [
    [{ status: 200, contentType: 'application/json', body: JSON.stringify({ code: 0, msg: '磁盘已满' }) }, '保存失败: 磁盘已满, 请勿关闭页面'],
    [{ status: 500, contentType: 'text/plain', body: 'boom' }, '保存失败: 网络错误 (500), 代码未提交, 请勿关闭页面'],
  ];
  for (const [reply, text] of cases) {
    await page.route('**/api/file/save', (route) => route.fulfill(reply));
    await typeInEditor(page, 'y = 2\n');
    await page.keyboard.press('Control+s');
    await toast(page, text).waitFor({ timeout: BOUND_MS });
    await page.unroute('**/api/file/save');
  }
  assert.equal(await readFile(path.join(dir, 'main.py'), 'utf8'), 'print("hi")\nx = 1\n');
  assert.deepEqual(problems, []);
});

test('the tree creates "util" as util.py, renames in place, copies "引用", takes a drop of two files and downloads through the cookie', { skip: NO_PYTHON }, async (t) => {
  const dir = await plainProject('tree_demo', { 'main.py': 'pass\n', 'a/b/c.py': '', 'res/img/a.png': 'png' });
  await f.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: f.origin });
  const page = await editorPage(t, 'tree_demo');

  await page.locator('#tree-pane').click({ button: 'right', position: { x: 100, y: 400 } });
  await menuItem(page, '创建文件').click();
  const prompt = page.getByRole('dialog', { name: '新建文件' });
  await prompt.locator('input').fill('util');
  await prompt.locator('input').press('Enter');
  await treeNode(page, 'util.py').waitFor({ timeout: BOUND_MS });
  assert.ok(existsSync(path.join(dir, 'util.py')));
  await page.locator('.qv-tab', { hasText: 'util.py' }).waitFor({ timeout: BOUND_MS });

  // "引用" of a module and of a resource, through the clipboard.
  const reference = async (name) => {
    await treeNode(page, name).click({ button: 'right' });
    await menuItem(page, '引用').click();
    await toast(page, '已复制').waitFor({ timeout: BOUND_MS });
    return page.evaluate(() => navigator.clipboard.readText());
  };
  assert.equal(await reference('util.py'), 'from . import util');
  await treeNode(page, 'a').dblclick();
  await treeNode(page, 'b').dblclick();
  assert.equal(await reference('c.py'), 'from .a.b import c');
  await treeNode(page, 'res').dblclick();
  await treeNode(page, 'img').dblclick();
  assert.equal(await reference('a.png'), "R(__file__).res('/img/a.png')");

  // Rename in place: Enter confirms.
  await treeNode(page, 'util.py').click({ button: 'right' });
  await menuItem(page, '重命名').click();
  const input = page.locator('#tree input.rename');
  await input.fill('tools.py');
  await input.press('Enter');
  // The tree shows the typed name at once; the file moves when the service answers.
  await treeNode(page, 'tools.py').waitFor({ timeout: BOUND_MS });
  await until('the file renamed on disk', () => existsSync(path.join(dir, 'tools.py')), { timeoutMs: BOUND_MS });
  assert.equal(existsSync(path.join(dir, 'util.py')), false);

  // Two files dropped on the folder "a".
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['one\n'], 'one.txt'));
    dt.items.add(new File(['two\n'], 'two.txt'));
    const target = [...document.querySelectorAll('#tree a')].find((a) => a.textContent.trim() === 'a');
    for (const type of ['dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.locator('#tree-status', { hasText: '上传完成' }).waitFor({ timeout: BOUND_MS });
  assert.equal(await readFile(path.join(dir, 'a', 'one.txt'), 'utf8'), 'one\n');
  assert.equal(await readFile(path.join(dir, 'a', 'two.txt'), 'utf8'), 'two\n');

  // "下载" opens a plain address: only the cookie carries the token.
  await treeNode(page, 'main.py').click({ button: 'right' });
  // The new window closes as its download starts; the browser reports it on the opener.
  const downloaded = page.waitForEvent('download', { timeout: BOUND_MS });
  await menuItem(page, '下载').click();
  const download = await downloaded;
  assert.doesNotMatch(download.url(), /token=/);
  const saved = path.join(f.root, 'downloaded.py');
  await download.saveAs(saved);
  assert.equal(await readFile(saved, 'utf8'), 'pass\n');
});

// A ZIP of the entries, made by Python's zipfile.
async function zipOf(entries) {
  const out = path.join(f.root, `archive-${Date.now()}.zip`);
  const script = 'import json, sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w") as z:\n    for k, v in json.loads(sys.argv[2]).items():\n        z.writestr(k, v)\n';
  await promisify(execFile)('python3', ['-c', script, out, JSON.stringify(entries)]);
  return readFile(out);
}

// Chooses the file in the picker that opening the menu item shows.
async function pickThrough(page, item, file) {
  const chooser = page.waitForEvent('filechooser', { timeout: BOUND_MS });
  await menuItem(page, item).click();
  await (await chooser).setFiles(file);
}

test('"上传文件" puts one picked file into the folder or the top; "UI导入(.qvui)" unpacks into res/ui, and a file that is no ZIP gives its text', { skip: NO_PYTHON }, async (t) => {
  const dir = await plainProject('upload_demo', { 'main.py': 'pass\n', 'lib/keep.py': '', 'res/ui/old.json': '{}' });
  const page = await editorPage(t, 'upload_demo');
  await treeNode(page, 'lib').dblclick();
  await treeNode(page, 'keep.py').waitFor();
  const cases = [
    ['a folder', () => treeNode(page, 'lib').click({ button: 'right' }), 'lib/into-folder.txt'],
    ['the empty area', () => page.locator('#tree-pane').click({ button: 'right', position: { x: 100, y: 400 } }), 'at-top.txt'],
  ];
  for (const [where, open, rel] of cases) {
    await open();
    await pickThrough(page, '上传文件', { name: path.basename(rel), mimeType: 'text/plain', buffer: Buffer.from(`${where}\n`) });
    // The tree is reloaded with the folder still open.
    await treeNode(page, path.basename(rel)).waitFor();
    assert.equal(await readFile(path.join(dir, rel), 'utf8'), `${where}\n`, where);
  }

  await treeNode(page, 'res').dblclick();
  await treeNode(page, 'ui').click({ button: 'right' });
  await pickThrough(page, 'UI导入(.qvui)', { name: 'form.qvui', mimeType: 'application/zip', buffer: await zipOf({ 'page.json': '{"a": 1}', 'img/b.txt': 'b' }) });
  await until('the archive unpacked', () => existsSync(path.join(dir, 'res', 'ui', 'img', 'b.txt')));
  assert.equal(await readFile(path.join(dir, 'res', 'ui', 'page.json'), 'utf8'), '{"a": 1}');
  assert.equal(await readFile(path.join(dir, 'res', 'ui', 'old.json'), 'utf8'), '{}');
  assert.equal(existsSync(path.join(dir, 'res', 'ui', 'form.qvui')), false);
  await treeNode(page, 'ui').dblclick();
  await treeNode(page, 'page.json').waitFor();

  await treeNode(page, 'ui').click({ button: 'right' });
  await pickThrough(page, 'UI导入(.qvui)', { name: 'bad.qvui', mimeType: 'application/zip', buffer: Buffer.from('not a zip') });
  const failed = page.getByRole('dialog', { name: '上传失败' });
  await failed.locator('.qv-dialog-text').filter({ hasText: exactly('上传失败: 上传文件不是有效的 ZIP 压缩包') }).waitFor();
  await failed.getByRole('button', { name: '确定' }).click();
  assert.equal(existsSync(path.join(dir, 'res', 'ui', 'bad.qvui')), false);
});

test('open tabs and the active one come back for the project; a tab whose file went is left out', { skip: NO_PYTHON }, async (t) => {
  const dir = await plainProject('tabs_demo', { 'main.py': 'pass\n', 'one.py': '1\n', 'two.py': '2\n' });
  const page = await editorPage(t, 'tabs_demo');
  await page.locator('.qv-tab.active', { hasText: 'main.py' }).waitFor();
  await treeNode(page, 'one.py').click();
  await treeNode(page, 'two.py').click();
  await page.locator('.qv-tab', { hasText: 'one.py' }).click();
  const tabs = () => page.locator('.qv-tab span:first-child').allTextContents();
  assert.deepEqual(await tabs(), ['main.py', 'one.py', 'two.py']);
  await rm(path.join(dir, 'two.py'));
  await page.reload({ waitUntil: 'load' });
  await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached' });
  assert.deepEqual(await tabs(), ['main.py', 'one.py']);
  assert.equal(await page.locator('.qv-tab.active span:first-child').textContent(), 'one.py');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('editor_tabs_tabs_demo'))), [
    'sdcard/korvalune/model/tabs_demo/main.py',
    'sdcard/korvalune/model/tabs_demo/one.py',
  ]);
});

test('a file named as markup is shown as text and runs nothing', { skip: NO_PYTHON }, async (t) => {
  const name = '<img src=x onerror=window.__p=1>.py';
  await plainProject('markup_demo', { 'main.py': 'pass\n', [name]: 'print(1)\n' });
  const page = await editorPage(t, 'markup_demo');
  await treeNode(page, name).waitFor({ timeout: BOUND_MS });
  await treeNode(page, name).click();
  await page.locator('.qv-tab', { hasText: name }).waitFor({ timeout: BOUND_MS });
  assert.equal(await page.locator('#tree img[src="x"], #tabs img').count(), 0);
  assert.equal(await page.evaluate(() => window.__p), undefined);
});

test('the font size stops at 10 and 30 and is stored as "Npx"', { skip: NO_PYTHON }, async (t) => {
  await plainProject('font_demo');
  const page = await editorPage(t, 'font_demo');
  const config = path.join(f.data, 'editor_config.json');
  const size = () => page.locator('#font-size').textContent();
  const start = parseInt(await size(), 10);
  for (let i = start; i > 10; i--) await page.getByRole('button', { name: '减小字号' }).click();
  assert.equal(await size(), '10px');
  await page.getByRole('button', { name: '减小字号' }).click();
  assert.equal(await size(), '10px');
  await page.locator('.monaco-editor textarea').first().focus();
  for (let i = 10; i < 31; i++) await page.keyboard.press('Control+Equal');
  assert.equal(await size(), '30px');
  await page.keyboard.press('Control+Minus');
  assert.equal(await size(), '29px');
  for (let i = 29; i > 15; i--) await page.getByRole('button', { name: '减小字号' }).click();
  await page.waitForFunction(async () => true);
  const stored = async () => {
    try {
      return JSON.parse(await readFile(config, 'utf8')).editor_fontsize;
    } catch {
      return null;
    }
  };
  for (let i = 0; i < 100 && (await stored()) !== '15px'; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(await stored(), '15px');
  // A new page starts at the stored size.
  await page.reload({ waitUntil: 'load' });
  await page.locator('#font-size', { hasText: '15px' }).waitFor({ timeout: BOUND_MS });
});

test('a dependency from the index: the button counts it, a click installs it; the environment switch waits for saved tabs', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  await addWheel(f, 'qv-demo-dep', '1.0', 'qv_demo_dep', 'VALUE = 42\n');
  const build = path.join(shared.folder, 'build.qv');
  const config = JSON.parse(await readFile(build, 'utf8'));
  config.pip.install = ['qv-demo-dep'];
  await writeFile(build, `${JSON.stringify(config, null, 4)}\n`);
  const page = await editorPage(t, 'editor_demo');
  const button = page.locator('#btn-deps');
  await button.filter({ hasText: '同步 build.qv 依赖（待安装 1 个）' }).waitFor({ timeout: BOUND_MS });
  await button.click();
  await toast(page, '已安装 1 个工程依赖').waitFor({ timeout: CREATE_MS });
  await button.filter({ hasText: '同步 build.qv 依赖（已是最新）' }).waitFor({ timeout: BOUND_MS });

  // A modified tab keeps the environment as it is.
  await page.locator('.qv-tab.active').waitFor({ timeout: BOUND_MS });
  await typeInEditor(page, '# changed\n');
  const select = page.getByLabel('Python 环境');
  assert.equal(await select.inputValue(), shared.environmentId);
  await select.selectOption('__new');
  await page.getByRole('dialog', { name: '切换环境' }).getByText('请先保存所有已修改的文件，再切换 Python 环境').waitFor({ timeout: BOUND_MS });
  assert.equal(await select.inputValue(), shared.environmentId);
});

test('build.qv is checked by its schema: a trailing comma is marked, the python section is not', { skip: NO_PYTHON }, async (t) => {
  const page = await editorPage(t, 'editor_demo');
  await treeNode(page, 'build.qv').click();
  await page.locator('.qv-tab.active', { hasText: 'build.qv' }).waitFor();
  const markers = () => page.evaluate(() => window.monaco.editor.getModelMarkers({}).filter((m) => m.resource.path.endsWith('/build.qv')).map((m) => m.message));
  const original = await readFile(path.join(shared.folder, 'build.qv'), 'utf8');
  assert.match(original, /"python"/);
  await page.evaluate((text) => window.monaco.editor.getModels().find((m) => m.uri.path.endsWith('/build.qv')).setValue(text), original.replace(/\]\s*\n(\s*)\}\s*\n\}\s*$/, '],\n$1}\n}\n'));
  await page.waitForFunction(() => window.monaco.editor.getModelMarkers({}).some((m) => m.resource.path.endsWith('/build.qv')), null, { timeout: BOUND_MS });
  assert.ok((await markers()).length >= 1, JSON.stringify(await markers()));
  await page.evaluate((text) => window.monaco.editor.getModels().find((m) => m.uri.path.endsWith('/build.qv')).setValue(text), original);
  await page.waitForFunction(() => !window.monaco.editor.getModelMarkers({}).some((m) => m.resource.path.endsWith('/build.qv')), null, { timeout: BOUND_MS });
  // Missing required keys are marked too.
  await page.evaluate(() => window.monaco.editor.getModels().find((m) => m.uri.path.endsWith('/build.qv')).setValue('{"python": {"version": "3.11"}}'));
  await page.waitForFunction(() => window.monaco.editor.getModelMarkers({}).some((m) => m.resource.path.endsWith('/build.qv')), null, { timeout: BOUND_MS });
  const missing = await markers();
  assert.ok(missing.some((m) => m.includes('name')), JSON.stringify(missing));
});
