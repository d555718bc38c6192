// The editor page on the real studio: saving with its texts, the tree's menus and uploads,
// text never taken as markup, the editor settings, the panels' sizes, the dependency button
// with the package list, the environment switch and the output's import hints.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { BOUND_MS, CREATE_MS, NO_PYTHON, PYTHON, addWheel, createProject, openEditor, openTab, workspaceFixture } from './pages_support.js';
import { repoRoot, until } from './support.js';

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
// A menu closing slides away for a while on a busy machine, beside the one just opened: the
// newest menu is the last one added to the page.
const menuItem = (page, text) =>
  page.locator('ul.context-menu-root:visible').last().locator('.context-menu-item').filter({ hasText: exactly(text) });
const treeNode = (page, name) => page.locator('#tree a').filter({ has: page.locator('span.node_name', { hasText: exactly(name) }) });
// Opens a folder and waits until the tree is at rest: the folder's children slide into view,
// and a click on one of them meanwhile may land on a row that is still moving.
async function openFolder(page, name) {
  await treeNode(page, name).dblclick();
  await page.waitForFunction(() => window.jQuery('#tree :animated').length === 0);
}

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
  await openFolder(page, 'a');
  await openFolder(page, 'b');
  assert.equal(await reference('c.py'), 'from .a.b import c');
  await openFolder(page, 'res');
  await openFolder(page, 'img');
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
  await openFolder(page, 'lib');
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

  await openFolder(page, 'res');
  await treeNode(page, 'ui').click({ button: 'right' });
  await pickThrough(page, 'UI导入(.qvui)', { name: 'form.qvui', mimeType: 'application/zip', buffer: await zipOf({ 'page.json': '{"a": 1}', 'img/b.txt': 'b' }) });
  await until('the archive unpacked', () => existsSync(path.join(dir, 'res', 'ui', 'img', 'b.txt')));
  assert.equal(await readFile(path.join(dir, 'res', 'ui', 'page.json'), 'utf8'), '{"a": 1}');
  assert.equal(await readFile(path.join(dir, 'res', 'ui', 'old.json'), 'utf8'), '{}');
  assert.equal(existsSync(path.join(dir, 'res', 'ui', 'form.qvui')), false);
  await openFolder(page, 'ui');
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

// Every visible child of the bar on one row: their vertical extents all overlap.
async function oneRow(bar) {
  return bar.evaluate((node) => {
    const boxes = [...node.children].map((c) => c.getBoundingClientRect()).filter((r) => r.width > 0);
    return boxes.every((a) => boxes.every((b) => a.top < b.bottom && b.top < a.bottom)) && node.scrollWidth <= node.clientWidth;
  });
}

test('the toolbar keeps one row: what has no room is in "更多" and works there; toasts leave the controls free', { skip: NO_PYTHON }, async (t) => {
  await plainProject('bar_demo', { 'main.py': 'print("hi")\n', 'build.qv': '{"name":"bar_demo","version":"1.0.0","entry":"main.py","parameters":[],"pip":{"options":[],"install":[]}}\n' });
  const page = await editorPage(t, 'bar_demo');
  const bar = page.locator('.qv-editor-bar');
  const moreButton = page.getByRole('button', { name: '更多' });
  // The editor's frame in the main window at its default 1180 x 760, then wider ones.
  for (const width of [900, 1180, 1600]) {
    await page.setViewportSize({ width, height: 651 });
    await page.locator('#btn-deps:not([hidden])').waitFor({ timeout: BOUND_MS });
    await until(`one row at ${width}`, async () => ((await oneRow(bar)) ? true : null));
    const output = page.locator('.qv-output-bar');
    assert.ok(await oneRow(output), `the output bar at ${width}`);
    // "输出", "暂停" and "清空" each on one line.
    for (const name of ['输出', '暂停', '清空']) {
      const box = await output.getByText(name, { exact: true }).boundingBox();
      assert.ok(box.height < 2 * 16, `${name} at ${width}: ${box.height}px high`);
    }
  }
  // Nothing moves while there is room; at the frame's width the last controls are in the menu.
  assert.equal(await page.locator('#bar-overflow > *').count(), 0);
  await page.setViewportSize({ width: 900, height: 651 });
  await until('controls in the menu', async () => ((await page.locator('#bar-overflow #font-up').count()) ? true : null));
  assert.equal(await page.getByRole('button', { name: '增大字号' }).isVisible(), false);
  await moreButton.click();
  const size = parseInt(await page.locator('#font-size').textContent(), 10);
  await page.getByRole('button', { name: '增大字号' }).click();
  assert.equal(await page.locator('#font-size').textContent(), `${size + 1}px`);
  await page.getByRole('button', { name: '减小字号' }).click();
  // Wider again: the controls are back in the bar, in their places.
  await moreButton.click();
  await page.setViewportSize({ width: 1600, height: 651 });
  await until('controls back', async () => ((await page.locator('#bar-overflow > *').count()) === 0 ? true : null));
  const order = await bar.evaluate((node) => [...node.querySelectorAll('#btn-wqv, [data-tool="windows"], #font-up, #autocode')].map((e) => e.id || e.dataset.tool));
  assert.deepEqual(order, ['btn-wqv', 'windows', 'font-up', 'autocode']);

  // A toast neither covers the toolbar nor takes a click.
  await page.setViewportSize({ width: 900, height: 651 });
  await page.locator('.qv-tab.active', { hasText: 'main.py' }).waitFor({ timeout: BOUND_MS });
  await typeInEditor(page, 'x = 1\n');
  await page.keyboard.press('Control+s');
  const shown = toast(page, '保存完毕');
  await shown.waitFor({ timeout: BOUND_MS });
  const [barBox, toastBox] = [await bar.boundingBox(), await shown.boundingBox()];
  assert.ok(toastBox.y >= barBox.y + barBox.height, `toast at ${toastBox.y}, toolbar to ${barBox.y + barBox.height}`);
  assert.equal(await shown.evaluate((n) => getComputedStyle(n.parentElement).pointerEvents), 'none');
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
  const packages = page.getByRole('region', { name: '依赖包' });
  const listed = () => packages.locator('li').allTextContents();
  assert.deepEqual(await listed(), ['qv-demo-dep']);
  assert.equal(await packages.locator('#package-count').textContent(), '1 个');

  // A second package written behind the page's back: the list shows it once the button ran.
  await addWheel(f, 'qv-demo-two', '1.0', 'qv_demo_two', 'VALUE = 2\n');
  config.pip.install = ['qv-demo-dep', 'qv-demo-two'];
  await writeFile(build, `${JSON.stringify(config, null, 4)}\n`);
  assert.deepEqual(await listed(), ['qv-demo-dep']);
  await button.click();
  await toast(page, '已安装 1 个工程依赖').waitFor({ timeout: CREATE_MS });
  await packages.locator('#package-count', { hasText: '2 个' }).waitFor({ timeout: BOUND_MS });
  assert.deepEqual(await listed(), ['qv-demo-dep', 'qv-demo-two']);

  // A modified tab keeps the environment as it is.
  await page.locator('.qv-tab.active').waitFor({ timeout: BOUND_MS });
  await typeInEditor(page, '# changed\n');
  const select = page.getByLabel('Python 环境');
  assert.equal(await select.inputValue(), shared.environmentId);
  await select.selectOption('__new');
  await page.getByRole('dialog', { name: '切换环境' }).getByText('请先保存所有已修改的文件，再切换 Python 环境').waitFor({ timeout: BOUND_MS });
  assert.equal(await select.inputValue(), shared.environmentId);
});

test('"+ 新建环境" says first that build.qv will change, then shows the creation\'s stages, binds and reloads', { skip: NO_PYTHON, timeout: 2 * CREATE_MS }, async (t) => {
  const dir = await plainProject('env_demo', { 'main.py': 'print("hi")\n' });
  const build = path.join(dir, 'build.qv');
  const original = `${JSON.stringify({ name: 'env_demo', version: '1.0.0', entry: 'main.py', parameters: [], python: { version: '3.13', requires: '>=3.13,<3.14' }, pip: { options: [], install: [] } }, null, 4)}\n`;
  await writeFile(build, original);
  const page = await editorPage(t, 'env_demo');
  let posts = 0;
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().includes('/api/env-creations')) posts++;
  });
  const select = page.getByLabel('Python 环境');
  const ask = async () => {
    await select.selectOption('__new');
    const prompt = page.getByRole('dialog', { name: '新建环境' });
    await prompt.getByRole('textbox').fill(PYTHON);
    await prompt.getByRole('button', { name: '确定' }).click();
    const warn = page.getByRole('dialog', { name: '切换 Python 环境' });
    await warn.getByText(`切换后 build.qv 的 "python" 将改为 Python ${PYTHON}（现为 3.13）。`).waitFor({ timeout: BOUND_MS });
    return warn;
  };
  // Declined: nothing is made and the file stays as it was.
  await (await ask()).getByRole('button', { name: '取消' }).click();
  assert.equal(posts, 0);
  assert.equal(await select.inputValue(), '');
  assert.equal(await readFile(build, 'utf8'), original);

  await (await ask()).getByRole('button', { name: '确定' }).click();
  const progress = page.getByRole('dialog', { name: `正在创建 Python ${PYTHON} 环境` });
  await progress.waitFor({ timeout: BOUND_MS });
  const stage = await progress.locator('[data-stage]').textContent();
  assert.ok(stage, 'a stage is shown');
  const binding = path.join(dir, '.quorvix', 'environment.json');
  await until('the binding', () => (existsSync(binding) ? true : null), { timeoutMs: CREATE_MS });
  const bound = JSON.parse(await readFile(binding, 'utf8'));
  // The page reloads with the new environment chosen.
  await until('the reloaded choice', async () => ((await select.inputValue().catch(() => '')) === bound.environmentId ? true : null), { timeoutMs: BOUND_MS });
  assert.equal(posts, 1);
  assert.equal(JSON.parse(await readFile(build, 'utf8')).python.version, PYTHON);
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

test('the splitters resize the tree and the output; the sizes come back after a reload and are fitted to the window', { skip: NO_PYTHON }, async (t) => {
  await plainProject('split_demo');
  const page = await editorPage(t, 'split_demo');
  const box = (selector) => page.locator(selector).boundingBox();
  const drag = async (name, dx, dy) => {
    const handle = await page.getByRole('separator', { name }).boundingBox();
    const x = handle.x + handle.width / 2;
    const y = handle.y + handle.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx / 2, y + dy / 2);
    await page.mouse.move(x + dx, y + dy);
    await page.mouse.up();
  };
  const near = (got, want, what) => assert.ok(Math.abs(got - want) <= 2, `${what}: ${got} against ${want}`);

  const tree = (await box('#side')).width;
  const output = (await box('#output')).height;
  await drag('调整文件树宽度', 150, 0);
  await drag('调整输出面板高度', 0, -100);
  near((await box('#side')).width, tree + 150, 'tree after the drag');
  near((await box('#output')).height, output + 100, 'output after the drag');
  const stored = await page.evaluate(() => ['editor_split_x', 'editor_split_y_editor', 'editor_split_y_console'].map((k) => Number(localStorage.getItem(k))));
  assert.ok(stored.every((v) => v > 0 && v < 100), JSON.stringify(stored));
  near(stored[1] + stored[2], 100, 'the two heights');
  // The code editor follows the panels.
  const code = await box('#code-host');
  near((await box('.monaco-editor')).height, code.height, 'code editor height');

  const main = await box('.qv-editor-main');
  const reloaded = async () => {
    await page.reload({ waitUntil: 'load' });
    await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached' });
  };
  await reloaded();
  near((await box('#side')).width, tree + 150, 'tree after the reload');
  near((await box('#output')).height, output + 100, 'output after the reload');

  // Stored sizes the window cannot hold leave the code its room; text that is no size is passed over.
  const cases = [
    [{ editor_split_x: '97', editor_split_y_editor: '2', editor_split_y_console: '98' }, (side, out, center) => {
      assert.ok(center.width >= 320 - 1, `centre ${center.width}`);
      assert.ok((side.width) > main.width / 2, `tree ${side.width}`);
      assert.ok(out.height < center.height - 120, `output ${out.height} of ${center.height}`);
    }],
    [{ editor_split_x: 'wide', editor_split_y_editor: '-5', editor_split_y_console: '' }, (side, out) => {
      near(side.width, 260, 'default tree');
      near(out.height, 240, 'default output');
    }],
  ];
  for (const [values, check] of cases) {
    await page.evaluate((v) => Object.entries(v).forEach(([k, x]) => localStorage.setItem(k, x)), values);
    await reloaded();
    check(await box('#side'), await box('#output'), await box('#center'));
  }
});

test('the completion option is a choice stored by its text; with no file open the code editor is in Python mode and takes no keys', { skip: NO_PYTHON }, async (t) => {
  await plainProject('complete_demo', { 'lib.py': 'pass\n' });
  const config = path.join(f.data, 'editor_config.json');
  const page = await editorPage(t, 'complete_demo');
  assert.equal(await page.locator('.qv-tab').count(), 0);
  const editor = () =>
    page.evaluate(() => {
      const e = window.monaco.editor.getEditors()[0];
      const { EditorOption } = window.monaco.editor;
      const quick = Object.values(e.getOption(EditorOption.quickSuggestions)).some((v) => v !== 'off');
      return { language: e.getModel()?.getLanguageId(), readOnly: e.getOption(EditorOption.readOnly), quick, text: e.getValue() };
    });
  assert.deepEqual(await editor(), { language: 'python', readOnly: true, quick: true, text: '' });
  await page.locator('.monaco-editor').first().click();
  await page.keyboard.type('abc');
  assert.equal((await editor()).text, '');

  const choice = page.getByLabel('代码补全');
  assert.deepEqual(await choice.locator('option').allTextContents(), ['输入时提示', '仅 Ctrl+空格']);
  assert.equal(await choice.inputValue(), '输入时提示');
  await choice.selectOption('仅 Ctrl+空格');
  assert.equal((await editor()).quick, false);
  await until('the option stored', async () => {
    try {
      return JSON.parse(await readFile(config, 'utf8')).editor_autocode === '仅 Ctrl+空格';
    } catch {
      return false;
    }
  }, { timeoutMs: BOUND_MS });
  await page.reload({ waitUntil: 'load' });
  await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached' });
  assert.equal(await choice.inputValue(), '仅 Ctrl+空格');
  assert.equal((await editor()).quick, false);

  // An opened file takes keys.
  await treeNode(page, 'lib.py').click();
  await page.locator('.qv-tab.active', { hasText: 'lib.py' }).waitFor();
  await typeInEditor(page, 'x = 1\n');
  assert.deepEqual(await editor(), { language: 'python', readOnly: false, quick: false, text: 'pass\nx = 1\n' });
});

test('a "NameError" line in the output gets the import hint the service lists, and none from its empty list', { skip: NO_PYTHON }, async (t) => {
  await plainProject('hint_demo');
  const line = "Traceback (most recent call last):\nNameError: name 'np' is not defined\n";
  const cases = [
    ['the service\'s own list', null, []],
    ['a list naming np', [{ name: 'pd', import: 'import pandas as pd' }, { name: 'np', import: 'import numpy as np' }], ['[提示] np 未定义，可以导入: import numpy as np']],
  ];
  for (const [label, list, hints] of cases) {
    const asked = [];
    const page = await openTab(t, f);
    await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/tool/editor/api') asked.push(r.url());
    });
    if (list) await page.route('**/api/tool/editor/api*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 1, data: list }) }));
    let socket;
    await page.routeWebSocket(/\/log\//, (ws) => {
      socket = ws;
    });
    await page.goto(`${f.origin}/website/src/editor.html?module=hint_demo#token=${f.token}`, { waitUntil: 'load' });
    await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached', timeout: BOUND_MS });
    assert.equal(asked.length, 1, label);
    await page.locator('#log', { hasText: '[系统] 连接成功' }).waitFor();
    socket.send(JSON.stringify({ type: 'e', msg: line, time: '10:00:00' }));
    await page.locator('#log', { hasText: "NameError: name 'np' is not defined" }).waitFor();
    // A record sent after the line: once it shows, any hint of the line would have too.
    socket.send(JSON.stringify({ type: 'i', msg: 'done\n', time: '10:00:01' }));
    await page.locator('#log', { hasText: 'done' }).waitFor();
    assert.deepEqual(await page.locator('#log .qv-msg', { hasText: '[提示]' }).allTextContents(), hints, label);
    await page.close();
  }
});

test('open tabs follow a rename of their file or folder, unsaved text included; saving writes the new path', { skip: NO_PYTHON }, async (t) => {
  const dir = await plainProject('follow_demo', { 'main.py': 'pass\n', 'pkg/mod.py': 'a = 1\n', 'note.py': 'n = 1\n' });
  const page = await editorPage(t, 'follow_demo');
  await openFolder(page, 'pkg');
  await treeNode(page, 'mod.py').click();
  await page.locator('.qv-tab.active', { hasText: 'mod.py' }).waitFor();
  await typeInEditor(page, 'b = 2\n');
  await treeNode(page, 'note.py').click();
  await page.locator('.qv-tab.active', { hasText: 'note.py' }).waitFor();
  await typeInEditor(page, 'm = 2\n');

  const rename = async (from, to) => {
    await treeNode(page, from).click({ button: 'right' });
    await menuItem(page, '重命名').click();
    const input = page.locator('#tree input.rename');
    await input.fill(to);
    await input.press('Enter');
    await treeNode(page, to).waitFor();
  };
  await rename('pkg', 'lib');
  await until('the folder renamed', () => existsSync(path.join(dir, 'lib', 'mod.py')), { timeoutMs: BOUND_MS });
  await rename('note.py', 'memo.py');
  await page.locator('.qv-tab', { hasText: 'memo.py' }).waitFor();
  const root = 'sdcard/korvalune/model/follow_demo';
  assert.deepEqual(await page.locator('.qv-tab').evaluateAll((tabs) => tabs.map((n) => n.title)), [`${root}/main.py`, `${root}/lib/mod.py`, `${root}/memo.py`]);
  assert.equal(await page.locator('.qv-tab .qv-dirty').count(), 2);
  assert.equal(await page.locator('.qv-dialog').count(), 0);

  for (const name of ['mod.py', 'memo.py']) {
    await page.locator('.qv-tab', { hasText: name }).click();
    await page.keyboard.press('Control+s');
    await until(`${name} saved`, async () => (await page.locator('.qv-tab', { hasText: name }).locator('.qv-dirty').count()) === 0, { timeoutMs: BOUND_MS });
  }
  assert.equal(await readFile(path.join(dir, 'lib', 'mod.py'), 'utf8'), 'a = 1\nb = 2\n');
  assert.equal(await readFile(path.join(dir, 'memo.py'), 'utf8'), 'n = 1\nm = 2\n');
  assert.equal(existsSync(path.join(dir, 'pkg')), false);
  assert.equal(existsSync(path.join(dir, 'note.py')), false);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('editor_tabs_follow_demo'))), [`${root}/main.py`, `${root}/lib/mod.py`, `${root}/memo.py`]);
});

test('keys typed while a new file is being made go nowhere; the new tab takes the next ones', { skip: NO_PYTHON }, async (t) => {
  const dir = await plainProject('create_demo', { 'main.py': 'pass\n' });
  const page = await editorPage(t, 'create_demo');
  await page.locator('.qv-tab.active', { hasText: 'main.py' }).waitFor();
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  let asked;
  const seen = new Promise((resolve) => {
    asked = resolve;
  });
  await page.route('**/api/file/create', async (route) => {
    asked();
    await held;
    await route.continue();
  });
  await page.locator('#tree-pane').click({ button: 'right', position: { x: 100, y: 400 } });
  await menuItem(page, '创建文件').click();
  const prompt = page.getByRole('dialog', { name: '新建文件' });
  await prompt.locator('input').fill('fresh');
  await prompt.locator('input').press('Enter');
  await seen;
  await page.locator('.monaco-editor textarea').first().focus();
  await page.keyboard.type('zzz');
  release();
  await page.locator('.qv-tab.active', { hasText: 'fresh.py' }).waitFor();
  await page.keyboard.type('ok = 1');
  const text = (name) => page.evaluate((n) => window.monaco.editor.getModels().find((m) => m.uri.path === `/${n}`).getValue(), name);
  assert.equal(await text('main.py'), 'pass\n');
  assert.equal(await text('fresh.py'), 'ok = 1');
  assert.equal(await readFile(path.join(dir, 'main.py'), 'utf8'), 'pass\n');
});

test('a file over the save limit opens for reading only with a notice; a save or an upload over the limits says so before sending', { skip: NO_PYTHON }, async (t) => {
  const big = `${'# 0123456789abcdef\n'.repeat(160_000)}`;
  assert.ok(Buffer.byteLength(big) > 2 * 1024 * 1024);
  const dir = await plainProject('limit_demo', { 'main.py': 'pass\n', 'big.py': big });
  const page = await editorPage(t, 'limit_demo');
  const sent = [];
  page.on('request', (r) => {
    if (/\/api\/file\/(save|upload)/.test(new URL(r.url()).pathname)) sent.push(r.url());
  });
  const note = page.getByRole('note');
  assert.equal(await note.isVisible(), false);
  await treeNode(page, 'big.py').click();
  await page.locator('.qv-tab.active', { hasText: 'big.py' }).waitFor();
  await note.filter({ hasText: '此文件超过 2 MB' }).waitFor();
  await typeInEditor(page, 'x = 1\n');
  assert.equal(await page.locator('.qv-tab.active .qv-dirty').count(), 0);
  await page.locator('.qv-tab', { hasText: 'main.py' }).click();
  assert.equal(await note.isVisible(), false);

  // A small file that grew past the limit in the editor.
  await page.evaluate((n) => window.monaco.editor.getModels().find((m) => m.uri.path === '/main.py').setValue('#'.repeat(n)), 2 * 1024 * 1024 + 1);
  await page.keyboard.press('Control+s');
  await toast(page, '保存失败: 文件超过 2 MB, 请勿关闭页面').waitFor();
  assert.equal(await readFile(path.join(dir, 'main.py'), 'utf8'), 'pass\n');

  const huge = path.join(f.root, 'huge.bin');
  await writeFile(huge, Buffer.alloc(50 * 1024 * 1024 + 1));
  await page.locator('#tree-pane').click({ button: 'right', position: { x: 100, y: 400 } });
  await pickThrough(page, '上传文件', huge);
  await page.getByRole('dialog', { name: '上传失败' }).getByText('上传内容超过 50 MB').waitFor();
  assert.deepEqual(sent, []);
  assert.equal(existsSync(path.join(dir, 'huge.bin')), false);
});

test('a failed dependency install shows its first line in the toast and the whole text in the output', { skip: NO_PYTHON }, async (t) => {
  await plainProject('install_fail_demo', { 'main.py': 'pass\n', 'build.qv': JSON.stringify({ name: 'x', version: '1.0.0', entry: 'main.py', parameters: [], pip: { options: [], install: ['qv-missing'] } }) });
  const page = await editorPage(t, 'install_fail_demo');
  const installer = ['依赖安装失败: pip 退出码 1', 'ERROR: Could not find a version that satisfies the requirement qv-missing', 'ERROR: No matching distribution found for qv-missing'];
  await page.route('**/api/model/dependencies?*', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 1, data: { changed: true, install: ['qv-missing'], remove: [], options: [], requirements: ['qv-missing'] } }) }),
  );
  await page.route('**/api/model/dependencies/install*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 0, msg: installer.join('\n') }) }));
  await page.locator('#btn-deps').click();
  const shown = toast(page, installer[0]);
  await shown.waitFor();
  assert.equal(await shown.locator('strong').textContent(), installer[0]);
  assert.equal(await shown.locator('div').textContent(), '完整信息见底部输出');
  assert.equal((await shown.textContent()).includes('No matching distribution'), false);
  await page.locator('#log', { hasText: installer[2] }).waitFor();
  const lines = await page.locator('#log .qv-log-line.type-e .qv-msg').allTextContents();
  assert.deepEqual(lines.filter((l) => installer.includes(l)), installer);
});

test('the output shows the open project\'s run log only, and says how many earlier lines it let go', { skip: NO_PYTHON }, async (t) => {
  await plainProject('own_log_demo');
  const page = await openTab(t, f);
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  let socket;
  await page.routeWebSocket(/\/log\//, (ws) => {
    socket = ws;
  });
  await page.goto(`${f.origin}/website/src/editor.html?module=own_log_demo#token=${f.token}`, { waitUntil: 'load' });
  await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached', timeout: BOUND_MS });
  await page.locator('#log', { hasText: '[系统] 连接成功' }).waitFor();
  const send = (module, msg) => socket.send(JSON.stringify({ module, msg: `${msg}\n`, time: '10:00:00', type: 'i' }));
  send('other_project', 'from another run');
  send('', 'from no run');
  send('own_log_demo', 'line 0');
  await page.locator('#log', { hasText: 'line 0' }).waitFor();
  const texts = () => page.locator('#log .qv-msg').allTextContents();
  assert.deepEqual(await texts(), ['[系统] 连接成功', 'from no run', 'line 0']);
  const dropped = page.locator('#log-dropped');
  assert.equal(await dropped.isVisible(), false);
  for (let i = 1; i <= 500; i++) send('own_log_demo', `line ${i}`);
  await page.locator('#log', { hasText: 'line 500' }).waitFor();
  // 503 lines with the connected one: cut back to 400 once the 501st came, then 2 more.
  await dropped.filter({ hasText: /^已省略较早的 \d+ 行输出$/ }).waitFor();
  const count = Number(/\d+/.exec(await dropped.textContent())[0]);
  assert.equal(count + (await page.locator('#log .qv-log-line').count()), 503);
  await page.getByRole('button', { name: '清空' }).click();
  assert.equal(await dropped.isVisible(), false);
});

test('the page\'s own code comes in one module that needs no other', { skip: NO_PYTHON }, async (t) => {
  // The page as built: its source names the modules, the build puts them in one file.
  const website = path.join(repoRoot, 'desktop/frontend/dist/website');
  const html = await readFile(path.join(website, 'src/editor.html'), 'utf8');
  const roots = [...html.matchAll(/<script type="module" src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  assert.deepEqual(roots, ['/website/js/editor/main.bundle.js']);
  assert.deepEqual([...html.matchAll(/rel="modulepreload"/g)], [], 'a module preloaded besides the bundle');
  // Open, the page asks for no script of ours but the early theme and the bundle.
  await plainProject('bundle_demo');
  const asked = [];
  const page = await openEditor(t, f, 'bundle_demo', {
    before: (p) =>
      p.on('request', (r) => {
        const { pathname } = new URL(r.url());
        if (pathname.endsWith('.js') && !pathname.startsWith('/website/vendor/')) asked.push(pathname);
      }),
  });
  await page.locator('.monaco-editor .view-line', { hasText: 'print("hi")' }).waitFor();
  assert.deepEqual(asked.sort(), ['/website/js/editor/main.bundle.js', '/website/js/theme-early.js']);
});

test('each of the code editor\'s files is fetched once and found, the early ones included', { skip: NO_PYTHON }, async (t) => {
  await plainProject('fetch_demo');
  const html = await readFile(path.join(repoRoot, 'desktop/frontend/dist/website/src/editor.html'), 'utf8');
  const early = [...html.matchAll(/<link rel="preload" href="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(early.length > 0, 'no preloads found');
  const fetched = [];
  const page = await openTab(t, f);
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/website/vendor/monaco/')) fetched.push([url.pathname, r.status()]);
  });
  await page.goto(`${f.origin}/website/src/editor.html?module=fetch_demo#token=${f.token}`, { waitUntil: 'load' });
  await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached', timeout: BOUND_MS });
  await page.locator('.monaco-editor .view-line', { hasText: 'print("hi")' }).waitFor();
  // A copy fetched early that the loader does not take is asked for a second time.
  const paths = fetched.map(([p]) => p);
  assert.deepEqual(paths.filter((p, i) => paths.indexOf(p) !== i), [], 'fetched twice');
  assert.deepEqual(fetched.filter(([, status]) => status !== 200), []);
  for (const p of [...early, '/website/vendor/monaco/vs/editor/editor.main.js']) assert.ok(paths.includes(p), `${p} not fetched`);
});

test('the language client\'s settings are asked for once; a refusal is one line in the output and the file still opens', { skip: NO_PYTHON }, async (t) => {
  await plainProject('lsp_config_demo');
  let asked = 0;
  const page = await openEditor(t, f, 'lsp_config_demo', {
    before: (p) =>
      p.route(/\/api\/lsp\/config\?/, (route) => {
        asked++;
        return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'no environment' }) });
      }),
  });
  await page.locator('.monaco-editor .view-line', { hasText: 'print("hi")' }).waitFor();
  await page.locator('#log .qv-log-line', { hasText: '未能读取 Python 语言服务配置' }).waitFor();
  assert.equal(await page.locator('#log .qv-log-line', { hasText: 'Python 语言服务' }).count(), 1);
  assert.equal(asked, 1);
});
