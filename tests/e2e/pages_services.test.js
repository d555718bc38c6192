// The editor page over the service's streams and tools: a run with its live log, the
// language client against a real pylsp, an SDK tool without a display, and the two exports.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { BOUND_MS, CREATE_MS, NO_PYTHON, createProject, openTab, sdkToolProcesses, workspaceFixture } from './pages_support.js';
import { hasLocalBuild, until } from './support.js';

const NO_PYTHON_313 = hasLocalBuild('3.13') ? false : 'no CPython 3.13 build';

let f;
let project;
const NAME = 'services_demo';

before(async () => {
  if (NO_PYTHON) return;
  f = await workspaceFixture({ tools: true });
  project = await createProject(f, NAME);
});
after(async () => f?.close());

async function editorPage(t, name = NAME, { beforeLoad } = {}) {
  const page = await openTab(t, f);
  await beforeLoad?.(page);
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  await page.goto(`${f.origin}/website/src/editor.html?module=${name}#token=${f.token}`, { waitUntil: 'load' });
  await page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached' });
  return page;
}

const toast = (page, text) => page.locator('.qv-toast', { hasText: text }).first();
const logLines = (page) => page.locator('#log .qv-log-line .qv-msg');

// Once the server has marked the document (it has it), "os.pa" is typed at its end.
async function typeAfterMarker(page, marker) {
  await page.locator('.qv-tab.active', { hasText: '__init__.py' }).waitFor();
  await page.waitForFunction((m) => window.monaco.editor.getModelMarkers({}).some((d) => new RegExp(m).test(d.message)), marker, { timeout: CREATE_MS });
  await page.locator('.monaco-editor textarea').first().focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('os.pa');
}

// Asks for completion until the locator shows. The client gives a request up after 5 s; a
// loaded machine can make pylsp's first completion slower than that, and the user would
// simply ask again.
async function completeUntil(page, what, locator) {
  await until(
    what,
    async () => {
      await page.keyboard.press('Control+Space');
      return locator.first().waitFor({ timeout: 7_000 }).then(() => true, () => false);
    },
    { timeoutMs: 120_000 },
  );
}

async function setMain(text) {
  await writeFile(path.join(project.folder, '__init__.py'), text);
}

test('a run shows "[系统] 连接成功", its lines as text and "程序运行了"; 600 lines keep at most 500; filters, pause and stop', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  await setMain('print("<img src=x onerror=window.__p=1>")\nprint("第二行 error here")\nfor i in range(600):\n    print(f"line {i}")\nimport time\ntime.sleep(600)\n');
  const page = await editorPage(t);
  await page.locator('#log', { hasText: '[系统] 连接成功' }).waitFor();
  await page.getByRole('button', { name: '运行' }).click();
  await toast(page, '程序运行了').waitFor();
  await page.locator('#log', { hasText: 'line 599' }).waitFor({ timeout: CREATE_MS });
  const count = await logLines(page).count();
  assert.ok(count <= 500 && count >= 400, String(count));
  assert.equal(await page.evaluate(() => window.__p), undefined);
  assert.equal(await page.locator('#log img').count(), 0);

  // Filters: by type, by text, by expression; the count shows visible/total.
  const total = count;
  await page.getByLabel('过滤').fill('LINE 59');
  await page.locator('#log-count', { hasText: new RegExp(`^\\d+/${total}$`) }).waitFor();
  const shown = await logLines(page).allTextContents();
  assert.ok(shown.length > 0 && shown.every((l) => l.toLowerCase().includes('line 59')), JSON.stringify(shown));
  assert.equal(await page.locator('#log-count').textContent(), `${shown.length}/${total}`);
  await page.getByLabel('正则').check();
  await page.getByLabel('过滤').fill('^line 5\\d\\d$');
  await page.locator('#log-count', { hasText: new RegExp(`^\\d+/${total}$`) }).waitFor();
  assert.equal(await page.locator('#log mark').first().textContent(), await logLines(page).first().textContent());
  await page.getByLabel('过滤').fill('');
  await page.getByLabel('正则').uncheck();
  await page.getByLabel('类型').selectOption('e');
  const errors = await logLines(page).allTextContents();
  assert.ok(errors.length >= 0 && errors.every((l) => /error|错误/i.test(l)), JSON.stringify(errors));
  await page.getByLabel('类型').selectOption('');

  await page.locator('#btn-stop').click();
  await toast(page, '程序停止了').waitFor();
});

test('pause holds the lines that arrive and resume shows them', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  // The second line waits for the test to have paused, not for a clock.
  const go = path.join(f.root, 'pause-go');
  await rm(go, { force: true });
  await setMain(`import os, time\nprint("start", flush=True)\nwhile not os.path.exists(${JSON.stringify(go)}):\n    time.sleep(0.05)\nprint("after pause", flush=True)\ntime.sleep(600)\n`);
  const page = await editorPage(t);
  await page.locator('#log', { hasText: '[系统] 连接成功' }).waitFor();
  await page.getByRole('button', { name: '运行' }).click();
  await page.locator('#log', { hasText: 'start' }).waitFor({ timeout: CREATE_MS });
  await page.getByRole('button', { name: '暂停' }).click();
  await writeFile(go, '');
  // The line arrives while paused: held, not shown.
  await page.locator('#log[data-held="1"]').waitFor({ state: 'attached', timeout: BOUND_MS });
  assert.equal(await page.locator('#log', { hasText: 'after pause' }).count(), 0);
  await page.getByRole('button', { name: '继续' }).click();
  await page.locator('#log', { hasText: 'after pause' }).waitFor({ timeout: BOUND_MS });
  await page.locator('#btn-stop').click();
  await toast(page, '程序停止了').waitFor();
});

test('pylsp completes os.pa and marks an unused import', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  await setMain('import sys\nimport os\n\n');
  const page = await editorPage(t);
  await typeAfterMarker(page, 'sys.*imported but unused');
  await completeUntil(page, 'the completion of os.pa', page.locator('.suggest-widget .monaco-list-row', { hasText: 'path' }));
  assert.equal(await page.locator('#log', { hasText: 'Python 语言服务' }).count(), 0);
});

test('a completion answered after the editor gave up on it is dropped, and the next Ctrl+Space asks again', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  // Typed nothing, asked nothing: the only completions are the ones Ctrl+Space asks for.
  await setMain('import sys\nimport os\n\nos.pa');
  // The language connection passes through the test, which holds the server's answer to the
  // first completion until the editor has given up on it.
  const asked = []; // the ids of the completions the page sent
  let browserSide;
  let held;
  const page = await editorPage(t, NAME, {
    beforeLoad: (p) =>
      p.routeWebSocket(/\/lsp\?/, (ws) => {
        browserSide = ws;
        const server = ws.connectToServer();
        ws.onMessage((m) => {
          const msg = JSON.parse(m);
          if (msg.method === 'textDocument/completion') asked.push(msg.id);
          server.send(m);
        });
        server.onMessage((m) => {
          const msg = JSON.parse(m);
          if (held === undefined && asked.length && msg.id === asked[0] && msg.method === undefined) held = m;
          else ws.send(m);
        });
      }),
  });
  await page.locator('.qv-tab.active', { hasText: '__init__.py' }).waitFor();
  await page.waitForFunction(() => window.monaco.editor.getModelMarkers({}).some((d) => /sys.*imported but unused/.test(d.message)), null, { timeout: CREATE_MS });
  await page.locator('.monaco-editor textarea').first().focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Control+Space');
  await until('the first completion asked', async () => asked.length === 1);
  // Its wait shows, and ends when the editor gives the request up (5 s).
  const loading = page.locator('.suggest-widget', { hasText: 'Loading' });
  await loading.waitFor();
  await loading.waitFor({ state: 'hidden', timeout: CREATE_MS });
  await until('the server\'s answer', async () => held !== undefined, { timeoutMs: CREATE_MS });
  browserSide.send(held);
  // Asked again, the editor sends a new request and shows what the server answers to it.
  await page.keyboard.press('Control+Space');
  await until('a second completion asked', async () => asked.length >= 2);
  await completeUntil(page, 'the completion of os.pa', page.locator('.suggest-widget .monaco-list-row', { hasText: 'path' }));
  assert.equal(await page.locator('#log', { hasText: 'Python 语言服务' }).count(), 0);
});

test('on Python 3.13, which the completion library here cannot parse, the editor says so once with the server\'s reason', { skip: NO_PYTHON || NO_PYTHON_313, timeout: CREATE_MS }, async (t) => {
  const name = 'services_313';
  const { folder } = await createProject(f, name, { pythonVersion: '3.13' });
  await writeFile(path.join(folder, '__init__.py'), 'import os\n\n');
  // Its checks still work there: the server is up and has the document.
  const page = await editorPage(t, name);
  await typeAfterMarker(page, 'os.*imported but unused');
  const notice = page.locator('#log .qv-log-line', { hasText: 'Python 语言服务无法提供' });
  await completeUntil(page, 'the notice of the language server', notice);
  assert.match(await notice.first().textContent(), /Python 语言服务无法提供补全: Python version 3\.13 is currently not supported\./);
  // Asked again, the server fails again (its empty answer is back once the widget says so);
  // the editor has said it already.
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Space');
    await page.locator('.suggest-widget .message', { hasText: /No suggestions/ }).waitFor();
  }
  assert.equal(await notice.count(), 1);
});

test('a diagnostic holding markup is shown as text', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  // pyflakes names the missing placeholder, which is the markup.
  const markup = '<img src=x onerror=window.__p=1>';
  await setMain(`x = '%(${markup})s' % {}\n`);
  const page = await editorPage(t);
  await page.locator('.qv-tab.active', { hasText: '__init__.py' }).waitFor();
  await page.waitForFunction(
    (m) => window.monaco.editor.getModelMarkers({}).some((d) => d.message.includes(m)),
    markup,
    { timeout: CREATE_MS },
  );
  // The marker's hover shows the message.
  await page.evaluate(() => {
    const editor = window.monaco.editor.getEditors()[0];
    editor.focus();
    editor.setPosition({ lineNumber: 1, column: 6 });
    editor.trigger('test', 'editor.action.showHover', {});
  });
  await page.locator('.monaco-hover', { hasText: markup }).first().waitFor();
  assert.equal(await page.locator('.monaco-hover img, .monaco-editor img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__p), undefined);
});

test('without a display "窗口查找" says why the tool could not start, and leaves nothing running', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  // This studio has no DISPLAY; the tool fails before its window can open.
  const page = await editorPage(t);
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/sdk-tool'));
  await page.getByRole('button', { name: '窗口查找' }).click();
  const response = await reply;
  assert.equal(response.status(), 400);
  assert.deepEqual(JSON.parse(response.request().postData()), { project: NAME, tool: 'windows' });
  const dlg = page.getByRole('dialog', { name: 'SDK 工具' });
  await dlg.waitFor();
  const text = await dlg.textContent();
  assert.match(text, /SDK 工具启动后立即退出: \[[^\]]+\] tool=windows python=/);
  assert.ok(text.includes('窗口查找无法打开窗口：没有可用的图形桌面（未设置 DISPLAY）'), text);
  await until('no tool process left', async () => (await sdkToolProcesses(f)).length === 0);
});

test('"导包为小程序" shows the package and opens its folder; the EXE dialog checks its fields and exports offline', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  const page = await editorPage(t);
  await page.getByRole('button', { name: '导包为小程序' }).click();
  const tip = toast(page, '小程序包已生成：');
  await tip.waitFor({ timeout: CREATE_MS });
  const shown = (await tip.textContent()).replace('小程序包已生成：', '').trim();
  assert.ok(existsSync(shown), shown);
  await until('the folder opened', async () => (await f.opened()).includes(path.dirname(shown)));

  await page.getByRole('button', { name: '导出为 EXE' }).click();
  const dlg = page.getByRole('dialog', { name: '导出为 EXE' });
  await dlg.getByLabel('应用名称').fill('');
  await dlg.getByRole('button', { name: '开始导出' }).click();
  await dlg.getByText('请输入应用名称').waitFor();
  await dlg.getByLabel('在线模式').check();
  await dlg.getByLabel('线上应用 ID').fill('12a');
  await dlg.getByRole('button', { name: '开始导出' }).click();
  await dlg.getByText('请输入正确的线上应用 ID').waitFor();
  // An online export needs its output name too: nothing is sent without one.
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/api/model/exportexe')) sent.push(r.url()); });
  await dlg.getByLabel('线上应用 ID').fill('123');
  await dlg.getByLabel('输出文件名').fill('  ');
  await dlg.getByRole('button', { name: '开始导出' }).click();
  await dlg.getByText('请输入输出文件名').waitFor();
  assert.deepEqual(sent, []);
  await dlg.getByLabel('离线模式').check();
  await dlg.getByLabel('应用名称').fill('离线应用');
  const polled = [];
  page.on('request', (r) => { if (r.url().includes('/api/model/exportstatus')) polled.push(r.url()); });
  await dlg.getByRole('button', { name: '开始导出' }).click();
  await dlg.getByText('导出完成').waitFor({ timeout: CREATE_MS });
  const line = await dlg.getByText(/^已生成：/).textContent();
  assert.ok(existsSync(line.slice('已生成：'.length)), line);
  assert.match(polled[0] ?? '', /id=export-[0-9a-z]+-[0-9a-z]{8}/);
  await dlg.getByRole('button', { name: '打开导出文件夹' }).waitFor();
});

// Stops the shared studio: it stays the file's last test.
test('after the studio stops the log overlay says the service is gone', { skip: NO_PYTHON }, async (t) => {
  const page = await editorPage(t);
  await page.locator('#log', { hasText: '[系统] 连接成功' }).waitFor();
  await f.studio.stop();
  await page.locator('#log-overlay', { hasText: '连接已断开' }).waitFor();
  await page.getByRole('button', { name: '重新连接' }).click();
  await page.locator('#log-overlay', { hasText: '连接失败，请确认开发服务仍在运行' }).waitFor();
});
