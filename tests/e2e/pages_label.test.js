// The labelling page on the real studio, a real 3.11 project environment (the SDK, Pillow,
// python-xlib and the detection stand-in) and a private X server: datasets, pictures, boxes
// by hand and by the model, capture, import and export. Its pure rules first.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import {
  captureSources,
  captureSummary,
  chosenSource,
  detectionLabel,
  detectionTag,
  dragRect,
  readModelFiles,
  toLabel,
  uniqueName,
  uploadSummary,
  wholeNumber,
  zipDatasetName,
} from '../../desktop/frontend/public/website/js/label/model.js';
import { BOUND_MS, CREATE_MS, NO_PYTHON, createProject, openTab, workspaceFixture } from './pages_support.js';
import { repoRoot, startProgram, startXServer, until } from './support.js';

const run = promisify(execFile);

test('a drag becomes a label relative to the picture, inside it, and only from 2 pixels', () => {
  const cases = [
    [{ x0: 10, y0: 20, x1: 50, y1: 60 }, { x: 0.3, y: 0.4, w: 0.4, h: 0.4 }],
    [{ x0: 50, y0: 60, x1: 10, y1: 20 }, { x: 0.3, y: 0.4, w: 0.4, h: 0.4 }],
    [{ x0: -20, y0: 90, x1: 20, y1: 130 }, { x: 0.1, y: 0.95, w: 0.2, h: 0.1 }],
    [{ x0: 10, y0: 10, x1: 12, y1: 12 }, { x: 0.11, y: 0.11, w: 0.02, h: 0.02 }],
    [{ x0: 10, y0: 10, x1: 11.9, y1: 40 }, null],
    [{ x0: 10, y0: 10, x1: 40, y1: 11 }, null],
    [{ x0: 110, y0: 10, x1: 140, y1: 40 }, null],
  ];
  for (const [rect, expected] of cases) {
    const got = toLabel(rect, 100, 100);
    if (expected === null) assert.equal(got, null, JSON.stringify(rect));
    else for (const k of ['x', 'y', 'w', 'h']) assert.ok(Math.abs(got[k] - expected[k]) < 1e-9, `${JSON.stringify(rect)} ${k}: ${got[k]}`);
  }
  // A move keeps the size and stays inside; a corner moves alone.
  assert.deepEqual(dragRect({ x0: 10, y0: 10, x1: 30, y1: 30 }, 'move', 90, -50, 100, 100), { x0: 80, y0: 0, x1: 100, y1: 20 });
  assert.deepEqual(dragRect({ x0: 10, y0: 10, x1: 30, y1: 30 }, 'nw', 5, 6, 100, 100), { x0: 15, y0: 16, x1: 30, y1: 30 });
  assert.deepEqual(dragRect({ x0: 10, y0: 10, x1: 30, y1: 30 }, 'se', 5, 6, 100, 100), { x0: 10, y0: 10, x1: 35, y1: 36 });
});

test('detections: names stay, class numbers become "class_<n>", corners become labels', () => {
  const tags = [
    [{ tag: 'cat', class_id: 0 }, 'cat'],
    [{ tag: '狗', class_id: 1 }, '狗'],
    [{ tag: '7', class_id: 7 }, 'class_7'],
    [{ tag: 3, class_id: 3 }, 'class_3'],
    [{ tag: '', class_id: 2 }, 'class_2'],
    [{ class_id: 4 }, 'class_4'],
  ];
  for (const [record, expected] of tags) assert.equal(detectionTag(record), expected, JSON.stringify(record));
  assert.deepEqual(detectionLabel({ rect: [0, 0, 50, 20] }, 100, 40), { x: 0.25, y: 0.25, w: 0.5, h: 0.5 });
  for (const rect of [undefined, [1, 2, 3], [0, 0, 'a', 4], [0, 0, 1, 1]]) assert.equal(detectionLabel({ rect }, 100, 40), null, JSON.stringify(rect));
});

test('names, numbers, sources and summaries', () => {
  assert.equal(uniqueName('x', ['y']), 'x');
  assert.equal(uniqueName('x', ['x', 'x_1', 'x_3']), 'x_2');
  assert.equal(zipDatasetName('set.ZIP'), 'set');
  assert.equal(zipDatasetName('set.tar.gz'), null);
  for (const [text, expected] of [['', 10], ['abc', 10], ['0', 1], ['-4', 1], ['7', 7], [' 12 ', 12]]) assert.equal(wholeNumber(text, 10, 1), expected, text);
  assert.equal(uploadSummary(3, 0), '上传完成：3 张成功');
  assert.equal(uploadSummary(2, 1), '上传完成：2 张成功，1 张失败');
  assert.equal(captureSummary(3, 2049), '自动截图完成，共 3 张，耗时 2.0s');
  const sources = captureSources([
    { hwnd: 41, title: 'Editor', app_name: 'Gedit', process_name: 'gedit' },
    { hwnd: 42, title: 'Term', process_name: 'xterm' },
    { title: 'no handle' },
  ]);
  assert.deepEqual(sources, [
    { value: '0', text: '全屏' },
    { value: '41', text: 'Gedit · Editor' },
    { value: '42', text: 'xterm · Term' },
  ]);
  assert.equal(chosenSource('42', sources), '42');
  assert.equal(chosenSource('43', sources), '0');
  const stored = { param: { name: 'm.param', path: 'p' }, bin: { name: 'm.bin', path: 'b' }, yaml: { name: 7 } };
  assert.deepEqual(readModelFiles(JSON.stringify(stored)), { param: stored.param, bin: stored.bin });
  assert.deepEqual(readModelFiles('{'), {});
  assert.deepEqual(readModelFiles(null), {});
});

// ---- the page on the real studio ----

const PROJECT = 'label_demo';
// A bound for a step that runs a Python script of the project (windows, capture, detection).
const SCRIPT_MS = 60_000;
let f;
let x;
let python; // the project environment's interpreter
let labels; // the datasets' folder on disk

// PNG pictures drawn by Pillow: white, with filled rectangles [x0, y0, x1, y1, [r, g, b]].
async function pictures(dir, specs) {
  await mkdir(dir, { recursive: true });
  const script = `
import json, os, sys
from PIL import Image, ImageDraw
for name, (w, h, rects) in json.loads(sys.argv[2]).items():
    im = Image.new("RGB", (w, h), (255, 255, 255))
    d = ImageDraw.Draw(im)
    for x0, y0, x1, y1, colour in rects:
        d.rectangle([x0, y0, x1, y1], fill=tuple(colour))
    im.save(os.path.join(sys.argv[1], name))
`;
  await run(python, ['-c', script, dir, JSON.stringify(specs)], { timeout: BOUND_MS });
}

async function dataset(name) {
  for (const [where, what] of [['/sdcard/korvalune/label', name], [`/sdcard/korvalune/label/${name}`, 'images'], [`/sdcard/korvalune/label/${name}`, 'labels']]) {
    const reply = await f.android('file/create', { path: where, name: what, type: 'floder' });
    assert.equal(reply.code, 1, JSON.stringify(reply));
  }
  return path.join(labels, name);
}

async function labelPage(t, { module = PROJECT, problems } = {}) {
  const page = await openTab(t, f);
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  if (problems) page.on('pageerror', (e) => problems.push(e.message));
  const query = module === null ? '' : `?module=${encodeURIComponent(module)}`;
  await page.goto(`${f.origin}/website/src/label.html${query}#token=${f.token}`, { waitUntil: 'load' });
  await page.locator('body[data-label-ready="true"]').waitFor({ state: 'attached' });
  return page;
}

const toast = (page, text) => page.locator('.qv-toast', { hasText: text }).first();
const status = (page, text) => page.locator('#status', { hasText: text });
const read = (file) => readFile(file, 'utf8').catch(() => null);

async function openDataset(page, name) {
  await page.locator('#datasets li', { hasText: name }).click();
  await page.locator('#datasets li.active', { hasText: name }).waitFor();
}

async function showImage(page, name) {
  await page.locator('#images li', { hasText: name }).click();
  await page.locator(`#canvas[data-image="${name}"]`).waitFor();
}

// Label lines as numbers.
function parsed(text) {
  return text.split('\r\n').map((line) => line.split(' ').map(Number));
}

function near(got, expected, tolerance, what) {
  assert.equal(got.length, expected.length, what);
  got.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) <= tolerance, `${what}: ${JSON.stringify(got)} against ${JSON.stringify(expected)}`));
}

describe('the page on the real studio', () => {
  before(async () => {
    if (NO_PYTHON) return;
    x = await startXServer();
    f = await workspaceFixture({ tools: true, studioEnv: { DISPLAY: x.display } });
    const wheel = await run('python3', [path.join(repoRoot, 'testing', 'ultralytics', 'build_wheel.py'), f.wheels], { timeout: 120_000 });
    assert.match(wheel.stdout, /ultralytics-.*\.whl/);
    const { environmentId } = await createProject(f, PROJECT);
    const record = JSON.parse(await readFile(path.join(f.data, 'python', 'environments', environmentId, 'environment.json'), 'utf8'));
    python = record.pythonPath;
    // The environment has no pip of its own.
    await run('python3', ['-m', 'pip', '--python', python, 'install', '--disable-pip-version-check', '--no-cache-dir', '--index-url', `${f.index.url}/simple`, 'Pillow', 'python-xlib', 'ultralytics'], {
      timeout: CREATE_MS,
    });
    labels = path.join(f.data, 'yolo', 'labels');
  });
  after(async () => {
    await f?.close();
    await x?.stop();
  });

  test('a new dataset takes three pictures; a drawn "cat" is written, moved and deleted', { skip: NO_PYTHON }, async (t) => {
    const problems = [];
    const page = await labelPage(t, { problems });
    assert.equal(await page.title(), '标注工具 | Quorvix');
    // No dataset yet: the creation dialog is open.
    const create = page.getByRole('dialog', { name: '新建标注集' });
    await create.locator('input').fill('set1');
    await create.locator('input').press('Enter');
    await page.locator('#datasets li.active', { hasText: 'set1' }).waitFor();
    assert.ok(existsSync(path.join(labels, 'set1', 'images')));
    assert.ok(existsSync(path.join(labels, 'set1', 'labels')));

    const folder = path.join(f.root, 'pictures1');
    await pictures(folder, { 'a.png': [400, 300, []], 'b.png': [400, 300, []], 'c.jpg': [200, 100, []] });
    await writeFile(path.join(folder, 'notes.txt'), 'not a picture');
    await page.locator('#image-folder').setInputFiles(folder);
    await status(page, '上传完成：3 张成功').waitFor();
    assert.deepEqual((await readdir(path.join(labels, 'set1', 'images'))).sort(), ['a.png', 'b.png', 'c.jpg']);

    await showImage(page, 'a.png');
    const box = await page.locator('#picture').boundingBox();
    const scale = box.width / 400;
    const at = (px, py) => [box.x + px * scale, box.y + py * scale];
    await page.mouse.move(...at(40, 30));
    await page.mouse.down();
    await page.mouse.move(...at(120, 90), { steps: 4 });
    await page.mouse.up();
    const choose = page.getByRole('dialog', { name: '选择标签' });
    await choose.locator('input').fill('cat');
    await choose.locator('input').press('Enter');
    const labelFile = path.join(labels, 'set1', 'labels', 'a.txt');
    await until('the label file', () => read(labelFile));
    assert.equal(await read(path.join(labels, 'set1', 'tag.txt')), 'nc: 1\r\nnames: ["cat"]');
    const [drawn] = parsed(await read(labelFile));
    near(drawn, [0, 0.2, 0.2, 0.2, 0.2], 2 / 300, 'drawn');
    await page.locator('.qv-box .qv-box-tag', { hasText: 'cat' }).waitFor();

    // Moved by its body: one box, the same size, a new centre.
    const boxNode = page.locator('.qv-box').first();
    const b = await boxNode.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width / 2 + 100 * scale, b.y + b.height / 2 + 60 * scale, { steps: 4 });
    await page.mouse.up();
    const moved = await until('the moved box', async () => {
      const text = await read(labelFile);
      const lines = text ? parsed(text) : [];
      return lines.length === 1 && Math.abs(lines[0][1] - 0.45) < 0.02 ? lines[0] : null;
    });
    near(moved, [0, 0.45, 0.4, 0.2, 0.2], 2 / 300, 'moved');

    // A move whose new box cannot be written keeps the old one.
    const kept = await read(labelFile);
    await page.route(/\/api\/tool\/yolo\/img\/add\/label/, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 0, msg: '磁盘已满' }) }));
    // The page shows the moved box once its writes are done.
    const m = await until('the moved box shown', async () => {
      const r = await page.locator('.qv-box.selected').boundingBox({ timeout: 1000 }).catch(() => null);
      return r && Math.abs(r.x - (box.x + 140 * scale)) < 3 ? r : null;
    });
    await page.mouse.move(m.x + m.width / 2, m.y + m.height / 2);
    await page.mouse.down();
    await page.mouse.move(m.x + m.width / 2 - 50 * scale, m.y + m.height / 2, { steps: 4 });
    await page.mouse.up();
    await toast(page, '修改标注失败').filter({ hasText: '磁盘已满' }).waitFor();
    await page.unroute(/\/api\/tool\/yolo\/img\/add\/label/);
    assert.equal(await read(labelFile), kept);
    await page.locator('.qv-box').first().waitFor();

    // A double click relabels: the same box under a new class.
    const before = parsed(kept)[0];
    await page.locator('.qv-box').first().dblclick();
    const relabel = page.getByRole('dialog', { name: '选择标签' });
    await relabel.locator('input').fill('dog');
    await relabel.locator('input').press('Enter');
    await until('the relabelled box', async () => (await read(labelFile))?.startsWith('1 '));
    assert.equal(await read(path.join(labels, 'set1', 'tag.txt')), 'nc: 2\r\nnames: ["cat","dog"]');
    near(parsed(await read(labelFile))[0], [1, ...before.slice(1)], 1e-9, 'relabelled');
    await page.locator('.qv-box .qv-box-tag', { hasText: 'dog' }).waitFor();

    // Right switches pictures; Left comes back; Delete removes the selected box.
    await page.keyboard.press('ArrowRight');
    await page.locator('#canvas[data-image="b.png"]').waitFor();
    await page.keyboard.press('a');
    await page.locator('#canvas[data-image="a.png"]').waitFor();
    await page.locator('.qv-box').first().click();
    await page.locator('.qv-box.selected').waitFor();
    await page.keyboard.press('Delete');
    await until('the label file gone', async () => !existsSync(labelFile));
    await page.locator('.qv-box').waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });

  test('6,000 pictures in a dataset: the page opens it and pages through them; the datasets list walks no files', { skip: NO_PYTHON }, async (t) => {
    const dir = await dataset('many');
    const names = Array.from({ length: 6000 }, (_, i) => `p${String(i).padStart(4, '0')}.png`);
    // One small white picture under every name.
    await pictures(path.join(f.root, 'one'), { 'one.png': [40, 30, []] });
    const png = await readFile(path.join(f.root, 'one', 'one.png'));
    for (let i = 0; i < names.length; i += 500) await Promise.all(names.slice(i, i + 500).map((n) => writeFile(path.join(dir, 'images', n), png)));
    await writeFile(path.join(dir, 'labels', 'p5999.txt'), '0 0.5 0.5 0.1 0.1');
    const problems = [];
    const page = await labelPage(t, { problems });
    // The start-up opening has shown p0000 already; opening the dataset again takes the mark off
    // the stage until its own listing has shown its first picture.
    await openDataset(page, 'many');
    await page.locator('#image-count', { hasText: '6000' }).waitFor();
    // Opening shows the first picture, and scrolls the list to it: a click further down the
    // list waits for that, or the list can move under the pointer.
    await page.locator('#canvas[data-image="p0000.png"]').waitFor();
    const pager = page.locator('#images-page');
    assert.equal(await pager.textContent(), '1 / 30');
    assert.equal(await page.locator('#images li').count(), 200);
    assert.equal(await page.locator('#images li').first().getAttribute('data-name'), 'p0000.png');

    // The last picture of a page, then Right: the next page comes with the next picture.
    await showImage(page, 'p0199.png');
    await page.keyboard.press('ArrowRight');
    await page.locator('#canvas[data-image="p0200.png"]').waitFor();
    await page.locator('#images li.active', { hasText: 'p0200.png' }).waitFor();
    assert.equal(await pager.textContent(), '2 / 30');
    assert.equal(await page.locator('#images-prev').isDisabled(), false);

    while ((await pager.textContent()) !== '30 / 30') await page.locator('#images-next').click();
    assert.equal(await page.locator('#images-next').isDisabled(), true);
    assert.equal(await page.locator('#images li').count(), 200);
    await page.locator('#images li.labelled', { hasText: 'p5999.png' }).waitFor();
    await showImage(page, 'p5999.png');
    await page.locator('.qv-box').first().waitFor();
    assert.equal(await page.locator('.qv-toast', { hasText: '读取标注集失败' }).count(), 0);
    assert.deepEqual(problems, []);
  });

  test('a picture chosen while the dataset is listed again stays shown; another dataset lists none of the old pictures', { skip: NO_PYTHON }, async (t) => {
    const problems = [];
    const dir = await dataset('relisted');
    const other = await dataset('elsewhere');
    await pictures(path.join(dir, 'images'), { 'r0.png': [40, 30, []], 'r1.png': [40, 30, []], 'r2.png': [40, 30, []] });
    await pictures(path.join(other, 'images'), { 'o0.png': [40, 30, []] });
    const page = await labelPage(t, { problems });
    await openDataset(page, 'relisted');
    await page.locator('#canvas[data-image="r0.png"]').waitFor();

    // The next listing is held until released; a picture added meanwhile shows when it came.
    let asked;
    let release;
    const requested = new Promise((resolve) => (asked = resolve));
    const held = new Promise((resolve) => (release = resolve));
    await page.route(/\/api\/tool\/yolo\/files\?/, async (route) => {
      asked(route.request().url());
      await held;
      await route.continue();
    });
    await writeFile(path.join(dir, 'images', 'r3.png'), await readFile(path.join(dir, 'images', 'r0.png')));
    await page.locator('#datasets li', { hasText: 'relisted' }).click();
    assert.match(await requested, /name=relisted(&|$)/);
    await showImage(page, 'r2.png');
    release();
    await page.locator('#image-count', { hasText: '4' }).waitFor();
    assert.equal(await page.locator('#images li.active').getAttribute('data-name'), 'r2.png');
    assert.equal(await page.locator('#canvas').getAttribute('data-image'), 'r2.png');
    // The stage is the chosen picture's: a box drawn on it is written for r2.
    const box = await page.locator('#picture').boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.25);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height * 0.75, { steps: 4 });
    await page.mouse.up();
    const choose = page.getByRole('dialog', { name: '选择标签' });
    await choose.locator('input').fill('mark');
    await choose.locator('input').press('Enter');
    await until('the label of r2', () => read(path.join(labels, 'relisted', 'labels', 'r2.txt')));
    assert.equal(existsSync(path.join(labels, 'relisted', 'labels', 'r0.txt')), false);
    await page.unroute(/\/api\/tool\/yolo\/files\?/);

    // Another dataset being listed offers none of the pictures left behind.
    let releaseOther;
    const heldOther = new Promise((resolve) => (releaseOther = resolve));
    await page.route(/\/api\/tool\/yolo\/files\?/, async (route) => {
      await heldOther;
      await route.continue();
    });
    await page.locator('#datasets li', { hasText: 'elsewhere' }).click();
    assert.equal(await page.locator('#images li').count(), 0);
    assert.equal(await page.locator('#canvas').getAttribute('data-image'), null);
    releaseOther();
    await page.locator('#canvas[data-image="o0.png"]').waitFor();
    await page.unroute(/\/api\/tool\/yolo\/files\?/);
    assert.deepEqual(problems, []);
  });

  test('pictures are refused when a folder has none, and wait for a confirmation when space is short', { skip: NO_PYTHON }, async (t) => {
    const dir = await dataset('space');
    const page = await labelPage(t);
    await openDataset(page, 'space');
    const texts = path.join(f.root, 'texts');
    await mkdir(texts, { recursive: true });
    await writeFile(path.join(texts, 'a.txt'), 'text');
    await page.locator('#image-folder').setInputFiles(texts);
    const alert = page.getByRole('dialog', { name: '添加图片' });
    await alert.locator('.qv-dialog-text', { hasText: '所选文件夹中没有图片文件' }).waitFor();
    await alert.getByRole('button', { name: '确定' }).click();

    // The pictures need more than 90% of what is free: nothing goes up unless confirmed.
    const folder = path.join(f.root, 'pictures2');
    await pictures(folder, { 'big.png': [300, 200, []] });
    await page.route(/\/api\/tool\/yolo\/status/, (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 1, data: { device: { full_name: 'Windows 本机' }, storage: { total_bytes: 1000, free_bytes: 100 } } }) }),
    );
    await page.locator('#image-folder').setInputFiles(folder);
    const confirm = page.getByRole('dialog', { name: '添加图片' });
    await confirm.locator('.qv-dialog-text', { hasText: '存储空间可能不足！' }).waitFor();
    await confirm.getByRole('button', { name: '取消' }).click();
    assert.deepEqual(await readdir(path.join(dir, 'images')), []);
    await page.locator('#image-folder').setInputFiles(folder);
    await confirm.getByRole('button', { name: '确定' }).click();
    await status(page, '上传完成：1 张成功').waitFor();
    assert.deepEqual(await readdir(path.join(dir, 'images')), ['big.png']);
  });

  test('a window titled as markup is listed as text; its capture is kept as the source until it goes', { skip: NO_PYTHON }, async (t) => {
    const title = '<img src=x onerror=window.__p=1>';
    const client = await startProgram(t, '/usr/bin/python3', [path.join(repoRoot, 'tests', 'tools', 'x11_client.py'), x.display, title, '30,60,230', '320x200+40+40', path.join(f.root, 'x11.log')], {
      addressPattern: /^\{"hwnd": (\d+)\}$/,
    });
    const hwnd = client.url;
    const dir = await dataset('shots');
    // A picture and a class named as markup too.
    const markup = '<img src=x onerror=window.__p=2>';
    await pictures(path.join(dir, 'images'), { [`${markup}.png`]: [40, 30, []] });
    const tagged = await f.android('tool/yolo/img/add/label', { label: JSON.stringify({ module: 'shots', name: markup, image: `${markup}.png`, x: 0.5, y: 0.5, w: 0.5, h: 0.5 }) });
    assert.equal(tagged.code, 1, JSON.stringify(tagged));
    const page = await labelPage(t);
    await openDataset(page, 'shots');
    await page.locator(`#canvas[data-image="${markup}.png"]`).waitFor();
    assert.equal(await page.locator('#images li .qv-name').first().textContent(), `${markup}.png`);
    assert.equal(await page.locator('#tags li .qv-name').first().textContent(), markup);
    assert.equal(await page.locator('.qv-box-tag').first().textContent(), markup);
    assert.equal(await page.locator('#images img, #tags img, #boxes img, #box-list img').count(), 0);
    const option = page.locator(`#capture-source option[value="${hwnd}"]`);
    // The list comes from a Python script of the project: slower than a page request.
    await option.waitFor({ state: 'attached', timeout: SCRIPT_MS });
    assert.equal(await option.textContent(), `QuorvixTest · ${title}`);
    assert.equal(await page.locator('#capture-source img').count(), 0);
    assert.equal(await page.locator('#capture-source option').first().textContent(), '全屏');
    await page.locator('#capture-source').selectOption(hwnd);
    assert.equal(await page.evaluate(() => localStorage.getItem('yolo_capture_hwnd')), hwnd);
    await page.locator('#capture-once').click();
    await status(page, '截图完成').waitFor({ timeout: SCRIPT_MS });
    const [shot] = (await readdir(path.join(dir, 'images'))).filter((n) => n.endsWith('.jpeg'));
    assert.match(shot, /^\d{13}\.jpeg$/);
    const { stdout } = await run(python, ['-c', 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); print(im.format, im.size[0], im.size[1])', path.join(dir, 'images', shot)]);
    assert.equal(stdout.trim(), 'JPEG 320 200');
    assert.equal(await page.evaluate(() => window.__p), undefined);

    // The window goes: the next list falls back to the whole screen.
    await client.stop();
    await page.reload({ waitUntil: 'load' });
    await page.locator('body[data-label-ready="true"]').waitFor({ state: 'attached' });
    await until('the fallback to the screen', () => page.evaluate(() => localStorage.getItem('yolo_capture_hwnd') === '0'), { timeoutMs: SCRIPT_MS });
    assert.equal(await page.locator('#capture-source').inputValue(), '0');
  });

  test('automatic capture of 3 at 1 s gives 3 JPEGs and the summary', { skip: NO_PYTHON }, async (t) => {
    const dir = await dataset('auto');
    const page = await labelPage(t);
    await openDataset(page, 'auto');
    await page.locator('#capture-source').selectOption('0');
    await page.locator('#capture-count').fill('3');
    await page.locator('#capture-interval').fill('1');
    await page.locator('#capture-auto').click();
    await status(page, /自动截图完成/).waitFor({ timeout: 120_000 });
    const text = await page.locator('#status').textContent();
    const m = /^自动截图完成，共 3 张，耗时 (\d+\.\d)s$/.exec(text);
    assert.ok(m, text);
    // Two waits of a second between three captures.
    assert.ok(Number(m[1]) >= 2, text);
    const shots = await readdir(path.join(dir, 'images'));
    assert.equal(shots.length, 3, shots.join());
    for (const name of shots) {
      assert.match(name, /^\d{13}\.jpeg$/);
      const head = (await readFile(path.join(dir, 'images', name))).subarray(0, 3);
      assert.deepEqual([...head], [0xff, 0xd8, 0xff]);
    }
    await page.locator('#images li').nth(2).waitFor();
  });

  test('automatic labelling writes what the model finds; a failing model leaves the old labels', { skip: NO_PYTHON }, async (t) => {
    const dir = await dataset('detect');
    await pictures(path.join(dir, 'images'), { 'two.png': [320, 240, [[20, 30, 99, 89, [230, 25, 25]], [150, 100, 189, 139, [25, 200, 60]]]] });
    const models = path.join(f.root, 'models');
    await mkdir(models, { recursive: true });
    await writeFile(path.join(models, 'm.param'), '7767517\n3 3\n');
    await writeFile(path.join(models, 'm.bin'), Buffer.alloc(64, 1));
    await writeFile(path.join(models, 'm.yaml'), 'names:\n  0: cat\n');
    // A hand-drawn box that the detection replaces.
    const before = await f.android('tool/yolo/img/add/label', { label: JSON.stringify({ module: 'detect', name: 'old', image: 'two.png', x: 0.5, y: 0.5, w: 0.1, h: 0.1 }) });
    assert.equal(before.code, 1, JSON.stringify(before));

    const page = await labelPage(t);
    await openDataset(page, 'detect');
    await page.locator('#canvas[data-image="two.png"]').waitFor();
    await page.locator('#model-files').setInputFiles(['m.param', 'm.bin', 'm.yaml'].map((n) => path.join(models, n)));
    await page.locator('#model-names', { hasText: 'm.yaml' }).waitFor();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('yolo_model_files')));
    assert.deepEqual(stored.yaml, { name: 'm.yaml', path: 'sdcard/korvalune/temp/yolo_model/m.yaml' });
    assert.equal(await read(path.join(f.data, 'yolo', 'models', 'm.yaml')), 'names:\n  0: cat\n');

    // What the stand-in finds, asked directly: green is class 1, which the metadata does not name.
    const direct = await f.android('tool/yolo/detect', {
      project: PROJECT,
      param: stored.param.path,
      bin: stored.bin.path,
      yaml: stored.yaml.path,
      image: 'sdcard/korvalune/label/detect/images/two.png',
    });
    assert.equal(direct.code, 1, JSON.stringify(direct));
    assert.deepEqual(direct.data.map((d) => d.rect), [[20, 30, 100, 90], [150, 100, 190, 140]]);

    await page.locator('#auto-scope').selectOption('current');
    await page.locator('#auto-label').click();
    await status(page, '自动标注完成').waitFor({ timeout: 120_000 });
    const labelFile = path.join(dir, 'labels', 'two.txt');
    assert.equal(await read(path.join(dir, 'tag.txt')), 'nc: 3\r\nnames: ["old","cat","class_1"]');
    const lines = parsed(await read(labelFile));
    assert.equal(lines.length, 2);
    near(lines[0], [1, 60 / 320, 60 / 240, 80 / 320, 60 / 240], 1e-9, 'cat');
    near(lines[1], [2, 170 / 320, 120 / 240, 40 / 320, 40 / 240], 1e-9, 'class_1');
    await page.locator('.qv-box').nth(1).waitFor();

    // The model now fails: the error is shown and the labels stay as they were.
    const kept = await read(labelFile);
    await writeFile(path.join(models, 'm.yaml'), 'names:\n  0: cat\nstandin: fail\n');
    await page.locator('#model-files').setInputFiles(['m.param', 'm.bin', 'm.yaml'].map((n) => path.join(models, n)));
    await until('the failing metadata uploaded', async () => (await read(path.join(f.data, 'yolo', 'models', 'm.yaml')))?.includes('fail'));
    await page.locator('#auto-label').click();
    await toast(page, '自动标注失败').waitFor({ timeout: 120_000 });
    await status(page, '自动标注完成：0/1').waitFor();
    assert.equal(await read(labelFile), kept);
  });

  test('x.zip imported beside "x" becomes "x_1"; the download and the training export arrive', { skip: NO_PYTHON }, async (t) => {
    const dir = await dataset('x');
    await pictures(path.join(dir, 'images'), { 'p.png': [64, 48, []] });
    const added = await f.android('tool/yolo/img/add/label', { label: JSON.stringify({ module: 'x', name: 'dog', image: 'p.png', x: 0.5, y: 0.5, w: 0.25, h: 0.5 }) });
    assert.equal(added.code, 1, JSON.stringify(added));
    const page = await labelPage(t);
    await openDataset(page, 'x');

    // The download: the new window closes as it starts, the opener gets it.
    const downloaded = page.waitForEvent('download', { timeout: BOUND_MS });
    await page.locator('#ds-download').click();
    const download = await downloaded;
    assert.doesNotMatch(download.url(), /token=/);
    const saved = path.join(f.root, 'x.zip');
    await download.saveAs(saved);
    const listing = (await run('unzip', ['-Z1', saved])).stdout.split('\n').filter((n) => n && !n.endsWith('/')).sort();
    assert.deepEqual(listing, ['x/images/p.png', 'x/labels/p.txt', 'x/tag.txt']);

    await page.locator('#import-file').setInputFiles(saved);
    await page.locator('#datasets li.active', { hasText: 'x_1' }).waitFor({ timeout: 60_000 });
    assert.equal(await read(path.join(labels, 'x_1', 'tag.txt')), 'nc: 1\r\nnames: ["dog"]');
    assert.equal(await read(path.join(labels, 'x_1', 'labels', 'p.txt')), await read(path.join(dir, 'labels', 'p.txt')));
    assert.ok(existsSync(path.join(labels, 'x_1', 'images', 'p.png')));
    assert.ok(existsSync(path.join(dir, 'images', 'p.png')));
    await page.locator('#images li', { hasText: 'p.png' }).waitFor();

    // Anything but a .zip is refused before an upload.
    const other = path.join(f.root, 'x.tar');
    await writeFile(other, 'tar');
    await page.locator('#import-file').setInputFiles(other);
    await page.getByRole('dialog').locator('.qv-dialog-text', { hasText: '仅支持上传 .zip 格式的标注集文件' }).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click();

    // The training archive into the export folder, shown by the opener.
    await page.locator('#ds-export').click();
    await toast(page, '训练集已导出，并已打开文件所在位置').waitFor({ timeout: 60_000 });
    const opened = await until('the opener called', async () => {
      const lines = await f.opened();
      return lines.length ? lines : null;
    });
    // The imported copy is the one open now.
    assert.ok(opened.some((l) => existsSync(path.join(l, 'x_1.zip'))), opened.join('\n'));

    // An opener that cannot start leaves a written archive: the page says where it is, not "导出失败".
    const opener = path.join(f.root, 'record-opener');
    await chmod(opener, 0o644);
    t.after(() => chmod(opener, 0o755));
    await page.locator('#ds-export').click();
    const written = toast(page, '打开训练集所在文件夹失败');
    await written.waitFor({ timeout: 60_000 });
    const text = await written.textContent();
    assert.match(text, /^训练集已导出/);
    assert.doesNotMatch(text, /导出失败/);
    const where = text.match(/(\/\S+?x_1-2\.zip)/);
    assert.ok(where && existsSync(where[1]), text);
    assert.match(text, /打开训练集所在文件夹失败/);
  });

  test('classes: unused ones are cleaned, one is deleted with its boxes, all go at once', { skip: NO_PYTHON }, async (t) => {
    const dir = await dataset('tags');
    await pictures(path.join(dir, 'images'), { 'q.png': [100, 100, []] });
    for (const name of ['a', 'b', 'c']) {
      const reply = await f.android('tool/yolo/img/add/label', { label: JSON.stringify({ module: 'tags', name, image: 'q.png', x: 0.5, y: 0.5, w: 0.2, h: 0.2 }) });
      assert.equal(reply.code, 1, JSON.stringify(reply));
    }
    // Class "b" loses its box: it is unused.
    assert.equal((await f.android('tool/yolo/img/del/label', { name: 'tags', iname: 'q.png', line: 1 })).code, 1);
    const page = await labelPage(t);
    await openDataset(page, 'tags');
    await page.locator('#tags li').nth(2).waitFor();
    await page.locator('#tags-clean').click();
    await toast(page, '已清理未引用的标签').filter({ hasText: 'b' }).waitFor();
    assert.equal(await read(path.join(dir, 'tag.txt')), 'nc: 2\r\nnames: ["a","c"]');
    await page.locator('#tags-clean').click();
    await toast(page, '没有未引用的标签').waitFor();

    // Deleting "a" takes its box; "c" becomes class 0.
    await page.getByRole('button', { name: '删除标签 a' }).click();
    await page.getByRole('dialog', { name: '删除标签' }).getByRole('button', { name: '确定' }).click();
    await until('"a" deleted', async () => (await read(path.join(dir, 'tag.txt'))) === 'nc: 1\r\nnames: ["c"]');
    assert.equal(await read(path.join(dir, 'labels', 'q.txt')), '0 0.5 0.5 0.2 0.2');
    await page.locator('#tags li').nth(1).waitFor({ state: 'detached' });

    await page.locator('#tags-clear').click();
    await page.getByRole('dialog', { name: '全部删除' }).getByRole('button', { name: '确定' }).click();
    await until('all deleted', async () => (await read(path.join(dir, 'tag.txt'))) === 'nc: 0\r\nnames: []');
    assert.deepEqual(await readdir(path.join(dir, 'labels')), []);
    assert.ok(existsSync(path.join(dir, 'images', 'q.png')));
  });

  test('a dataset is renamed and deleted; without a project the tools say where to open the page', { skip: NO_PYTHON }, async (t) => {
    await dataset('old_name');
    const page = await labelPage(t, { module: null });
    await openDataset(page, 'old_name');
    await page.locator('#ds-rename').click();
    const prompt = page.getByRole('dialog', { name: '重命名标注集' });
    await prompt.locator('input').fill('new_name');
    await prompt.locator('input').press('Enter');
    await page.locator('#datasets li.active', { hasText: 'new_name' }).waitFor();
    assert.ok(existsSync(path.join(labels, 'new_name', 'images')));
    assert.equal(existsSync(path.join(labels, 'old_name')), false);

    await page.locator('#capture-once').click();
    await page.getByRole('dialog').locator('.qv-dialog-text', { hasText: '请从工程编辑器重新打开标注工具' }).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click();

    await page.locator('#ds-remove').click();
    await page.getByRole('dialog', { name: '删除标注集' }).getByRole('button', { name: '确定' }).click();
    await page.locator('#datasets li', { hasText: 'new_name' }).waitFor({ state: 'detached' });
    assert.equal(existsSync(path.join(labels, 'new_name')), false);
  });

  test('the editor\'s "标注训练" opens the page for its project, the token out of the address', { skip: NO_PYTHON }, async (t) => {
    const editor = await openTab(t, f, `${f.origin}/website/src/editor.html?module=${PROJECT}#token=${f.token}`);
    await editor.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached' });
    const opened = f.browser.context.waitForEvent('page', { timeout: BOUND_MS });
    await editor.locator('#btn-label').click();
    const page = await opened;
    t.after(() => page.close());
    await page.locator('body[data-label-ready="true"]').waitFor({ state: 'attached', timeout: BOUND_MS });
    assert.equal(await page.title(), '标注工具 | Quorvix');
    const url = new URL(page.url());
    assert.equal(url.pathname, '/website/src/label.html');
    assert.equal(url.searchParams.get('module'), PROJECT);
    assert.equal(url.hash, '');
    assert.equal(await page.locator('#project').textContent(), `工程：${PROJECT}`);
  });
});
