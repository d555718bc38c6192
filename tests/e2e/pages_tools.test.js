// The editor's tools on the real studio: the debugger client against a real debugpy run, the
// language client across a dependency install, and the picture view.
import assert from 'node:assert/strict';
import { copyFile, readFile, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { BOUND_MS, CREATE_MS, NO_PYTHON, addWheel, createProject, openEditor, workspaceFixture } from './pages_support.js';
import { callIn, repoRoot, until } from './support.js';

const NAME = 'tools_demo';
let f;
let project;

// A loopback port nobody listens on, for this studio's debugging runs alone.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

before(async () => {
  if (NO_PYTHON) return;
  f = await workspaceFixture({ tools: true, studioEnv: { QUORVIX_DEBUG_PORT: String(await freePort()) } });
  project = await createProject(f, NAME);
  // The template's own dependencies, so that each test's plan counts only what it adds.
  const reply = await fetch(`${f.origin}/api/model/dependencies/install?name=${NAME}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${f.token}` },
    signal: AbortSignal.timeout(CREATE_MS),
  });
  assert.equal((await reply.json()).code, 1);
});
after(async () => f?.close());

const editorPage = (t, options) => openEditor(t, f, NAME, options);
const toast = (page, text) => page.locator('.qv-toast', { hasText: text }).first();
const runLog = async () => (await callIn(f.shell, 'GetLocalProjectStatus')).resolved ?? { running: false, log: [] };

test('the debugger client stops at a breakpoint, steps a line, detaches leaving the run going, and stop ends it', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  const entry = path.join(project.folder, '__init__.py');
  await writeFile(entry, 'import time\nprint("before")\nx = 1\ny = x + 1\nprint("after detach", y)\ntime.sleep(600)\n');
  const page = await editorPage(t);
  t.after(() => f.android('model/stop'));

  const run = await f.android('model/run', { name: NAME, debug: 1 });
  assert.equal(run.code, 1, JSON.stringify(run));
  await page.evaluate(async (file) => {
    const { DapClient } = await import('/website/js/editor/dap.js');
    const seen = [];
    let waiting = null;
    // Resolves with the next "stopped" event, or the one already there.
    window.__stopped = () =>
      new Promise((resolve) => {
        const found = seen.find((m) => m.event === 'stopped' && !m.taken);
        if (found) {
          found.taken = true;
          resolve(found.body);
        } else waiting = resolve;
      });
    const client = new DapClient({
      onEvent: (m) => {
        seen.push(m);
        if (m.event === 'stopped' && waiting) {
          m.taken = true;
          const w = waiting;
          waiting = null;
          w(m.body);
        }
      },
    });
    window.__dap = client;
    window.__events = seen;
    await client.connect();
    await client.start({ [file]: [3] });
  }, entry);

  const where = async () => page.evaluate(async () => {
    const top = await window.__dap.stackTop();
    return { line: top.line, file: top.source?.path };
  });
  const first = await page.evaluate(() => window.__stopped());
  assert.equal(first.reason, 'breakpoint');
  assert.deepEqual(await where(), { line: 3, file: entry });
  assert.ok((await runLog()).log.includes('before'));

  await page.evaluate(() => window.__dap.step('stepOver'));
  const second = await page.evaluate(() => window.__stopped());
  assert.equal(second.reason, 'step');
  assert.deepEqual(await where(), { line: 4, file: entry });
  // Stopped again: the debugging keys would act now.
  assert.equal(await page.evaluate(() => window.__dap.stopped), true);

  // Detached, the program goes on by itself and is still running.
  await page.evaluate(() => window.__dap.detach());
  await until('the line after the breakpoint', async () => (await runLog()).log.includes('after detach 2'), { timeoutMs: BOUND_MS });
  assert.equal((await runLog()).running, true);
  assert.equal(await page.evaluate(() => window.__dap.socket.readyState), 3);

  // Stop detaches (nothing left to detach) and ends the run with model/stop.
  await page.evaluate(() => window.__dap.stop());
  const ended = await until('the run to end', async () => {
    const s = await runLog();
    return s.running ? null : s;
  }, { timeoutMs: BOUND_MS });
  assert.equal(ended.log.at(-1), '进程退出: exit status 1');
});

test('the debugger client gives up with its message when no debugging run is there', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  const page = await editorPage(t);
  const started = Date.now();
  const message = await page.evaluate(async () => {
    const { DapClient } = await import('/website/js/editor/dap.js');
    try {
      await new DapClient().connect();
      return 'connected';
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(message, '调试器连接失败');
  // Twenty attempts half a second apart.
  assert.ok(Date.now() - started >= 19 * 500, String(Date.now() - started));
});

// Each way a dependency gets installed ends with a new language server that completes.
const INSTALLS = [
  ['the dependency button', 'qv-tools-button', 'qv_tools_button', async (page) => {
    await page.locator('#btn-deps', { hasText: '同步 build.qv 依赖（待安装 1 个）' }).waitFor({ timeout: BOUND_MS });
    await page.locator('#btn-deps').click();
    await toast(page, '已安装 1 个工程依赖').waitFor({ timeout: CREATE_MS });
  }],
  ['a run that installs first', 'qv-tools-run', 'qv_tools_run', async (page) => {
    await page.getByRole('button', { name: '运行' }).click();
    await toast(page, '正在安装工程依赖，进度请查看底部输出').waitFor({ timeout: BOUND_MS });
    await toast(page, '程序运行了').waitFor({ timeout: CREATE_MS });
  }],
];

for (const [how, dist, module, install] of INSTALLS) {
  test(`the language client restarts after ${how} and completes from the new package`, { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
    await addWheel(f, dist, '1.0', module, 'def helper_from_index():\n    return 1\n');
    const build = path.join(project.folder, 'build.qv');
    const config = JSON.parse(await readFile(build, 'utf8'));
    config.pip.install = [...config.pip.install, dist];
    await writeFile(build, `${JSON.stringify(config, null, 4)}\n`);
    await writeFile(path.join(project.folder, '__init__.py'), `import ${module}\n`);

    // Each language server connection, and whether its server has answered "initialize".
    const sockets = [];
    const page = await editorPage(t, {
      before: (p) => p.on('websocket', (ws) => {
        if (new URL(ws.url()).pathname !== '/lsp') return;
        const entry = { ws, initialized: false };
        ws.on('framereceived', ({ payload }) => {
          if (String(payload).includes('"capabilities"')) entry.initialized = true;
        });
        sockets.push(entry);
      }),
    });
    await page.locator('.qv-tab.active', { hasText: '__init__.py' }).waitFor();
    // The first server has the file: it reports the import it cannot resolve or use.
    await page.waitForFunction((m) => window.monaco.editor.getModelMarkers({}).some((x) => x.message.includes(m)), module, { timeout: CREATE_MS });
    assert.equal(sockets.length, 1);

    await install(page);
    await until('a second language server', () => sockets[1]?.initialized, { timeoutMs: CREATE_MS });
    assert.equal(sockets[0].ws.isClosed(), true);

    await page.locator('.monaco-editor textarea').first().focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(`${module}.helper_fr`);
    await page.keyboard.press('Control+Space');
    await page.locator('.suggest-widget .monaco-list-row', { hasText: 'helper_from_index' }).first().waitFor({ timeout: BOUND_MS });
    assert.equal(sockets.length, 2);
    assert.equal(sockets[1].ws.isClosed(), false);
    assert.equal(await page.locator('#log', { hasText: 'Python 语言服务' }).count(), 0);
  });
}

test('a PNG opens in the picture view; zoom stops at 5% and 5,000%; a drag pans it', { skip: NO_PYTHON }, async (t) => {
  await copyFile(path.join(repoRoot, 'desktop', 'frontend', 'public', 'website', 'assets', 'img', 'brand', 'favicon.png'), path.join(project.folder, 'picture.png'));
  const page = await editorPage(t);
  await page.locator('#tree a').filter({ has: page.locator('span.node_name', { hasText: /^picture\.png$/ }) }).click();
  await page.locator('.qv-tab.active', { hasText: 'picture.png' }).waitFor();
  const view = page.locator('#picture');
  await view.waitFor();
  assert.equal(await page.locator('#code-host').isHidden(), true);
  const img = page.locator('#picture-img');
  await page.waitForFunction(() => document.getElementById('picture-img').naturalWidth > 0);
  const src = new URL(await img.getAttribute('src'));
  assert.equal(src.pathname, '/api/file/getpicture');
  assert.ok(src.searchParams.get('path').endsWith(`/${NAME}/picture.png`), src.toString());
  assert.ok(src.searchParams.get('token') && src.searchParams.get('t'), src.toString());
  const natural = await img.evaluate((i) => i.naturalWidth);
  const zoom = () => page.locator('#picture-zoom').textContent();
  assert.equal(await zoom(), '100%');

  const box = await view.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const turn = async (deltaY, times) => {
    for (let i = 0; i < times; i++) await page.mouse.wheel(0, deltaY);
  };
  // 1.1 a turn: 42 turns reach the top, the rest change nothing.
  for (const [deltaY, text, scale] of [[-100, '5000%', 50], [100, '5%', 0.05]]) {
    await turn(deltaY, 130);
    await page.locator('#picture-zoom', { hasText: new RegExp(`^${text}$`) }).waitFor();
    const width = (await img.boundingBox()).width;
    assert.ok(Math.abs(width - natural * scale) < 1, `${width} at ${text} for ${natural}`);
  }
  await turn(-100, 1);
  await page.locator('#picture-zoom', { hasText: /^6%$/ }).waitFor();

  // A drag moves the picture by as much as the pointer went.
  const before = await img.boundingBox();
  await page.mouse.move(box.x + 100, box.y + 100);
  await page.mouse.down();
  await page.mouse.move(box.x + 160, box.y + 140, { steps: 5 });
  await page.mouse.up();
  const moved = await img.boundingBox();
  assert.ok(Math.abs(moved.x - before.x - 60) < 1 && Math.abs(moved.y - before.y - 40) < 1, JSON.stringify({ before, moved }));
  // Moving without the button held pans nothing.
  await page.mouse.move(box.x + 10, box.y + 10);
  assert.deepEqual(await img.boundingBox(), moved);

  // Another tab and back: the picture keeps its zoom and place.
  await page.locator('#tree a').filter({ has: page.locator('span.node_name', { hasText: /^__init__\.py$/ }) }).click();
  await page.locator('.qv-tab.active', { hasText: '__init__.py' }).waitFor();
  await page.locator('.qv-tab', { hasText: 'picture.png' }).click();
  await page.locator('#picture-zoom', { hasText: /^6%$/ }).waitFor();
  await page.waitForFunction(() => document.getElementById('picture-img').complete);
  assert.deepEqual(await img.boundingBox(), moved);
});
