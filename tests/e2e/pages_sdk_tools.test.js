// The editor's SDK tool buttons on a studio with a private X server: each click shows the
// tool's own window, and closing it ends the tool.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { CREATE_MS, NO_PYTHON, createProject, openEditor, sdkToolProcesses, workspaceFixture } from './pages_support.js';
import { findWindows, repoRoot, startXServer, until } from './support.js';

const NAME = 'tools_demo';
let x;
let f;

before(async () => {
  if (NO_PYTHON) return;
  x = await startXServer();
  f = await workspaceFixture({ tools: true, studioEnv: { DISPLAY: x.display } });
  await createProject(f, NAME);
});
after(async () => {
  await f?.close();
  await x?.stop();
});

// Closes a window the way a window manager's close button does.
async function closeWindow(window) {
  const { stdout } = await promisify(execFile)('/usr/bin/python3', [path.join(repoRoot, 'tests', 'tools', 'x11_inspect.py'), x.display, 'close', String(window.id)], { timeout: 30_000 });
  assert.equal(stdout.trim(), 'true');
}

test('each tool button shows its window; closing the window ends the tool', { skip: NO_PYTHON, timeout: CREATE_MS }, async (t) => {
  const page = await openEditor(t, f, NAME);
  const log = path.join(f.data, 'logs', 'sdk_tools.log');
  for (const [button, tool] of [['窗口查找', 'windows'], ['控件检索', 'inspector'], ['图色检索', 'colors']]) {
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/sdk-tool'));
    await page.getByRole('button', { name: button }).click();
    assert.equal((await reply).status(), 200, button);
    const shown = await until(`the window "${button}"`, async () => {
      const found = await findWindows(x.display, button);
      return found.length === 1 && found[0].mapped ? found[0] : null;
    }, { timeoutMs: 60_000 });
    const line = await until(`the start of ${tool}`, async () =>
      (await readFile(log, 'utf8')).match(new RegExp(`quorvix tool ${tool} started \\(pid (\\d+)\\): window 0x${shown.id.toString(16)} `)));
    const pid = Number(line[1]);
    t.after(() => { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } });
    assert.equal(await page.getByRole('dialog', { name: 'SDK 工具' }).count(), 0);
    assert.deepEqual(await sdkToolProcesses(f), [pid]);

    await closeWindow(shown);
    await until(`${tool} ended and was waited for`, async () => (await sdkToolProcesses(f)).length === 0, { timeoutMs: 60_000 });
    assert.deepEqual(await findWindows(x.display, button), []);
  }
});
