// The workspace pages inside the main window's frame (loopback mode): the editor's shortcut
// button opens the window's shortcut settings, what is saved there reaches the editor, and
// a message from any window but the parent is ignored.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { BOUND_MS, NO_PYTHON, workspaceFixture } from './pages_support.js';
import { until } from './support.js';

let f;
before(async () => {
  if (!NO_PYTHON) f = await workspaceFixture();
});
after(async () => f?.close());

test('in the frame the board button opens "快捷键设置"; saved shortcuts reach the editor; a stranger\'s message does not', { skip: NO_PYTHON }, async () => {
  const dir = path.join(f.projects, 'framed');
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, 'main.py'), 'print(1)\n');
  const page = f.shell;
  page.setDefaultTimeout(BOUND_MS);
  // From 20:00 the framed pages would open the night reminder over the editor.
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.tab[data-tab="workspace"]').click();
  const frame = await until('the workspace frame', () => page.frames().find((fr) => fr.url().startsWith(f.origin)));
  await frame.locator('#greeting').filter({ hasText: /./ }).waitFor();
  await frame.goto(`${f.origin}/website/src/editor.html?module=framed`);
  await frame.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached' });

  // Framed, the board button asks the window for its options instead of showing a table.
  await frame.locator('#btn-shortcuts').click();
  const section = page.locator('[data-section-body="shortcuts"]');
  await section.getByText('快捷键设置').waitFor();
  assert.equal(await frame.locator('.qv-dialog').count(), 0);

  const input = section.locator('input[data-action="save"]');
  await input.click();
  await page.keyboard.press('Control+Alt+K');
  assert.equal(await input.inputValue(), 'Ctrl+Alt+K');
  const fetched = [];
  page.on('request', (r) => {
    if (r.url().startsWith(`${f.origin}/api/tool/shortcuts/get`)) fetched.push(r.url());
  });
  await section.getByRole('button', { name: '保存快捷键' }).click();
  await section.getByText('快捷键已保存，已同步到编辑器').waitFor();
  await until('the editor asked for its shortcuts', () => fetched.length >= 1);

  // A message from the frame's own window is not its parent's.
  const before = fetched.length;
  await frame.evaluate(() => window.postMessage({ type: 'quorvix-shortcuts-changed' }, '*'));
  await page.evaluate(() => document.querySelector('.workspace-frame').contentWindow.postMessage({ type: 'quorvix-shortcuts-changed' }, '*'));
  await until('the parent\'s message was taken', () => fetched.length > before);
  assert.equal(fetched.length, before + 1);

  // The new key saves in the editor.
  await page.locator('.tab[data-tab="workspace"]').click();
  await frame.locator('.monaco-editor textarea').first().focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('x = 2\n');
  await page.keyboard.press('Control+Alt+K');
  await frame.locator('.qv-toast', { hasText: '保存完毕' }).waitFor();
});
