// The main window's page against a scripted stand-in of the studio: the GTK shell's native
// object is faked before the page loads, so every call and event is under the test's control.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { cp, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, pageReady, repoRoot, until as pollUntil, watchPage } from './support.js';

const FRONTEND = path.join(repoRoot, 'desktop', 'frontend');
// QV_PAGE_DIST names another built tree (a build of one's own, away from a shared checkout).
const BUILT = process.env.QV_PAGE_DIST || path.join(FRONTEND, 'dist');
// The built tree is copied once, so a build running beside the tests cannot change it under them.
let DIST;
const BOUND_MS = 15_000;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// A static server on loopback over a folder, plus fixed extra pages by path.
async function serve(t, root, extra = {}) {
  const server = http.createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (extra[urlPath]) {
      const { type, body } = extra[urlPath];
      res.writeHead(200, { 'content-type': type });
      res.end(body);
      return;
    }
    const rel = urlPath === '/' ? 'index.html' : urlPath.slice(1);
    const file = path.resolve(root ?? '/nonexistent', rel);
    if (!root || !file.startsWith(path.resolve(root) + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}`;
}

// Runs in the page before its scripts: the GTK shell's native object, answering each call
// from a table (method -> {value} | {error} | {hold: true}); a method not in the table
// fails as the studio fails an unknown one. Calls are recorded; held calls wait for
// __fake.release. Answers arrive as microtasks, so a fake clock does not stall them.
function installFake(answers) {
  const fake = { calls: [], held: [], opened: [], answers };
  const deliver = (msg) => window.__quorvixReceive(msg);
  const result = (id, r) =>
    'error' in r ? { type: 'result', id, ok: false, error: r.error } : { type: 'result', id, ok: true, value: r.value ?? null };
  fake.emit = (name, ...args) => deliver({ type: 'event', name, args });
  fake.release = (method, r) => {
    const i = fake.held.findIndex((h) => h.method === method);
    if (i < 0) throw new Error(`no held call of ${method}`);
    const [h] = fake.held.splice(i, 1);
    deliver(result(h.id, r));
  };
  fake.count = (method) => fake.calls.filter((c) => c.method === method).length;
  window.__fake = fake;
  window.__quorvixNative = {
    kind: 'gtk',
    token: 'test-token',
    post(msg) {
      if (msg.type === 'openURL') {
        fake.opened.push(msg.url);
        const r = fake.answers.__openURL ?? { value: null };
        queueMicrotask(() => deliver(result(msg.id, r)));
        return;
      }
      if (msg.type !== 'call') return;
      fake.calls.push({ method: msg.method, args: msg.args });
      const a = fake.answers[msg.method];
      if (a && a.hold) {
        fake.held.push({ method: msg.method, id: msg.id, args: msg.args });
        return;
      }
      const r = a ?? { error: `unknown method: ${msg.method}` };
      queueMicrotask(() => deliver(result(msg.id, r)));
    },
  };
}

const INIT = {
  defaultId: '1001',
  baseDir: '/base',
  runtimeDir: '/base/python_env',
  serviceRuntime: '/base/service',
  runtimeReady: true,
  serviceReady: true,
  version: '2.0.33',
};

const APP = {
  id: 1001,
  name: '测试应用',
  uid: 5,
  desc: '<p>说明</p>',
  filePath: 'https://store.example/app-1.0-py3-none-any.whl',
  fileMd5: '0123456789abcdef0123456789abcdef',
  logo: '',
  type: 1,
  format_ver: 2,
  auth: '作者',
};

const status = (over = {}) => ({
  id: '1001', installed: false, running: false, pid: 0, mode: '', errorLog: '/x/last_run.log', ...over,
});

const SETTINGS = {
  captureExclusion: true,
  pipSources: [
    { name: 'one', url: 'https://one.example/simple' },
    { name: 'two', url: 'https://two.example/simple' },
    { name: 'three', url: 'https://three.example/simple' },
  ],
  shortcuts: {
    save: 'Ctrl+S', run: 'Ctrl+1', stop: 'Ctrl+2', format: 'Ctrl+3',
    continue: 'F5', stepOver: 'F10', stepIn: 'F11', stepOut: 'Shift+F11',
  },
};

function baseAnswers(over = {}) {
  return {
    GetInitConfig: { value: INIT },
    GetSearchCache: { value: [] },
    CheckUpdate: { value: { version: '2.0.33', versionCode: 2033, description: '', forced: false, available: false } },
    SearchApp: { value: APP },
    GetAppStatus: { value: status() },
    GetSettings: { value: SETTINGS },
    ...over,
  };
}

before(async () => {
  if (!existsSync(path.join(BUILT, 'index.html'))) {
    throw new Error(`${BUILT} is not built: run the build (or npm run build in desktop/frontend) first`);
  }
  DIST = await mkdtemp(path.join(os.tmpdir(), 'qv-page-'));
  await cp(BUILT, DIST, { recursive: true });
});
after(() => DIST && rm(DIST, { recursive: true, force: true }));

// One browser for the whole file (a launch costs seconds); each test has its own page on a
// server of its own, so no storage is shared. A fake clock belongs to a whole browser
// context, so a test that needs one gets a browser of its own.
let shared;
after(() => shared?.close());

async function newPage(t, clock) {
  const viewport = { width: 1180, height: 760 };
  if (clock) {
    const { page, blocked } = await launchBrowser(t, { viewport });
    return { page, blocked: () => blocked, close: async () => {} };
  }
  shared ??= await launchBrowser(undefined, { viewport });
  const start = shared.blocked.length;
  const page = await shared.context.newPage();
  return { page, blocked: () => shared.blocked.slice(start), close: () => page.close() };
}

// The built page with the fake studio; resolves once the page says it is ready.
async function openMain(t, answers, { clock = false, extra = {}, allow = [] } = {}) {
  const url = await serve(t, DIST, extra);
  const { page, blocked, close } = await newPage(t, clock);
  const watch = watchPage(page);
  t.after(async () => {
    try {
      const unexpected = watch.problems().filter((p) => !allow.some((re) => re.test(p)));
      assert.deepEqual(unexpected, [], 'page problems');
      assert.deepEqual(blocked(), [], 'requests that left the machine');
    } finally {
      await close();
    }
  });
  if (clock) {
    // Time stands still from the start; only runFor moves it.
    await page.clock.install({ time: new Date('2024-03-01T08:00:00Z') });
    await page.clock.pauseAt(new Date('2024-03-01T08:00:01Z'));
  }
  await page.addInitScript(installFake, answers);
  page.on('dialog', (d) => d.accept());
  await page.goto(url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  const fake = {
    calls: (method) => page.evaluate((m) => window.__fake.calls.filter((c) => !m || c.method === m), method),
    count: (method) => page.evaluate((m) => window.__fake.count(m), method),
    emit: (name, ...args) => page.evaluate(([n, a]) => window.__fake.emit(n, ...a), [name, args]),
    release: (method, r) => page.evaluate(([m, r]) => window.__fake.release(m, r), [method, r]),
    held: (method) => page.evaluate((m) => window.__fake.held.filter((h) => h.method === m).length, method),
    set: (method, r) => page.evaluate(([m, r]) => (window.__fake.answers[m] = r), [method, r]),
    opened: () => page.evaluate(() => window.__fake.opened),
  };
  return { page, url, fake };
}

// Waits, bounded, until fn() in the test process is truthy.
const until = (what, fn) => pollUntil(what, fn, { timeoutMs: BOUND_MS, everyMs: 25 });

async function searchApp(page, id = '1001') {
  await page.locator('.search-input').fill(id);
  await page.getByRole('button', { name: '搜索' }).click();
  await page.locator('.app-page').waitFor({ timeout: BOUND_MS });
}

async function openDeveloperOptions(page, section) {
  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.tab[data-tab="options"]').click();
  await page.locator(`.menu-item[data-section="${section}"]`).click();
  return page.locator(`[data-section-body="${section}"]`);
}

// ---------------------------------------------------------------- without the studio

test('the shipped page outside the studio shows an error, not sample data', async (t) => {
  const url = await serve(t, DIST);
  const { page, blocked, close } = await newPage(t);
  t.after(close);
  const watch = watchPage(page);
  await page.goto(url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  await page.locator('#shell-error').waitFor({ timeout: BOUND_MS });
  assert.match(await page.locator('#shell-error').textContent(), /未连接到桌面程序/);
  assert.equal(await page.locator('#preview-banner').count(), 0);
  // In the page's language, naming the way in; without the configuration the runtime is not
  // known to be ready.
  assert.match(await page.locator('#toast').textContent(), /此页面缺少访问凭证：请通过 QuorvixStudio 启动时给出的地址打开。/);
  assert.equal(await page.locator('.runtime-label').textContent(), '运行时异常');
  // No sample app behind the search: the search fails like every other call.
  await page.locator('#toast').getByRole('button', { name: '关闭' }).click();
  assert.equal(await page.locator('#toast').count(), 0);
  await page.locator('.search-input').fill('1001');
  await page.getByRole('button', { name: '搜索' }).click();
  await until('the failed search', async () => /此页面缺少访问凭证/.test((await page.locator('#toast').textContent()) ?? ''));
  assert.equal(await page.locator('.app-page').count(), 0);
  // The substitute is not even in the shipped tree.
  for (const name of await readdir(path.join(DIST, 'assets'))) {
    if (name.endsWith('.js')) {
      const text = await readFile(path.join(DIST, 'assets', name), 'utf8');
      assert.ok(!text.includes('quorvix-pip-sources'), `${name} carries the preview substitute`);
    }
  }
  assert.deepEqual(watch.problems(), []);
  assert.deepEqual(blocked(), []);
});

test('a preview build runs on sample data under a visible banner', async (t) => {
  const out = await mkdtemp(path.join(os.tmpdir(), 'qv-preview-'));
  t.after(() => rm(out, { recursive: true, force: true }));
  const vite = path.join(FRONTEND, 'node_modules', '.bin', 'vite');
  const built = await new Promise((resolve) => {
    const child = spawn(vite, ['build', '--mode', 'preview', '--outDir', out, '--emptyOutDir'], {
      cwd: FRONTEND,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('exit', (code) => resolve({ code, output }));
  });
  assert.equal(built.code, 0, built.output);

  const url = await serve(t, out);
  const { page, close } = await newPage(t);
  t.after(close);
  await page.goto(url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  assert.match(await page.locator('#preview-banner').textContent(), /预览模式/);
  assert.equal(await page.locator('#shell-error').count(), 0);
  await searchApp(page, '1001');
  assert.equal(await page.locator('.app-name').textContent(), '示例小程序');
});

// ---------------------------------------------------------------- description and store fields

const HOSTILE = `
<p id="keep">你好 <b>世界</b></p>
<img src="x" onerror="window.__pwned = 'relative img'">
<img src="PICTURE" onerror="window.__pwned = 'img'" onload="window.__loaded = 1" alt="图" title="t" width="9">
<img src="data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=">
<img src="data:image/png;base64,iVBORw0KGgo=">
<img src="data:image/x-icon;base64,AAABAAEAAQEAAAEAIAA=">
<img src="data:image/vnd.microsoft.icon;base64,AAABAAEAAQEAAAEAIAA=">
<img src="javascript:window.__pwned='js img'">
<script>window.__pwned = 'script'</script>
<a href="javascript:window.__pwned = 'js link'">js</a>
<a href=" JaVaScRiPt:window.__pwned = 'js link 2'">js2</a>
<a href="/relative/page">relative</a>
<a href="https://ok.example/x?q=1" onclick="window.__pwned = 'click'" title="好">absolute</a>
<a href="mailto:someone@example.com">mail</a>
<a href="data:text/html,<script>1</script>">data link</a>
<span id="styled" style="color: red; background-image: url(https://evil.example/x); position: fixed">styled</span>
<div id="bg" style="background-color: red; color: expression (alert(1))">bg</div>
<svg><script>window.__pwned = 'svg script'</script><a href="https://svg.example/">svg text</a><image href="x" onerror="window.__pwned='svg image'"/></svg>
<math><mtext><img src="y" onerror="window.__pwned = 'math'"></mtext></math>
<iframe src="https://evil.example/"></iframe>
<form action="https://evil.example/"><input name="a" value="v"></form>
<style>body { display: none }</style>
<template><img src="z" onerror="window.__pwned = 'template'"></template>
<noscript><img src="w" onerror="window.__pwned = 'noscript'"></noscript>
<details open ontoggle="window.__pwned = 'toggle'"><summary>s</summary>d</details>
<base href="https://evil.example/">
<object data="https://evil.example/x"></object>
<custom-tag onclick="x()">unwrapped</custom-tag>
`;

test('a hostile description is shown without its scripts, handlers and unsafe addresses', async (t) => {
  const icon = (await readdir(path.join(DIST, 'assets'))).find((n) => n.endsWith('.png'));
  const picture = await readFile(path.join(DIST, 'assets', icon));
  const hostileName = '<img src=x onerror="window.__pwned=\'name\'">名字';
  const answers = (base) =>
    baseAnswers({
      SearchApp: {
        value: { ...APP, name: hostileName, auth: '<b>作者</b>', desc: HOSTILE.replace('PICTURE', `${base}/pic.png`) },
      },
    });
  // The picture is served by the same server as the page, so the address is known only
  // after it starts: the first page load learns it, the answer table is then replaced.
  const { page, url, fake } = await openMain(t, baseAnswers(), {
    extra: { '/pic.png': { type: 'image/png', body: picture } },
  });
  const pictureURL = `${url}/pic.png`;
  await page.evaluate((a) => (window.__fake.answers = a), answers(url));
  await searchApp(page);
  await until('the picture to load', () =>
    page.evaluate(() => [...document.querySelectorAll('.rich-text img')].some((i) => i.complete && i.naturalWidth > 0)),
  );

  const seen = await page.evaluate(() => {
    const box = document.querySelector('.rich-text');
    const all = [...box.querySelectorAll('*')];
    return {
      pwned: window.__pwned ?? null,
      loaded: window.__loaded ?? null,
      tags: [...new Set(all.map((e) => e.localName))].sort(),
      foreign: all.filter((e) => e.namespaceURI !== 'http://www.w3.org/1999/xhtml').length,
      handlers: all.flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith('on')),
      links: [...box.querySelectorAll('a')].map((a) => ({
        text: a.textContent,
        href: a.getAttribute('href'),
        target: a.getAttribute('target'),
        rel: a.getAttribute('rel'),
        title: a.getAttribute('title'),
      })),
      images: [...box.querySelectorAll('img')].map((i) => ({
        src: i.getAttribute('src'),
        attrs: [...i.attributes].map((a) => a.name).sort(),
      })),
      styled: box.querySelector('span[style]')?.getAttribute('style') ?? null,
      divStyles: [...box.querySelectorAll('div')].map((d) => d.getAttribute('style')),
      ids: all.filter((e) => e.id).length,
      text: box.textContent,
    };
  });
  assert.equal(seen.pwned, null, 'a script of the description ran');
  assert.equal(seen.loaded, null, 'an event attribute survived');
  assert.equal(seen.foreign, 0);
  assert.deepEqual(seen.handlers, []);
  for (const tag of ['script', 'iframe', 'form', 'input', 'style', 'svg', 'math', 'template', 'base', 'object', 'details', 'custom-tag', 'image'])
    assert.ok(!seen.tags.includes(tag), `${tag} survived: ${seen.tags}`);
  // The SVG link is unwrapped with its <svg>: its text stays, as text.
  assert.deepEqual(
    seen.links.map((l) => [l.text, l.href]),
    [
      ['js', null],
      ['js2', null],
      ['relative', null],
      ['absolute', 'https://ok.example/x?q=1'],
      ['mail', 'mailto:someone@example.com'],
      ['data link', null],
    ],
  );
  const absolute = seen.links.find((l) => l.text === 'absolute');
  assert.deepEqual([absolute.target, absolute.rel, absolute.title], ['_blank', 'noopener noreferrer', '好']);
  assert.ok(seen.links.filter((l) => !l.href).every((l) => l.target === null && l.rel === null));
  // The relative, SVG-data, icon-data and script-address images are gone; the safe two stay, bare.
  assert.deepEqual(seen.images, [
    { src: pictureURL, attrs: ['alt', 'src', 'title'] },
    { src: 'data:image/png;base64,iVBORw0KGgo=', attrs: ['src'] },
  ]);
  assert.equal(seen.styled, 'color: red;');
  assert.deepEqual(seen.divStyles, ['background-color: red;']);
  assert.equal(seen.ids, 0, 'ids of the description reach the page');
  assert.match(seen.text, /你好 世界/);
  assert.match(seen.text, /svg text/);
  assert.match(seen.text, /unwrapped/);

  // Store fields are text.
  assert.equal(await page.locator('.app-name').textContent(), hostileName);
  assert.match(await page.locator('.app-meta').textContent(), /<b>作者<\/b>/);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);

  // A web link goes to the system browser, never navigates the window.
  await page.getByText('absolute', { exact: true }).click();
  await until('the opened link', async () => (await fake.opened()).length);
  assert.deepEqual(await fake.opened(), ['https://ok.example/x?q=1']);
  assert.equal(page.url(), `${url}/`);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
});

test("an app's logo may be an icon file, a description's image may not", async (t) => {
  // An icon file holding one PNG image: what an exported app's logo.ico may be.
  const icon = (await readdir(path.join(DIST, 'assets'))).find((n) => n.endsWith('.png'));
  const png = await readFile(path.join(DIST, 'assets', icon));
  const head = Buffer.alloc(22);
  const side = (at) => (png.readUInt32BE(at) < 256 ? png.readUInt32BE(at) : 0); // 0 stands for 256
  head.writeUInt16LE(1, 2); // an icon
  head.writeUInt8(side(16), 6);
  head.writeUInt8(side(20), 7);
  head.writeUInt16LE(1, 4); // one image
  head.writeUInt16LE(1, 10); // colour planes
  head.writeUInt16LE(32, 12); // bits per pixel
  head.writeUInt32LE(png.length, 14);
  head.writeUInt32LE(22, 18);
  const ico = `data:image/x-icon;base64,${Buffer.concat([head, png]).toString('base64')}`;
  const { page } = await openMain(t, baseAnswers({ SearchApp: { value: { ...APP, logo: ico, desc: `<img src="${ico}">` } } }));
  await searchApp(page);
  const logo = page.locator('.app-logo');
  await logo.waitFor({ timeout: BOUND_MS });
  await until('the logo to load', () => logo.evaluate((i) => i.complete && i.naturalWidth > 0));
  assert.equal(await logo.getAttribute('src'), ico);
  assert.equal(await page.locator('.rich-text img').count(), 0);
});

test('an empty description shows the placeholder paragraph', async (t) => {
  const { page } = await openMain(t, baseAnswers({ SearchApp: { value: { ...APP, desc: '  ' } } }));
  await searchApp(page);
  assert.equal(await page.locator('.app-description p').textContent(), '该应用暂未提供说明。');
});

// ---------------------------------------------------------------- deployment

async function panel(page) {
  return page.evaluate(() => {
    const p = document.querySelector('#progress-panel');
    if (!p) return null;
    return {
      title: p.querySelector('.progress-title').textContent,
      percent: p.querySelector('.progress-percent').textContent,
      message: p.querySelector('.progress-message').textContent,
      indeterminate: p.querySelector('.bar').classList.contains('indeterminate'),
      details: [...p.querySelectorAll('.progress-details li')].map((li) => li.textContent),
    };
  });
}

async function startHeld(t) {
  const opened = await openMain(t, baseAnswers({ StartApp: { hold: true } }));
  const { page, fake } = opened;
  await searchApp(page);
  await page.getByRole('button', { name: '部署并运行' }).click();
  await until('StartApp', () => fake.held('StartApp'));
  return opened;
}

test('deploy progress never moves back and events of other apps are ignored', async (t) => {
  const { page, fake } = await startHeld(t);
  assert.deepEqual(await panel(page), {
    title: '准备应用', percent: '处理中', message: '正在检查应用文件', indeterminate: true,
    details: ['检查本地应用包与运行环境'],
  });
  // Each step: an event, and the panel it must leave (null: unchanged from the step before).
  const steps = [
    ['download:progress', { id: '1001', downloaded: 1048576, total: 2097152, percent: 50 },
      { title: '下载应用', percent: '50%', message: '正在校验并写入应用包 · 50%', indeterminate: false, details: ['1.0 MB / 2.0 MB'] }],
    ['download:progress', { id: '1002', downloaded: 10, total: 20, percent: 50 }, null],
    ['download:progress', { id: '1001', downloaded: 512000, total: -1, percent: 0 },
      { title: '下载应用', percent: '处理中', message: '正在接收应用包', indeterminate: true, details: ['500.0 KB 已下载'] }],
    ['deploy:progress', { id: '1001', stage: 'install', percent: 40, message: '安装依赖', detail: 'Collecting a' },
      { title: '部署应用环境', percent: '40%', message: '安装依赖', indeterminate: false, details: ['Collecting a'] }],
    ['deploy:progress', { id: '1001', stage: 'install', percent: 30, message: '', detail: 'Collecting b' },
      { title: '部署应用环境', percent: '40%', message: '正在配置应用依赖', indeterminate: false, details: ['Collecting a', 'Collecting b'] }],
    ['deploy:progress', { id: '1001', stage: 'install', percent: 35, message: '安装依赖', detail: 'Collecting b' },
      { title: '部署应用环境', percent: '40%', message: '安装依赖', indeterminate: false, details: ['Collecting a', 'Collecting b'] }],
    ['deploy:progress', { id: '7', stage: 'install', percent: 95, message: '别的应用', detail: 'other' }, null],
    ['app:status', status({ id: '7', installed: true, running: true, pid: 9 }), null],
    ['app:exit', { id: '7', error: 'exit status 1', status: status({ id: '7' }) }, null],
    ['deploy:progress', { id: '1001', stage: 'validate', percent: 80, message: '校验应用模块' },
      { title: '部署应用环境', percent: '80%', message: '校验应用模块', indeterminate: false, details: ['Collecting a', 'Collecting b', '校验应用模块'] }],
  ];
  let expected = await panel(page);
  for (const [name, arg, want] of steps) {
    await fake.emit(name, arg);
    if (want) expected = want;
    assert.deepEqual(await panel(page), expected, `${name} ${JSON.stringify(arg)}`);
  }
  assert.equal(await page.locator('#toast').count(), 0, 'an event of another app raised a toast');
  assert.equal(await page.locator('#app-pill').textContent(), '未部署');

  // The detail list keeps the last 200 lines.
  for (let i = 0; i < 205; i++) await fake.emit('deploy:progress', { id: '1001', percent: 81, message: 'm', detail: `line ${i}` });
  const details = (await panel(page)).details;
  assert.equal(details.length, 200);
  assert.equal(details[199], 'line 204');

  await fake.release('StartApp', { value: status({ installed: true, running: true, pid: 4321, mode: 'pth' }) });
  await page.locator('#toast', { hasText: '应用已启动。' }).waitFor({ timeout: BOUND_MS });
  assert.equal(await panel(page), null);
  assert.equal(await page.locator('#app-pill').textContent(), '运行中');
  assert.equal(await page.locator('.app-footer-text').textContent(), '已部署 · pth · PID 4321');
  assert.deepEqual((await fake.calls('StartApp'))[0].args, [APP]);
});

test('cancelling a deployment ends with the stopped toast and no failure panel', async (t) => {
  const { page, fake } = await startHeld(t);
  await fake.emit('deploy:progress', { id: '1001', stage: 'install', percent: 30, message: '安装依赖', detail: 'x' });
  await fake.set('CancelAppDeployment', { value: null });
  // One click, as soon as the button shows, is taken.
  await page.getByRole('button', { name: '停止部署' }).click();
  await page.getByRole('button', { name: '正在停止' }).waitFor({ timeout: BOUND_MS });
  assert.ok(await page.getByRole('button', { name: '正在停止' }).isDisabled());
  const p = await panel(page);
  assert.equal(p.message, '正在停止部署');
  assert.equal(p.indeterminate, true);
  assert.equal(p.details.at(-1), '正在终止下载、依赖安装及其子进程');
  assert.deepEqual((await fake.calls('CancelAppDeployment')).map((c) => c.args), [['1001']]);

  await fake.release('StartApp', { error: '部署应用失败: 部署已取消' });
  await page.locator('#toast', { hasText: '部署已停止。' }).waitFor({ timeout: BOUND_MS });
  assert.ok(!(await page.locator('#toast').getAttribute('class')).includes('toast-error'));
  assert.equal(await panel(page), null);
  assert.ok(await page.getByRole('button', { name: '部署并运行' }).isEnabled());
});

test('a failed deployment keeps the panel with the reason; a failed cancel re-enables it', async (t) => {
  const { page, fake } = await startHeld(t);
  await page.getByRole('button', { name: '停止部署' }).click();
  await page.locator('#toast', { hasText: 'unknown method: CancelAppDeployment' }).waitFor({ timeout: BOUND_MS });
  assert.ok(await page.getByRole('button', { name: '停止部署' }).isEnabled(), 'cancelling stayed set');

  await fake.release('StartApp', { error: '安装依赖失败: no matching distribution' });
  await page.locator('#toast.toast-error', { hasText: '安装依赖失败' }).waitFor({ timeout: BOUND_MS });
  const p = await panel(page);
  assert.equal(p.title, '部署失败');
  assert.equal(p.message, '安装依赖失败: no matching distribution');
  assert.equal(p.indeterminate, false);
  assert.equal(p.details.at(-1), '安装依赖失败: no matching distribution');
  // A failure is not shown in the colours of progress.
  const colours = await page.evaluate(() => ({
    percent: getComputedStyle(document.querySelector('#progress-panel .progress-percent')).color,
    bar: getComputedStyle(document.querySelector('#progress-panel .bar-fill')).backgroundColor,
  }));
  assert.deepEqual(colours, { percent: 'rgb(222, 108, 112)', bar: 'rgb(222, 108, 112)' });
});

test('a double click on the start button starts the deployment and does not cancel it', async (t) => {
  const { page, fake } = await openMain(t, baseAnswers({ StartApp: { hold: true }, CancelAppDeployment: { value: null } }));
  await searchApp(page);
  await page.getByRole('button', { name: '部署并运行' }).dblclick();
  await until('StartApp', () => fake.held('StartApp'));
  const cancel = page.getByRole('button', { name: '停止部署' });
  await cancel.waitFor({ timeout: BOUND_MS });
  assert.equal(await fake.count('CancelAppDeployment'), 0, 'the second click cancelled the deployment');
  assert.equal(await fake.count('StartApp'), 1);
  assert.equal(await page.locator('#toast').count(), 0);
  // A click of its own cancels, however soon it comes.
  await cancel.click();
  await until('the cancel', () => fake.count('CancelAppDeployment'));
  assert.equal(await fake.count('CancelAppDeployment'), 1);
});

// Where each click landed: the text of the button it reached.
async function recordClicks(page) {
  await page.evaluate(() => {
    window.__clicks = [];
    document.addEventListener('click', (e) => window.__clicks.push(e.target.closest('button')?.textContent.trim() ?? ''), true);
  });
  return () => page.evaluate(() => window.__clicks.splice(0));
}

// A double click whose second click comes once the control under the pointer became another.
async function doubleClickInto(page, first, then) {
  const box = await first.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await then.waitFor({ timeout: BOUND_MS });
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
}

test('a project\'s 运行 and 停止 take one click at once, and not the second click of a double click', async (t) => {
  const stopped = { running: false, project: '', log: [] };
  const running = { running: true, project: 'demo', log: ['运行 demo/main.py'] };
  const { page, fake } = await openMain(
    t,
    baseAnswers({
      GetDeveloperInfo: { value: { localUrl: '', lanUrl: '', error: '开发服务未启动' } },
      GetLocalProjects: { value: [{ name: 'demo', updated: '2026-02-02T08:00:00+08:00' }] },
      GetLocalProjectStatus: { value: stopped },
      GetPythonEnvironments: { value: [] },
      RunLocalProject: { value: running },
      StopLocalProject: { value: { ...stopped, project: 'demo', log: [...running.log, '进程退出: exit status 1'] } },
    }),
  );
  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.tab[data-tab="projects"]').click();
  const row = page.locator('li[data-project="demo"]');
  const runButton = row.getByRole('button', { name: '运行' });
  const stopButton = row.getByRole('button', { name: '停止' });
  await runButton.waitFor({ timeout: BOUND_MS });
  // The status poll reports what the calls made; the lists a run reloads do not come yet.
  await page.evaluate(([on, off]) => {
    const f = window.__fake;
    Object.defineProperty(f.answers, 'GetLocalProjectStatus', {
      get: () => ({ value: f.count('RunLocalProject') > f.count('StopLocalProject') ? on : off }),
    });
    f.answers.GetPythonEnvironments = { hold: true };
  }, [running, stopped]);
  const clicks = await recordClicks(page);
  const calls = async () => [await fake.count('RunLocalProject'), await fake.count('StopLocalProject')];

  await doubleClickInto(page, runButton, stopButton);
  assert.deepEqual(await clicks(), ['运行', '停止']);
  assert.deepEqual(await calls(), [1, 0], 'the second click stopped the run');

  // The run's list reload is still out; a single click on 停止 right away stops.
  await stopButton.click();
  await runButton.waitFor({ timeout: BOUND_MS });
  assert.deepEqual(await clicks(), ['停止']);
  assert.deepEqual(await calls(), [1, 1]);
  assert.match(await page.locator('#run-log').textContent(), /进程退出: exit status 1/);
  // The reload's status, asked before the stop, does not bring 停止 back.
  assert.equal(await fake.held('GetPythonEnvironments'), 1);
  await fake.release('GetPythonEnvironments', { value: [] });
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal(await stopButton.count(), 0);
  assert.equal(await page.locator('#run-log .pill').textContent(), '已停止');

  // The way back: the second click of a double click on 停止 does not run the project again.
  await fake.set('GetPythonEnvironments', { value: [] });
  await runButton.click();
  await doubleClickInto(page, stopButton, runButton);
  assert.deepEqual(await clicks(), ['运行', '停止', '运行']);
  assert.deepEqual(await calls(), [2, 2], 'the second click ran the project again');
  // Enter on a focused button is a click of its own.
  await runButton.focus();
  await page.keyboard.press('Enter');
  await stopButton.waitFor({ timeout: BOUND_MS });
  assert.deepEqual(await calls(), [3, 2]);
});

test('the search box shows only what is searched', async (t) => {
  const { page, fake } = await openMain(t, baseAnswers());
  const input = page.locator('.search-input');
  const button = page.getByRole('button', { name: '搜索' });
  for (const [typed, shown] of [['12a', '12'], ['1e3', '13'], ['abc', ''], ['10a01', '1001']]) {
    await input.fill('');
    await input.pressSequentially(typed);
    assert.equal(await input.inputValue(), shown, typed);
    assert.equal(await button.isDisabled(), shown === '', typed);
  }
  await button.click();
  await page.locator('.app-page').waitFor({ timeout: BOUND_MS });
  assert.deepEqual((await fake.calls('SearchApp')).map((c) => c.args), [['1001']]);

  // Letters alone leave nothing to search, and Enter says so.
  await page.locator('[aria-label="返回在线小程序"]').click();
  await input.fill('');
  await input.pressSequentially('abc');
  await input.press('Enter');
  await page.locator('#toast.toast-error', { hasText: '请输入应用 ID。' }).waitFor({ timeout: BOUND_MS });
  assert.equal(await fake.count('SearchApp'), 1);
});

test('a search that fails closes the app page; a status that fails after a found app keeps it', async (t) => {
  const cases = [
    { what: 'search fails', answers: { SearchApp: { error: '未找到应用 1001' } }, page: false, toast: '未找到应用 1001' },
    { what: 'status fails', answers: { GetAppStatus: { error: '读取应用状态失败: 状态文件损坏' } }, page: true, toast: '读取应用状态失败: 状态文件损坏' },
  ];
  for (const c of cases) {
    const { page, fake } = await openMain(t, baseAnswers(c.answers));
    await page.locator('.search-input').fill('1001');
    await page.getByRole('button', { name: '搜索' }).click();
    await page.locator('#toast.toast-error', { hasText: c.toast }).waitFor({ timeout: BOUND_MS });
    assert.equal(await page.locator('.app-page').isVisible(), c.page, c.what);
    if (c.page) {
      assert.equal((await page.locator('.app-name').textContent()).trim(), '测试应用', c.what);
      assert.equal(await page.getByRole('button', { name: '部署并运行' }).isEnabled(), true, c.what);
      await until('the cache reload', async () => (await fake.count('GetSearchCache')) === 2);
    }
  }
});

test('an opener that fails is reported with the action it belongs to', async (t) => {
  const { page } = await openMain(t, baseAnswers({ __openURL: { error: 'xdg-open 未能打开（exit status 3）: no method available' } }));
  await page.getByRole('button', { name: '官网' }).click();
  await page.locator('#toast.toast-error', { hasText: '打开官网失败: xdg-open 未能打开（exit status 3）: no method available' })
    .waitFor({ timeout: BOUND_MS });
});

test('at the smallest window size every option section keeps its fields usable', async (t) => {
  const { page } = await openMain(t, baseAnswers());
  await page.setViewportSize({ width: 920, height: 620 });
  const widths = (section, selector) => section.locator(selector).evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
  for (const [name, fields] of [['pip', { '.pip-url': 160, '.pip-name': 72 }], ['shortcuts', { 'input[data-action]': 100 }], ['connection', {}], ['capture', {}]]) {
    const section = await openDeveloperOptions(page, name);
    const box = await section.boundingBox();
    for (const [selector, least] of Object.entries(fields)) {
      const seen = await widths(section, selector);
      assert.ok(seen.length > 0 && seen.every((w) => w >= least), `${name} ${selector}: ${seen}`);
    }
    // Nothing sticks out of its section.
    const outside = await section.locator('button, input').evaluateAll((els, right) =>
      els.filter((e) => e.offsetParent && e.getBoundingClientRect().right > right + 0.5).map((e) => e.outerHTML.slice(0, 80)), box.x + box.width);
    assert.deepEqual(outside, [], name);
  }
});

test('a result line takes no room from the save buttons', async (t) => {
  // The studio answers with the same rows, so only the result line can move anything.
  const { page } = await openMain(t, baseAnswers({ SetPipSources: { value: SETTINGS } }));
  const section = await openDeveloperOptions(page, 'pip');
  const save = section.getByRole('button', { name: '保存 pip 源' });
  const add = section.getByRole('button', { name: '添加源' });
  const before = [await save.boundingBox(), await add.boundingBox()];
  await section.locator('.pip-url').first().fill(SETTINGS.pipSources[0].url);
  await save.click();
  await section.locator('#pip-success').waitFor({ timeout: BOUND_MS });
  assert.deepEqual([await save.boundingBox(), await add.boundingBox()], before, 'the buttons moved when the line came');
  await section.locator('.pip-url').first().fill('not an address');
  await save.click();
  await section.locator('#pip-error').waitFor({ timeout: BOUND_MS });
  assert.deepEqual([await save.boundingBox(), await add.boundingBox()], before, 'the buttons moved when the line changed');
});

// ---------------------------------------------------------------- shortcuts

test('shortcut capture: refused keys, canonical forms and colliding keys', async (t) => {
  const { page, fake } = await openMain(t, baseAnswers({ SetEditorShortcuts: { hold: true } }));
  const section = await openDeveloperOptions(page, 'shortcuts');
  const input = (action) => section.locator(`input[data-action="${action}"]`);
  const errorLine = section.locator('#shortcut-error');
  const REFUSED = '请使用 Ctrl / Alt 加字母或数字，或者 F1–F12';

  // [keys pressed in the save input, value afterwards, error line afterwards]
  const cases = [
    ['Shift+KeyA', 'Ctrl+S', REFUSED],
    ['KeyA', 'Ctrl+S', REFUSED],
    ['Control+Shift+KeyK', 'Ctrl+Shift+K', null],
    ['Meta+Digit1', 'Ctrl+1', null],
    ['Alt+Shift+Digit2', 'Alt+Shift+2', null],
    [{ key: 'F13', code: 'F13' }, 'Alt+Shift+2', REFUSED],
    ['Control+Enter', 'Alt+Shift+2', REFUSED],
    ['Shift+F5', 'Shift+F5', null],
    ['Control', 'Shift+F5', null],
    ['Shift', 'Shift+F5', null],
    ['F12', 'F12', null],
  ];
  await input('save').click();
  for (const [keys, value, error] of cases) {
    const label = JSON.stringify(keys);
    // Playwright has no key beyond F12: such a press is dispatched by hand.
    if (typeof keys === 'string') await page.keyboard.press(keys);
    else await input('save').dispatchEvent('keydown', { ...keys, bubbles: true, cancelable: true });
    assert.equal(await input('save').inputValue(), value, label);
    if (error) assert.equal(await errorLine.textContent(), error, label);
    else assert.equal(await errorLine.count(), 0, label);
  }
  // Tab moves on; Escape leaves the input.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'run');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.action ?? null), null);

  // Ctrl+1 again collides with the run action: refused before anything is sent.
  await input('save').click();
  await page.keyboard.press('Control+Digit1');
  await section.getByRole('button', { name: '保存快捷键' }).click();
  assert.equal(await errorLine.textContent(), '快捷键重复，请为每个操作设置不同的组合');
  assert.equal(await fake.count('SetEditorShortcuts'), 0);

  // A good table is sent; the answer is shown and the frame would be told.
  await page.evaluate(() => window.addEventListener('quorvix-shortcuts-changed', () => (window.__changed = (window.__changed ?? 0) + 1)));
  await input('save').click();
  await page.keyboard.press('Control+Alt+KeyS');
  await section.getByRole('button', { name: '保存快捷键' }).click();
  await section.getByRole('button', { name: '保存中…' }).waitFor({ timeout: BOUND_MS });
  const sent = (await fake.calls('SetEditorShortcuts'))[0].args[0];
  assert.deepEqual(sent, { ...SETTINGS.shortcuts, save: 'Ctrl+Alt+S' });
  await fake.release('SetEditorShortcuts', { value: { ...SETTINGS, shortcuts: { ...sent, stop: 'Alt+2' } } });
  await section.locator('#shortcut-success', { hasText: '快捷键已保存，已同步到编辑器' }).waitFor({ timeout: BOUND_MS });
  assert.equal(await input('stop').inputValue(), 'Alt+2');
  assert.equal(await page.evaluate(() => window.__changed), 1);

  // "恢复默认" fills the inputs without saving.
  await section.getByRole('button', { name: '恢复默认' }).click();
  assert.equal(await input('save').inputValue(), 'Ctrl+S');
  assert.equal(await input('stop').inputValue(), 'Ctrl+2');
  assert.equal(await fake.count('SetEditorShortcuts'), 1);
});

// ---------------------------------------------------------------- pip sources

test('pip rows reorder by buttons and dragging, cap at 20 and are checked before saving', async (t) => {
  const { page, fake } = await openMain(t, baseAnswers());
  const section = await openDeveloperOptions(page, 'pip');
  const rows = section.locator('.pip-row');
  const names = () => rows.locator('.pip-name').evaluateAll((els) => els.map((e) => e.value));
  const numbers = () => rows.locator('.pip-number').allTextContents();

  await rows.nth(0).getByRole('button', { name: '下移' }).click();
  assert.deepEqual(await names(), ['two', 'one', 'three']);
  await rows.nth(2).getByRole('button', { name: '上移' }).click();
  assert.deepEqual(await names(), ['two', 'three', 'one']);
  await rows.nth(2).locator('.drag-handle').dragTo(rows.nth(0));
  assert.deepEqual(await names(), ['one', 'two', 'three']);
  await rows.nth(0).locator('.drag-handle').dragTo(rows.nth(2));
  assert.deepEqual(await names(), ['two', 'three', 'one']);
  assert.deepEqual(await numbers(), ['1', '2', '3']);

  const add = section.getByRole('button', { name: '添加源' });
  while ((await rows.count()) < 20) await add.click();
  assert.ok(await add.isDisabled());
  await add.click({ force: true });
  assert.equal(await rows.count(), 20);

  // Fill the new rows, then break one row at a time: [row, url, expected error].
  for (let i = 3; i < 20; i++) await rows.nth(i).locator('.pip-url').fill(`https://m${i}.example/simple`);
  const cases = [
    [5, 'ftp://m5.example/simple', 'pip 源地址无效，请填写完整的 HTTP 或 HTTPS 地址'],
    [5, 'https://m5.example/simple#x', 'pip 源地址无效，请填写完整的 HTTP 或 HTTPS 地址'],
    [5, 'https://m5.example/sim ple', 'pip 源地址无效，请填写完整的 HTTP 或 HTTPS 地址'],
    [5, 'https://', 'pip 源地址无效，请填写完整的 HTTP 或 HTTPS 地址'],
    [5, '  https://two.example/simple///  ', 'pip 源地址重复'],
  ];
  for (const [row, url, error] of cases) {
    await rows.nth(row).locator('.pip-url').fill(url);
    await section.getByRole('button', { name: '保存 pip 源' }).click();
    assert.equal(await section.locator('#pip-error').textContent(), error, url);
    // The refused row is the one marked, and its address has the focus.
    assert.deepEqual(await rows.evaluateAll((els) => els.flatMap((e, i) => (e.classList.contains('invalid') ? [i] : []))), [row], url);
    assert.equal(await rows.nth(row).locator('.pip-url').getAttribute('aria-invalid'), 'true');
    assert.ok(await rows.nth(row).locator('.pip-url').evaluate((e) => e === document.activeElement), url);
  }
  assert.equal(await fake.count('SetPipSources'), 0);

  await rows.nth(5).locator('.pip-url').fill('  https://m5.example:8443/simple//  ');
  await rows.nth(5).locator('.pip-name').fill('   ');
  const saved = { ...SETTINGS, pipSources: [{ name: '唯一', url: 'https://only.example/simple' }] };
  await fake.set('SetPipSources', { value: saved });
  await section.getByRole('button', { name: '保存 pip 源' }).click();
  await section.locator('#pip-success', { hasText: 'pip 源已保存，下次安装依赖时按此顺序使用' }).waitFor({ timeout: BOUND_MS });
  const sent = (await fake.calls('SetPipSources'))[0].args[0];
  assert.equal(sent.length, 20);
  assert.deepEqual(sent.slice(0, 3).map((s) => s.name), ['two', 'three', 'one']);
  assert.deepEqual(sent[5], { name: 'm5.example', url: 'https://m5.example:8443/simple' });
  assert.deepEqual(sent[6], { name: 'm6.example', url: 'https://m6.example/simple' });

  // The rows become the answer; one row left cannot be deleted; a change clears the message.
  assert.deepEqual(await names(), ['唯一']);
  assert.ok(await rows.nth(0).getByRole('button', { name: '删除' }).isDisabled());
  await rows.nth(0).locator('.pip-name').fill('改');
  assert.equal(await section.locator('#pip-success').count(), 0);
});

// ---------------------------------------------------------------- host modes

test('host modes show the bundle app alone, offline without a search', async (t) => {
  const cases = [
    {
      label: 'offline',
      init: { ...INIT, hostMode: 'offline', hostAppId: '77', hostApp: { ...APP, id: 77, name: '离线应用' } },
      status: status({ id: '77', installed: true }),
      name: '离线应用',
      calls: { SearchApp: 0, GetAppStatus: 1 },
      statusArg: '77',
    },
    {
      label: 'online',
      init: { ...INIT, hostMode: 'online', hostAppId: '88' },
      search: { ...APP, id: 88, name: '在线应用' },
      status: status({ id: '88' }),
      name: '在线应用',
      calls: { SearchApp: 1, GetAppStatus: 1 },
      statusArg: '88',
    },
  ];
  for (const c of cases) {
    await t.test(c.label, async (t) => {
      const answers = baseAnswers({
        GetInitConfig: { value: c.init },
        GetAppStatus: { value: c.status },
        ...(c.search ? { SearchApp: { value: c.search } } : { SearchApp: { error: 'must not search' } }),
      });
      const { page, fake } = await openMain(t, answers);
      await page.locator('.app-page').waitFor({ timeout: BOUND_MS });
      await until('the status', async () => (await fake.count('GetAppStatus')) === 1);
      assert.equal(await page.locator('.app-name').textContent(), c.name);
      assert.equal(await page.locator('.topbar-title').textContent(), c.name);
      for (const [method, n] of Object.entries(c.calls)) assert.equal(await fake.count(method), n, method);
      assert.deepEqual((await fake.calls('GetAppStatus'))[0].args, [c.statusArg]);
      if (c.search) assert.deepEqual((await fake.calls('SearchApp'))[0].args, ['88']);
      for (const method of ['CheckUpdate', 'GetSearchCache']) assert.equal(await fake.count(method), 0, method);
      for (const sel of ['.sidebar', '.topbar-actions', '[aria-label="返回在线小程序"]', '[aria-label="刷新状态"]', '.landing'])
        assert.equal(await page.locator(sel).count(), 0, sel);
      assert.equal(await page.getByRole('button', { name: '打开应用目录' }).count(), 0);
      assert.ok(await page.getByRole('button', { name: '删除 Python 环境' }).isVisible());
    });
  }
});

test('ordinary mode loads the cache, offers the default id and checks for updates silently', async (t) => {
  const cache = [{ ...APP, id: 2002, name: '', auth: '', cachedAt: '2024-05-06T07:08:09+08:00' }];
  const { page, fake } = await openMain(t, baseAnswers({ GetSearchCache: { value: cache }, ClearSearchCache: { value: null } }));
  assert.equal(await page.locator('.search-input').inputValue(), '1001');
  assert.equal(await page.locator('.runtime-label').textContent(), '运行时就绪');
  assert.equal(await page.locator('.runtime-version').textContent(), 'v2.0.33');
  await until('CheckUpdate', () => fake.count('CheckUpdate'));
  assert.equal(await page.locator('#toast').count(), 0, 'a silent check raised a toast');
  const item = page.locator('.cache-item');
  assert.equal(await item.locator('.avatar').textContent(), 'A');
  assert.equal(await item.locator('.cache-name').textContent(), '应用 2002');
  assert.equal(await item.locator('.cache-meta').textContent(), 'ID 2002');
  await item.click();
  await page.locator('.app-page').waitFor({ timeout: BOUND_MS });
  assert.deepEqual((await fake.calls('SearchApp')).map((c) => c.args), [['2002']]);
  assert.equal(await page.locator('.topbar-title').textContent(), '应用详情');
  await page.locator('[aria-label="返回在线小程序"]').click();
  await page.getByRole('button', { name: '清空' }).click();
  await page.getByText('搜索过的应用会显示在这里').waitFor({ timeout: BOUND_MS });

  // The sidebar's collapse state lives in the session storage.
  await page.locator('[aria-label="折叠侧栏"]').click();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quorvix-sidebar-collapsed')), '1');
  await page.reload({ waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  assert.ok(await page.locator('.sidebar.collapsed').isVisible());
  await page.locator('[aria-label="展开侧栏"]').click();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quorvix-sidebar-collapsed')), '0');
});

test('the diagnostics dialog shows the answer, or the failure, as indented JSON', async (t) => {
  const answer = { baseDir: '/base', runtimeReady: true, service: { python: '3.11.2', executable: '/x/python3' } };
  const cases = [
    ['answered', { GetDiagnostics: { value: answer } }, answer],
    ['refused', {}, { error: 'unknown method: GetDiagnostics' }],
  ];
  for (const [label, over, shown] of cases) {
    await t.test(label, async (t) => {
      const { page } = await openMain(t, baseAnswers(over));
      await page.getByRole('button', { name: '运行诊断' }).click();
      const dialog = page.getByRole('dialog', { name: '运行诊断' });
      await dialog.locator('#diagnostics-text').waitFor({ timeout: BOUND_MS });
      assert.equal(await dialog.locator('#diagnostics-text').textContent(), JSON.stringify(shown, null, 2));
      await dialog.getByRole('button', { name: '完成' }).click();
      assert.equal(await page.getByRole('dialog').count(), 0);
    });
  }
});

// ---------------------------------------------------------------- pairing

test('the pairing dialog polls every 1,200 ms while open and stops on close', async (t) => {
  const ai = { connected: false, status: '未连接', project: '' };
  const { page, fake } = await openMain(t, baseAnswers({ GetAIStatus: { value: ai }, PairAI: { value: null } }), {
    clock: true,
  });
  const section = await openDeveloperOptions(page, 'connection');
  // The developer page fetched the status once by itself.
  await until('the developer page', async () => (await fake.count('GetAIStatus')) === 1);
  assert.equal(await section.locator('#ai-line').textContent(), '未连接');

  await section.getByRole('button', { name: '配对' }).click();
  const dialog = page.getByRole('dialog', { name: 'AI 远程开发配对' });
  await dialog.waitFor();
  // The code is what the user came to type: its field has the focus.
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'pairing-code');
  await until('the first poll', async () => (await fake.count('GetAIStatus')) === 2);
  await page.clock.runFor(1199);
  assert.equal(await fake.count('GetAIStatus'), 2);
  await page.clock.runFor(1);
  assert.equal(await fake.count('GetAIStatus'), 3);
  await page.clock.runFor(1200 * 3);
  assert.equal(await fake.count('GetAIStatus'), 6);

  // Only exactly six digits enable "连接".
  const code = dialog.locator('#pairing-code');
  const connect = dialog.getByRole('button', { name: '连接' });
  for (const [text, enabled] of [['12345', false], ['12345a', false], ['abcdef', false], ['123456', true]]) {
    await code.fill(text);
    assert.equal(await connect.isEnabled(), enabled, text);
  }
  await connect.click();
  await until('PairAI', () => fake.count('PairAI'));
  assert.deepEqual((await fake.calls('PairAI'))[0].args, ['123456']);
  await until('the emptied input', async () => (await code.inputValue()) === '');
  // The refresh after pairing has been answered before the event below.
  await until('the refresh after pairing', async () => (await fake.count('GetAIStatus')) === 7);

  // An "ai:status" event replaces the status at once.
  await fake.emit('ai:status', { connected: true, status: '已连接', project: '远程一号' });
  assert.equal(await page.locator('#pairing-status').textContent(), '已连接 · 远程一号');
  assert.ok(await dialog.getByRole('button', { name: '断开连接' }).isVisible());
  assert.equal(await section.locator('#ai-line').textContent(), '已连接 · 远程一号');

  const beforeClose = await fake.count('GetAIStatus');
  await dialog.getByRole('button', { name: '关闭' }).click();
  assert.equal(await page.locator('#pairing-dialog').count(), 0);
  await page.clock.runFor(1200 * 5);
  assert.equal(await fake.count('GetAIStatus'), beforeClose);

  // A failed poll shows its message as the status.
  await fake.set('GetAIStatus', { error: '连接服务不可用' });
  await section.getByRole('button', { name: '配对' }).click();
  await page.locator('#pairing-status', { hasText: '连接服务不可用' }).waitFor({ timeout: BOUND_MS });
  // A refused code is an error toast, gone after 5 s.
  await fake.set('GetAIStatus', { value: ai });
  await page.clock.runFor(1200);
  await fake.set('PairAI', { error: '连接码无效' });
  await code.fill('654321');
  await connect.click();
  const toast = page.locator('#toast.toast-error', { hasText: '连接码无效' });
  await toast.waitFor({ timeout: BOUND_MS });
  await page.clock.runFor(4999);
  assert.equal(await toast.count(), 1);
  await page.clock.runFor(1);
  assert.equal(await toast.count(), 0);
  // The backdrop closes it too.
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('#pairing-dialog').count(), 0);
});

test('the pairing code box takes digits only, and a pairing that waits says so and can be given up', async (t) => {
  const ai = { connected: false, status: '未连接', project: '' };
  const { page, fake } = await openMain(
    t,
    baseAnswers({ GetAIStatus: { value: ai }, PairAI: { value: null }, DisconnectAI: { value: null } }),
    { clock: true },
  );
  const section = await openDeveloperOptions(page, 'connection');
  await section.getByRole('button', { name: '配对' }).click();
  const dialog = page.getByRole('dialog', { name: 'AI 远程开发配对' });
  const code = dialog.locator('#pairing-code');
  const hint = dialog.locator('#pairing-hint');
  await code.pressSequentially('12a3');
  assert.equal(await code.inputValue(), '123');
  assert.match(await hint.textContent(), /只能输入数字/);
  await code.pressSequentially('456');
  assert.equal(await code.inputValue(), '123456');
  assert.doesNotMatch(await hint.textContent(), /只能输入数字/);

  // The service takes the socket and never answers the hello.
  await fake.set('GetAIStatus', { value: { ...ai, status: '正在验证连接' } });
  await dialog.getByRole('button', { name: '连接' }).click();
  const wait = dialog.locator('#pairing-wait');
  await wait.waitFor({ timeout: BOUND_MS });
  await page.clock.runFor(3000);
  assert.match(await wait.textContent(), /已等待 3 秒/);
  await wait.getByRole('button', { name: '放弃' }).click();
  await until('DisconnectAI', () => fake.count('DisconnectAI'));
  await wait.waitFor({ state: 'detached', timeout: BOUND_MS });
});

// ---------------------------------------------------------------- developer page

test('developer notices: error or success, tied to their tab, in a fixed strip; lists follow the workspace', async (t) => {
  const older = { id: 'a'.repeat(32), alias: '', pythonVersion: '3.11', pythonPath: '/x/a/bin/python3', created: '2026-01-01T08:00:00+08:00' };
  const newer = { id: 'b'.repeat(32), alias: '新环境', pythonVersion: '3.13', pythonPath: '/x/b/bin/python3', created: '2026-02-01T08:00:00+08:00' };
  const { page, fake } = await openMain(
    t,
    baseAnswers({
      GetDeveloperInfo: { value: { localUrl: '', lanUrl: '', error: '开发服务未启动' } },
      GetLocalProjects: { value: [] },
      GetLocalProjectStatus: { value: { running: false, project: '', log: [] } },
      // Stored order (by id) is oldest first; the page shows the newest first.
      GetPythonEnvironments: { value: [older, newer] },
      OpenPythonEnvironmentTerminal: { error: '打开 Python 环境命令行失败: 未找到终端程序（查找的是 x-terminal-emulator）' },
      CreatePythonEnvironment: { hold: true },
      DeletePythonEnvironment: { value: null },
    }),
  );
  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.tab[data-tab="projects"]').click();
  const envRows = page.locator('[data-env]');
  await envRows.nth(1).waitFor({ timeout: BOUND_MS });
  assert.deepEqual(await envRows.evaluateAll((els) => els.map((e) => e.dataset.env)), [newer.id, older.id]);

  // A failure is an error notice; showing it moves no control.
  const create = page.getByRole('button', { name: '创建环境' });
  const before = await create.boundingBox();
  await envRows.nth(0).getByRole('button', { name: '打开环境命令行' }).click();
  const notice = page.locator('#developer-notice');
  await notice.waitFor({ timeout: BOUND_MS });
  assert.equal(await notice.getAttribute('role'), 'alert');
  assert.ok(await notice.evaluate((e) => e.classList.contains('notice-error')));
  assert.match(await notice.textContent(), /未找到终端程序/);
  assert.deepEqual(await create.boundingBox(), before);

  // The next action takes the notice away with it; its success is a success notice.
  await create.click();
  await until('the creation', () => fake.held('CreatePythonEnvironment'));
  assert.equal(await notice.count(), 0);
  // Each report is a message and its percentage; one of several lines shows its first as the
  // progress line and all of them, after the earlier ones, as details.
  await fake.emit('python-env:progress', '安装 quorvix SDK', 72);
  await fake.emit('python-env:progress', '当前下载源安装失败：one\nboom\n正在切换备用下载源：two', 72);
  const head = page.locator('#env-progress .progress-head span');
  assert.deepEqual(await head.allTextContents(), ['当前下载源安装失败：one', '72%']);
  assert.deepEqual(await page.locator('#env-progress-details li').allTextContents(), [
    '安装 quorvix SDK',
    '当前下载源安装失败：one',
    'boom',
    '正在切换备用下载源：two',
  ]);
  await fake.release('CreatePythonEnvironment', { value: newer });
  await notice.filter({ hasText: 'Python 3.13 环境已创建' }).waitFor({ timeout: BOUND_MS });
  assert.ok(await notice.evaluate((e) => e.classList.contains('notice-success')));
  // Deleting an environment asks by its version, alias or not, and does not leave the
  // creation's words behind.
  const asked = page.waitForEvent('dialog');
  await envRows.nth(0).getByRole('button', { name: '删除环境' }).click();
  assert.equal((await asked).message(), '删除 Python 3.13 环境？');
  await until('the deletion', () => fake.count('DeletePythonEnvironment'));
  assert.equal(await notice.filter({ hasText: '环境已创建' }).count(), 0);

  // A notice of one tab is not shown on another.
  await envRows.nth(0).getByRole('button', { name: '打开环境命令行' }).click();
  await notice.waitFor({ timeout: BOUND_MS });
  await page.locator('.tab[data-tab="options"]').click();
  assert.equal(await notice.count(), 0);

  // A project made in the workspace shows when the tab is shown again, without "刷新".
  await fake.set('GetLocalProjects', { value: [{ name: '新工程', updated: '2026-02-02T08:00:00+08:00' }] });
  const badge = page.locator('.tab[data-tab="projects"] .badge');
  assert.equal(await badge.textContent(), '0');
  await page.locator('.tab[data-tab="projects"]').click();
  await page.locator('[data-project="新工程"]').waitFor({ timeout: BOUND_MS });
  assert.equal(await badge.textContent(), '1');
  // And a run started from the workspace names a project this page lists at once.
  await fake.set('GetLocalProjects', { value: [{ name: '新工程', updated: '2026-02-02T08:00:00+08:00' }, { name: '另一个', updated: '2026-02-03T08:00:00+08:00' }] });
  await fake.set('GetLocalProjectStatus', { value: { running: true, project: '另一个', log: ['hi'] } });
  await page.locator('.tab[data-tab="options"]').click();
  await until('the badge', async () => (await badge.textContent()) === '2');
});

test('tooltips of a row\'s last button stay inside the page', async (t) => {
  const { page, url, fake } = await openMain(
    t,
    baseAnswers({
      GetLocalProjects: { value: [] },
      GetLocalProjectStatus: { value: { running: false, project: '', log: [] } },
      GetPythonEnvironments: { value: [] },
    }),
    { extra: { '/workspace.html': { type: 'text/html', body: '<!doctype html><title>w</title>' } } },
  );
  await fake.set('GetDeveloperInfo', { value: { localUrl: `${url}/workspace.html#token=x`, lanUrl: '', error: '' } });
  const section = await openDeveloperOptions(page, 'connection');
  const copy = section.getByRole('button', { name: '复制本地访问链接' });
  await copy.hover();
  // The tip is laid out at once (only its opacity fades in): no box around it may scroll sideways.
  const sideways = await copy.evaluate((e) => {
    const tip = getComputedStyle(e, '::after').content;
    if (tip === 'none' || tip === 'normal') return 'no tip shown';
    const wide = [];
    for (let n = e.parentElement; n; n = n.parentElement) {
      if (n.scrollWidth > n.clientWidth && getComputedStyle(n).overflowX !== 'visible') wide.push(n.className || n.tagName);
    }
    if (document.documentElement.scrollWidth > document.documentElement.clientWidth) wide.push('document');
    return wide;
  });
  assert.deepEqual(sideways, []);
});

test('the developer page without a workspace shows why, its lists and the studio\'s refusals', async (t) => {
  const lists = {
    GetLocalProjects: { value: [] },
    GetLocalProjectStatus: { value: { running: false, project: '', log: [] } },
    GetPythonEnvironments: { value: [] },
  };
  const env = { id: '0123456789abcdef0123456789abcdef', alias: '演示环境', pythonVersion: '3.12', pythonPath: '/x/venv/bin/python3', created: '2026-01-02T03:04:05+08:00' };
  const filled = {
    GetLocalProjects: { value: [{ name: '演示工程', updated: '2026-01-02T03:04:05+08:00', environment: env }] },
    GetLocalProjectStatus: lists.GetLocalProjectStatus,
    GetPythonEnvironments: { value: [env] },
  };
  const cases = [
    // A failed info call is the page's notice; the lists it loads beside it still show.
    {
      label: 'developer info refused, lists kept',
      answers: { ...filled, GetDeveloperInfo: { error: '开发服务尚未启动' } },
      notice: '开发服务尚未启动',
      missing: '开发服务尚未就绪',
      rows: true,
    },
    {
      label: 'service not started',
      answers: { ...lists, GetDeveloperInfo: { value: { localUrl: '', lanUrl: '', error: '开发服务未启动: 端口被占用' } } },
      missing: '开发服务未启动: 端口被占用',
      connection: '开发服务未启动: 端口被占用',
    },
    {
      label: 'service not started, lists kept',
      answers: { ...filled, GetDeveloperInfo: { value: { localUrl: '', lanUrl: '', error: '开发服务未启动: 端口被占用' } } },
      missing: '开发服务未启动: 端口被占用',
      rows: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.label, async (t) => {
      const { page } = await openMain(t, baseAnswers(c.answers));
      await page.locator('.nav-button[data-section="developer"]').click();
      await page.locator('#workspace-missing', { hasText: c.missing }).waitFor({ timeout: BOUND_MS });
      assert.equal(await page.locator('#workspace-missing').textContent(), c.missing);
      assert.ok(await page.locator('.tab[data-tab="workspace"]').isDisabled());
      if (c.notice) await page.locator('#developer-notice', { hasText: c.notice }).waitFor({ timeout: BOUND_MS });
      await page.locator('.tab[data-tab="projects"]').click();
      if (c.rows) {
        const row = page.locator('[data-project="演示工程"]');
        await row.waitFor({ timeout: BOUND_MS });
        assert.match(await row.textContent(), /演示环境 · Python 3\.12/);
        await page.locator(`[data-env="${env.id}"]`).waitFor({ timeout: BOUND_MS });
        assert.equal(await page.getByText('尚未创建独立 Python 环境。').count(), 0);
        assert.equal(await page.getByText('还没有本机工程。请在“开发自动化小程序”中创建工程。').count(), 0);
      } else {
        await page.getByText('还没有本机工程。请在“开发自动化小程序”中创建工程。').waitFor({ timeout: BOUND_MS });
        assert.ok(await page.getByText('尚未创建独立 Python 环境。').isVisible());
      }
      if (c.connection) {
        const section = await openDeveloperOptions(page, 'connection');
        assert.equal(await section.locator('.error-line').textContent(), c.connection);
        assert.equal(await section.locator('#local-address').count(), 0);
      }
      if (!c.notice) assert.equal(await page.locator('#developer-notice').count(), 0);
    });
  }
});

test('capture exclusion never claims protection the system cannot give', async (t) => {
  const cases = [
    { label: 'supported, on', settings: { ...SETTINGS, captureExclusion: true, captureExclusionSupported: true }, line: '已开启截图屏蔽' },
    { label: 'no support flag, off', settings: { ...SETTINGS, captureExclusion: false }, line: '已关闭截图屏蔽' },
    { label: 'unsupported, on', settings: { ...SETTINGS, captureExclusion: true, captureExclusionSupported: false }, line: '当前系统不支持截图屏蔽' },
    { label: 'unsupported, off', settings: { ...SETTINGS, captureExclusion: false, captureExclusionSupported: false }, line: '当前系统不支持截图屏蔽' },
    { label: 'unreadable', settings: null, line: '读取截图设置失败', disabled: true, alert: 'unknown method: GetSettings' },
  ];
  for (const c of cases) {
    await t.test(c.label, async (t) => {
      const answers = baseAnswers({ GetSettings: { value: c.settings } });
      if (!c.settings) delete answers.GetSettings;
      const { page } = await openMain(t, answers);
      const section = await openDeveloperOptions(page, 'capture');
      assert.equal(await section.locator('#capture-state').textContent(), c.line);
      // The default named is the one this system has.
      const unsupported = c.settings?.captureExclusionSupported === false;
      assert.match(await section.locator('#capture-explanation').textContent(), unsupported ? /^\s*默认关闭：/ : /^\s*默认开启，/);
      assert.equal(await section.locator('#capture-switch').isDisabled(), Boolean(c.disabled));
      if (c.alert) assert.equal(await page.locator('#options-alert').textContent(), c.alert);
    });
  }

  // A refused change keeps the shown value and says why under the state line.
  const { page, fake } = await openMain(t, baseAnswers({ SetCaptureExclusion: { error: '设置截图屏蔽失败: 窗口 1: 不支持' } }));
  const section = await openDeveloperOptions(page, 'capture');
  await section.locator('#capture-switch').click();
  await section.locator('#capture-error', { hasText: '设置截图屏蔽失败: 窗口 1: 不支持' }).waitFor({ timeout: BOUND_MS });
  assert.equal(await section.locator('#capture-state').textContent(), '已开启截图屏蔽');
  assert.equal(await section.locator('#capture-switch').getAttribute('aria-checked'), 'true');
  assert.deepEqual((await fake.calls('SetCaptureExclusion'))[0].args, [false]);
});

test('the workspace frame says it is loading until its page has come', async (t) => {
  const ws = await serve(t, null, { '/ws.html': { type: 'text/html', body: '<!doctype html><title>ws</title><p>workspace</p>' } });
  const info = { localUrl: `${ws}/ws.html#token=secret`, lanUrl: '', error: '' };
  const { page } = await openMain(
    t,
    baseAnswers({
      GetDeveloperInfo: { value: info },
      GetLocalProjects: { value: [] },
      GetLocalProjectStatus: { value: { running: false, project: '', log: [] } },
      GetPythonEnvironments: { value: [] },
    }),
  );
  // The workspace answers only when the test lets it.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(`${ws}/ws.html`, async (route) => {
    await held;
    await route.continue();
  });
  await page.locator('.nav-button[data-section="developer"]').click();
  const loading = page.getByRole('status').filter({ hasText: '正在打开开发工具…' });
  await loading.waitFor({ timeout: BOUND_MS });
  assert.equal(await loading.locator('.bar.indeterminate').count(), 1);
  release();
  await loading.waitFor({ state: 'detached', timeout: BOUND_MS });
  await page.frameLocator('iframe.workspace-frame').getByText('workspace').waitFor({ timeout: BOUND_MS });
});

test('frame messages go to the workspace origin only and only the workspace is heard', async (t) => {
  const FRAME = `<!doctype html><title>ws</title><script>
    window.got = [];
    addEventListener('message', (e) => window.got.push({ origin: e.origin, data: e.data }));
  </script>`;
  const wsA = await serve(t, null, { '/ws.html': { type: 'text/html', body: FRAME } });
  const wsB = await serve(t, null, { '/other.html': { type: 'text/html', body: FRAME } });
  const info = { localUrl: `${wsA}/ws.html#token=secret`, lanUrl: '', error: '' };
  const { page, url, fake } = await openMain(
    t,
    baseAnswers({
      GetDeveloperInfo: { value: info },
      GetLocalProjects: { value: [] },
      GetLocalProjectStatus: { value: { running: false, project: '', log: [] } },
      GetPythonEnvironments: { value: [] },
      SetEditorShortcuts: { value: SETTINGS },
    }),
    // The page still addresses the workspace origin after the frame went elsewhere; the
    // browser drops such a message and says so on the console.
    { allow: [/target origin provided .* does not match the recipient window's origin/] },
  );
  await page.evaluate(() =>
    window.addEventListener('quorvix-shortcuts-changed', () => (window.__changed = (window.__changed ?? 0) + 1)),
  );
  await page.locator('.nav-button[data-section="developer"]').click();
  const iframe = page.locator('iframe.workspace-frame');
  await iframe.waitFor({ timeout: BOUND_MS });
  assert.equal(await iframe.getAttribute('title'), 'Quorvix 开发工具');
  assert.equal(await iframe.getAttribute('referrerpolicy'), 'no-referrer');
  const frameA = () => page.frames().find((f) => f.url().startsWith(`${wsA}/ws.html`));
  await until('the workspace frame', () => frameA());
  await until('the resize message', async () =>
    (await frameA().evaluate(() => window.got)).some((m) => m.data?.type === 'quorvix-host-resize'),
  );
  for (const m of await frameA().evaluate(() => window.got)) assert.equal(m.origin, url);

  // A message that claims the type but comes from the page itself or another window is
  // ignored; the workspace's own is taken.
  await page.evaluate(() => window.postMessage({ type: 'quorvix-developer-options' }, '*'));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.locator('.tab.active').getAttribute('data-tab'), 'workspace');
  await frameA().evaluate(() => parent.postMessage({ type: 'quorvix-developer-options' }, '*'));
  await page.locator('.tab.active[data-tab="options"]').waitFor({ timeout: BOUND_MS });
  await page.locator('.menu-item.active[data-section="shortcuts"]').waitFor({ timeout: BOUND_MS });

  // Saved shortcuts reach the workspace.
  await page.getByRole('button', { name: '保存快捷键' }).click();
  await until('the shortcuts message', async () =>
    (await frameA().evaluate(() => window.got)).some((m) => m.data?.type === 'quorvix-shortcuts-changed'),
  );

  // Once the frame shows another origin it hears nothing, and is not heard.
  await frameA().evaluate((u) => (location.href = u), `${wsB}/other.html`);
  const frameB = () => page.frames().find((f) => f.url().startsWith(`${wsB}/other.html`));
  await until('the other page', () => frameB());
  await frameB().waitForFunction(() => document.readyState === 'complete');
  await page.locator('.menu-item[data-section="connection"]').click();
  await page.locator('.tab[data-tab="workspace"]').click();
  await frameB().evaluate(() => parent.postMessage({ type: 'quorvix-developer-options' }, '*'));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.locator('.tab.active').getAttribute('data-tab'), 'workspace');
  await page.locator('.tab[data-tab="options"]').click();
  await page.locator('.menu-item[data-section="shortcuts"]').click();
  await page.getByRole('button', { name: '保存快捷键' }).click();
  await until('the second save', async () => (await page.evaluate(() => window.__changed)) === 2);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  assert.deepEqual(await frameB().evaluate(() => window.got), []);
});

// ---------------------------------------------------------------- update dialog

test('the update dialog: unknown size, percentage, a failed install and a forced update', async (t) => {
  const info = { version: '2.1.0', versionCode: 2100, description: '', forced: false, available: true };
  const { page, fake } = await openMain(t, baseAnswers({ CheckUpdate: { value: info }, InstallUpdate: { hold: true } }));
  const dialog = page.locator('#update-dialog');
  await dialog.waitFor({ timeout: BOUND_MS });
  assert.equal(await page.locator('.dialog-title').textContent(), '发现新版本');
  assert.equal(await dialog.locator('.update-versions').textContent(), 'v2.0.33 → 2.1.0（版本号 2100）');
  assert.equal(await dialog.locator('.update-description').textContent(), '新版本已发布。');

  await page.getByRole('button', { name: '升级' }).click();
  await page.getByRole('button', { name: '正在下载…' }).waitFor({ timeout: BOUND_MS });
  assert.ok(await page.getByRole('button', { name: '取消' }).isDisabled());
  const progress = () =>
    dialog.locator('.update-progress').evaluate((el) => ({
      text: el.querySelector('.progress-head').textContent,
      indeterminate: el.querySelector('.bar').classList.contains('indeterminate'),
    }));
  assert.deepEqual(await progress(), { text: '下载中', indeterminate: true });
  await fake.emit('update:progress', { downloaded: 4096, total: -1 });
  assert.deepEqual(await progress(), { text: '下载中', indeterminate: true });
  await fake.emit('update:progress', { downloaded: 333, total: 1000 });
  assert.deepEqual(await progress(), { text: '正在下载安装包33%', indeterminate: false });

  await fake.release('InstallUpdate', { error: '安装包校验失败' });
  await dialog.locator('.error-line', { hasText: '安装包校验失败' }).waitFor({ timeout: BOUND_MS });
  assert.ok(await page.getByRole('button', { name: '升级' }).isEnabled());
  await page.getByRole('button', { name: '取消' }).click();
  assert.equal(await dialog.count(), 0);

  // A forced update offers "关闭", which quits the program.
  await fake.set('CheckUpdate', { value: { ...info, forced: true, description: '修复问题' } });
  await fake.set('QuitApp', { value: null });
  await page.getByRole('button', { name: '检查更新' }).click();
  await dialog.waitFor({ timeout: BOUND_MS });
  assert.equal(await page.locator('.dialog-title').textContent(), '必须升级');
  assert.equal(await dialog.locator('.update-description').textContent(), '修复问题');
  await page.getByRole('button', { name: '关闭', exact: true }).click();
  await until('QuitApp', () => fake.count('QuitApp'));
});
