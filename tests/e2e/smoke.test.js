// The embedded page tree, served by the serve_resources tool, loads and runs in chromium.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { launchBrowser, pageReady, repoRoot, startProgram, toolPath, watchPage } from './support.js';

const SERVE = toolPath('serve_resources');

// A raw request: node keeps the path as given, so "." and ".." reach the server unresolved.
function request(url, method, rawPath) {
  return new Promise((resolve, reject) => {
    const { hostname, port } = new URL(url);
    const req = http.request({ hostname, port, method, path: rawPath }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }),
      );
    });
    req.setTimeout(10_000, () => req.destroy(new Error(`${method} ${rawPath}: no answer`)));
    req.on('error', reject);
    req.end();
  });
}

test('the main page renders with its script, stylesheet and icon, and says no studio is there', async (t) => {
  const server = await startProgram(t, SERVE);
  const { page, blocked } = await launchBrowser(t);
  const watch = watchPage(page);
  const assets = [];
  page.on('response', (resp) => {
    const type = resp.request().resourceType();
    if (type === 'script' || type === 'stylesheet')
      assets.push({ type, url: resp.url(), status: resp.status(), mime: resp.headers()['content-type'] });
  });

  const response = await page.goto(server.url, { waitUntil: 'load', timeout: 30_000 });
  assert.equal(response.status(), 200);
  await pageReady(page, 15_000);
  assert.equal(await page.locator('h1').textContent(), 'QuorvixStudio');
  // Served on its own, without a studio behind it, the page says so instead of pretending.
  assert.match(await page.locator('#shell-error').textContent(), /未连接到桌面程序/);
  const icon = await page.locator('link[rel="icon"]').getAttribute('href');
  assert.match(icon, /^\.\/assets\/icon-[^/]+\.png$/);
  const iconAsset = await page.evaluate((href) => fetch(href).then((r) => ({ status: r.status, type: r.headers.get('content-type') })), icon);
  assert.deepEqual(iconAsset, { status: 200, type: 'image/png' });

  for (const type of ['script', 'stylesheet']) {
    const ofType = assets.filter((a) => a.type === type);
    assert.ok(ofType.length > 0, `no ${type} was loaded: ${JSON.stringify(assets)}`);
    for (const a of ofType) {
      assert.equal(a.status, 200, a.url);
      assert.match(a.mime, type === 'script' ? /^text\/javascript/ : /^text\/css/, a.url);
    }
  }
  // Chromium drops a stylesheet served with the wrong type; parsed rules show it applied.
  const ruleCounts = await page.evaluate(() =>
    [...document.styleSheets].map((s) => s.cssRules.length),
  );
  assert.ok(ruleCounts.length > 0 && ruleCounts.every((n) => n > 0), `rules: ${ruleCounts}`);

  assert.deepEqual(watch.problems(), []);
  assert.deepEqual(blocked, []);
});

test('serve_resources answers only for the page tree', async (t) => {
  const server = await startProgram(t, SERVE);
  const index = await request(server.url, 'GET', '/');
  const script = /src="\.\/(assets\/[^"]+\.js)"/.exec(index.body)?.[1];
  assert.ok(script, `no script in index.html: ${index.body}`);

  const cases = [
    { label: 'root is index.html', path: '/', status: 200, mime: /^text\/html/, body: '<div id="app">' },
    { label: 'index.html by name', path: '/index.html', status: 200, mime: /^text\/html/, body: '<div id="app">' },
    { label: 'script asset', path: `/${script}`, status: 200, mime: /^text\/javascript/ },
    { label: 'query ignored', path: `/${script}?v=1`, status: 200, mime: /^text\/javascript/ },
    { label: 'missing file', path: '/missing.html', status: 404 },
    { label: 'folder', path: '/assets/', status: 404 },
    { label: 'parent segment', path: '/assets/../index.html', status: 404 },
    { label: 'encoded parent segment', path: '/assets/..%2findex.html', status: 404 },
    { label: 'escape above the tree', path: '/../dist/index.html', status: 404 },
    { label: 'dot segment', path: '/./index.html', status: 404 },
    { label: 'empty segment', path: '//index.html', status: 404 },
    { label: 'backslash', path: '/assets%5c..%5cindex.html', status: 404 },
  ];
  for (const c of cases) {
    const got = await request(server.url, 'GET', c.path);
    assert.equal(got.status, c.status, `${c.label}: ${c.path}`);
    if (c.mime) assert.match(got.headers['content-type'], c.mime, c.label);
    if (c.body) assert.ok(got.body.includes(c.body), c.label);
  }

  const head = await request(server.url, 'HEAD', '/');
  assert.equal(head.status, 200);
  assert.equal(head.body, '');
  assert.equal(Number(head.headers['content-length']), Buffer.byteLength(index.body));
  assert.equal((await request(server.url, 'POST', '/')).status, 405);
});

test('serve_resources ends cleanly when stdin closes or on SIGTERM', async (t) => {
  for (const via of ['stdin', 'SIGTERM']) {
    const server = await startProgram(t, SERVE);
    const result = await server.stop({ via });
    assert.deepEqual(result, { code: 0, signal: null, escalated: false }, via);
  }
});

// The icons a page's sources import, as the icon library names them ("Trash2" is "trash-2").
async function iconsImportedUnder(dir, skip = []) {
  const names = new Set();
  for (const entry of await readdir(dir, { recursive: true, withFileTypes: true })) {
    const file = path.join(entry.parentPath, entry.name);
    if (!entry.isFile() || !/\.(vue|js)$/.test(entry.name) || skip.some((s) => file.startsWith(s))) continue;
    const text = await readFile(file, 'utf8');
    for (const m of text.matchAll(/import\s*\{([^}]*)\}\s*from\s*'lucide-vue-next'/g))
      for (const name of m[1].split(',').map((n) => n.trim()).filter(Boolean))
        names.add(name.replace(/([a-z0-9])([A-Z])|([a-z])([0-9])/g, (_m, a, b, c, d) => `${a ?? c}-${b ?? d}`).toLowerCase());
  }
  return names;
}

// The icons a built script defines: each is made from its name and its list of shapes.
const iconsDefinedIn = (script) =>
  new Set([...script.matchAll(/\(([`"'])([a-z][a-z0-9-]*)\1,\[\[\1(?:path|circle|rect|line|polyline|polygon|ellipse)\1/g)].map((m) => m[2]));

test('the chunk both pages load holds only the icons both show; each page keeps its own', async (t) => {
  const server = await startProgram(t, SERVE);
  const scriptsOf = async (page) => {
    const html = (await request(server.url, 'GET', page)).body;
    return new Set([...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]));
  };
  const main = await scriptsOf('/index.html');
  const developer = await scriptsOf('/developer.html');
  const both = [...main].filter((s) => developer.has(s));
  assert.ok(both.some((s) => /^assets\/shared-/.test(s)), `no shared chunk among ${[...main]} and ${[...developer]}`);
  const icons = async (scripts) => {
    const all = new Set();
    for (const s of scripts) for (const name of iconsDefinedIn((await request(server.url, 'GET', `/${s}`)).body)) all.add(name);
    return all;
  };
  const shared = await icons(both);
  const mainOnly = await icons([...main].filter((s) => !developer.has(s)));
  const developerOnly = await icons([...developer].filter((s) => !main.has(s)));

  const src = path.join(repoRoot, 'desktop', 'frontend', 'src');
  const developerSrc = path.join(src, 'developer');
  const wantDeveloper = await iconsImportedUnder(developerSrc);
  const wantMain = await iconsImportedUnder(src, [developerSrc, path.join(src, 'preview')]);
  const sorted = (set) => [...set].sort();
  assert.deepEqual(sorted(shared), sorted([...wantMain].filter((n) => wantDeveloper.has(n))));
  assert.deepEqual(sorted(mainOnly), sorted([...wantMain].filter((n) => !wantDeveloper.has(n))));
  assert.deepEqual(sorted(developerOnly), sorted([...wantDeveloper].filter((n) => !wantMain.has(n))));
  assert.ok(mainOnly.has('stethoscope'), sorted(mainOnly).join(' '));
});

test('a browser that keeps its HTTP cache revalidates a page and still lets nothing leave the machine', async (t) => {
  const asked = [];
  const server = http.createServer((req, res) => {
    if (req.url !== '/page.html') {
      res.writeHead(404);
      return res.end();
    }
    asked.push(req.headers['if-none-match'] ?? 'none');
    if (req.headers['if-none-match'] === '"v1"') {
      res.writeHead(304, { ETag: '"v1"' });
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/html', ETag: '"v1"', 'Cache-Control': 'no-cache' });
    res.end('<!doctype html><title>kept</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const url = `http://127.0.0.1:${server.address().port}/page.html`;
  const { page, blocked } = await launchBrowser(t, { keepCache: true });
  await page.goto(url);
  await page.goto(url);
  assert.deepEqual(asked, ['none', '"v1"'], 'the second open asks by the tag the cache kept');
  assert.equal(await page.title(), 'kept');
  const outside = await page.evaluate(() =>
    Promise.all(
      ['http://outside.invalid/a', 'https://outside.invalid/b'].map((u) =>
        fetch(u, { mode: 'no-cors' }).then(
          () => 'answered',
          () => 'refused',
        ),
      ),
    ),
  );
  assert.deepEqual(outside, ['refused', 'refused']);
  // The browser's own background requests are refused there too, so only these two are looked for.
  for (const asked of ['connect://outside.invalid:443', 'http://outside.invalid/a']) assert.ok(blocked.includes(asked), `${asked} in ${blocked}`);
});
