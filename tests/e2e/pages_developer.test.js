// developer.html, the one-page workspace over the workspace API. The service does not serve
// it, so its document is fulfilled from the built page tree at the service's origin; its
// scripts come from the service's /assets/.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { repoRoot, until } from './support.js';
import { BOUND_MS, NO_PYTHON, openTab, workspaceFixture } from './pages_support.js';

const DOCUMENT = readFileSync(path.join(repoRoot, 'desktop', 'frontend', 'dist', 'developer.html'), 'utf8');
let f;
before(async () => {
  if (!NO_PYTHON) f = await workspaceFixture();
});
after(async () => f?.close());

async function developerPage(t, hash = '') {
  const page = await openTab(t, f);
  await page.route(`${f.origin}/developer.html`, (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: DOCUMENT }));
  await page.goto(`${f.origin}/developer.html${hash}`, { waitUntil: 'load' });
  return page;
}

test('the service itself does not serve developer.html', { skip: NO_PYTHON }, async () => {
  assert.equal((await fetch(`${f.origin}/developer.html`)).status, 404);
});

test('without a token only its missing-token line shows', { skip: NO_PYTHON }, async (t) => {
  const page = await developerPage(t);
  await page.getByText('访问链接缺少凭证，请从桌面程序的开发者页面打开。').waitFor();
  assert.equal(await page.locator('.developer').count(), 0);
});

test('list, open, Ctrl+S, a stale copy refused, run and stop', { skip: NO_PYTHON }, async (t) => {
  const dir = path.join(f.projects, 'dev_page');
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, 'main.py'), 'import time\nprint("dev page run")\ntime.sleep(600)\n');
  const page = await developerPage(t, `#token=${f.token}`);
  assert.equal(new URL(page.url()).hash, '');
  await page.getByRole('button', { name: 'dev_page' }).click();
  await page.getByRole('button', { name: 'main.py' }).click();
  await page.locator('.cm-content', { hasText: 'dev page run' }).waitFor();
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('# edited\n');
  await page.keyboard.press('Control+s');
  await page.locator('.notice', { hasText: '已保存' }).waitFor();
  assert.match(await readFile(path.join(dir, 'main.py'), 'utf8'), /# edited\n$/);

  // Changed behind the page's back: its copy is stale.
  await writeFile(path.join(dir, 'main.py'), 'print("other")\n');
  await page.keyboard.type('# again\n');
  await page.keyboard.press('Control+s');
  await page.locator('.notice', { hasText: '文件已被其他来源修改，请刷新后再保存' }).waitFor();
  assert.equal(await readFile(path.join(dir, 'main.py'), 'utf8'), 'print("other")\n');

  await writeFile(path.join(dir, 'main.py'), 'import time\nprint("dev page run")\ntime.sleep(600)\n');
  await page.getByRole('button', { name: '运行' }).click();
  await page.locator('.log', { hasText: 'dev page run' }).waitFor({ timeout: BOUND_MS * 3 });
  await page.getByRole('button', { name: '停止' }).click();
  await page.locator('.notice', { hasText: '已停止' }).waitFor();
  await until('the run ended', async () => {
    const s = await (await fetch(`${f.origin}/api/status`, { headers: { Authorization: `Bearer ${f.token}` } })).json();
    return s.running === false;
  });
});
