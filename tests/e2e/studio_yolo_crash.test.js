// The real studio killed at the durable steps of a dataset import and of a class re-numbering
// (QUORVIX_CRASH_AT names the step), then started again on the same data: the dataset is whole,
// as it was or as it was to become, and nothing of the operation is left beside it.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { callIn, launchBrowser, makeDemoBase, pageReady, startStudio, until } from './support.js';

const BOUND_MS = 20_000;
let root;
let base;
let labels;
let browser;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'qv-yolo-crash-'));
  base = path.join(root, 'base');
  await makeDemoBase(base);
  labels = path.join(base, 'user_data', 'yolo', 'labels');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (root) await rm(root, { recursive: true, force: true, maxRetries: 3 });
});

// A studio on the shared base and a caller of its dataset routes with the developer token.
async function studioOn(t, env = {}) {
  const studio = await startStudio(t, { root, base, env, timeoutMs: BOUND_MS });
  const shell = await browser.context.newPage();
  t.after(() => shell.close().catch(() => {}));
  await shell.goto(studio.url, { waitUntil: 'load' });
  await pageReady(shell, BOUND_MS);
  const info = await until('the developer address', async () => {
    const r = await callIn(shell, 'GetDeveloperInfo');
    return r.resolved?.localUrl ? r.resolved : null;
  });
  const origin = new URL(info.localUrl).origin;
  const token = info.localUrl.split('#token=')[1];
  const android = (route, params = {}) =>
    fetch(`${origin}/api/tool/yolo/${route}?${new URLSearchParams(params)}`, { headers: { Authorization: `Bearer ${token}` } });
  return { studio, android };
}

// Every file below dir by its relative path, with its text.
async function tree(dir, prefix = '') {
  const out = {};
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const rel = prefix + e.name;
    if (e.isDirectory()) Object.assign(out, await tree(path.join(dir, e.name), `${rel}/`));
    else out[rel] = await readFile(path.join(dir, e.name), 'utf8');
  }
  return out;
}

async function put(files) {
  await rm(labels, { recursive: true, force: true });
  for (const [rel, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(labels, rel)), { recursive: true });
    await writeFile(path.join(labels, rel), text);
  }
}

const unpacked = {
  'x/pack/tag.txt': 'nc: 1\r\nnames: ["cat"]',
  'x/pack/images/p.png': 'picture',
  'x/pack/labels/p.txt': '0 0.5 0.5 0.1 0.1',
  'x/pack/README.md': 'read me',
};
const imported = {
  'x/images/p.png': 'picture',
  'x/labels/p.txt': '0 0.5 0.5 0.1 0.1',
  'x/tag.txt': 'nc: 1\r\nnames: ["cat"]',
};
const numbered = {
  'x/tag.txt': 'nc: 2\r\nnames: ["cat","dog"]',
  'x/labels/a.txt': '0 0.1 0.1 0.1 0.1\r\n1 0.2 0.2 0.2 0.2',
  'x/labels/b.txt': '1 0.3 0.3 0.3 0.3',
  'x/labels/c.txt': '0 0.4 0.4 0.4 0.4',
};
const renumbered = {
  'x/tag.txt': 'nc: 1\r\nnames: ["dog"]',
  'x/labels/a.txt': '0 0.2 0.2 0.2 0.2',
  'x/labels/b.txt': '0 0.3 0.3 0.3 0.3',
};

const cases = [
  { step: 'yolo-import-staged', route: ['import', { name: 'x' }], before: unpacked, after: unpacked },
  { step: 'yolo-import-old-moved', route: ['import', { name: 'x' }], before: unpacked, after: unpacked },
  { step: 'yolo-import-new-moved', route: ['import', { name: 'x' }], before: unpacked, after: imported },
  { step: 'yolo-renumber-staged', route: ['del/tag', { name: 'x', index: '0' }], before: numbered, after: numbered },
  { step: 'yolo-renumber-switching', route: ['del/tag', { name: 'x', index: '0' }], before: numbered, after: renumbered },
  { step: 'yolo-renumber-tagged', route: ['del/tag', { name: 'x', index: '0' }], before: numbered, after: renumbered },
];

for (const c of cases) {
  test(`killed at ${c.step}, the next start finds the dataset whole`, async (t) => {
    await put(c.before);
    const doomed = await studioOn(t, { QUORVIX_CRASH_AT: c.step });
    await doomed.android(...c.route).catch(() => null);
    const end = await doomed.studio.exited;
    assert.equal(end.signal, 'SIGKILL', JSON.stringify(end));
    try {
      process.kill(-doomed.studio.child.pid, 'SIGKILL');
    } catch {
      // nothing of its group is left
    }

    // Before the first request the start has put it right, and the page's listing shows it.
    const next = await studioOn(t);
    assert.deepEqual(await tree(labels), c.after);
    const listed = await (await next.android('datasets')).json();
    assert.deepEqual(listed.data.map((d) => d.name), ['x']);
    assert.equal(existsSync(path.join(labels, 'x.old')), false);
    await next.studio.stop();
  });
}
