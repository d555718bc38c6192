// The desktop bridge and the landing page on the real studio's developer service: where the
// token comes from and where it goes, the greeting by hour, the night reminder, the theme.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support.js';
import { BOUND_MS, NO_PYTHON, openTab, workspaceFixture } from './pages_support.js';

const EXPIRED = '访问凭证已失效，请从桌面应用重新打开开发工具。';
let f;

before(async () => {
  if (!NO_PYTHON) f = await workspaceFixture();
});
after(async () => f?.close());

test('a token in the fragment is kept and leaves the address; plain links and a fresh tab still work', { skip: NO_PYTHON }, async (t) => {
  const page = await openTab(t, f, `${f.origin}/index.html#token=${f.token}`);
  await page.locator('#greeting').filter({ hasText: /./ }).waitFor({ timeout: BOUND_MS });
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(new URL(page.url()).pathname, '/index.html');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quorvix_dev_token')), f.token);
  const cookie = (await f.browser.context.cookies(f.origin)).find((c) => c.name === 'quorvix_dev_token');
  assert.ok(cookie, 'the token cookie is set');
  assert.equal(cookie.value, f.token);
  assert.equal(cookie.path, '/');
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.title(), 'Quorvix · Windows');

  // "开始构建" is a plain link: the projects page gets its list through the session storage.
  await page.getByRole('link', { name: '开始构建' }).click();
  await page.waitForURL(/\/website\/src\/modules\.html$/, { timeout: BOUND_MS });
  await page.locator('#list-state, .qv-card, .qv-dialog').first().waitFor({ timeout: BOUND_MS });
  assert.notEqual(await page.locator('#list-state').textContent(), '加载失败');

  // A fresh tab has no session storage: the cookie carries it.
  const fresh = await openTab(t, f);
  await fresh.addInitScript(() => {
    if (window.top === window) window.__sessionAtStart = sessionStorage.getItem('quorvix_dev_token');
  });
  await fresh.goto(`${f.origin}/website/src/modules.html`, { waitUntil: 'load' });
  assert.equal(await fresh.evaluate(() => window.__sessionAtStart), null);
  await fresh.locator('#list-state, .qv-card, .qv-dialog').first().waitFor({ timeout: BOUND_MS });
  assert.equal(await fresh.evaluate(() => sessionStorage.getItem('quorvix_dev_token')), f.token);
  assert.equal(await fresh.getByText(EXPIRED).count(), 0);
});

test('a token of 63 or 65 digits, or another part of the fragment, is not taken; with nothing stored only the expired line shows', { skip: NO_PYTHON }, async (t) => {
  const cases = [
    { hash: `token=${f.token.slice(0, 63)}`, taken: false },
    { hash: `token=${f.token}0`, taken: false },
    { hash: `a=1&token=${f.token}`, taken: true },
    { hash: `xtoken=${f.token}`, taken: false },
  ];
  for (const c of cases) {
    const browser = await launchBrowser(t);
    await browser.page.goto(`${f.origin}/index.html#${c.hash}`, { waitUntil: 'load' });
    if (c.taken) {
      await browser.page.locator('#greeting').filter({ hasText: /./ }).waitFor({ timeout: BOUND_MS });
      assert.equal(new URL(browser.page.url()).hash, '', c.hash);
    } else {
      await browser.page.getByText(EXPIRED).waitFor({ timeout: BOUND_MS });
      assert.equal((await browser.page.locator('body').innerText()).trim(), EXPIRED, c.hash);
      assert.equal(await browser.page.evaluate(() => sessionStorage.getItem('quorvix_dev_token')), null);
    }
    await browser.close();
  }
});

test('the greeting follows the local hour at each boundary', { skip: NO_PYTHON }, async (t) => {
  const cases = [
    ['05:59', '夜深了，注意休息 🌙'],
    ['06:00', '上午好，新的一天开始了 ☀️'],
    ['11:59', '上午好，新的一天开始了 ☀️'],
    ['12:00', '下午好，保持专注 💡'],
    ['17:59', '下午好，保持专注 💡'],
    ['18:00', '晚上好，今天辛苦了 🌟'],
  ];
  const { page } = await launchBrowser(t);
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  for (const [time, text] of cases) {
    await page.clock.setFixedTime(new Date(`2026-03-02T${time}:00`));
    // A new query each time: the same address with only a fragment would not load again.
    await page.goto(`${f.origin}/index.html?at=${time}#token=${f.token}`, { waitUntil: 'load' });
    await page.locator('#greeting', { hasText: text }).waitFor({ timeout: BOUND_MS });
  }
});

test('at 21:00 the night reminder comes after 800 ms; "切换深色" stores dark, "不再提示" stops it', { skip: NO_PYTHON }, async (t) => {
  const { page } = await launchBrowser(t);
  // Paused, so no real time passes on the page's timers between the checks.
  await page.clock.install({ time: new Date('2026-03-02T20:59:59') });
  await page.clock.pauseAt(new Date('2026-03-02T21:00:00'));
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(`${f.origin}/index.html#token=${f.token}`, { waitUntil: 'load' });
  await page.locator('#greeting').filter({ hasText: /./ }).waitFor({ timeout: BOUND_MS });
  const reminder = page.getByRole('dialog', { name: '夜间护眼提醒' });
  await page.clock.runFor(700);
  assert.equal(await reminder.count(), 0);
  await page.clock.runFor(150);
  await reminder.waitFor({ timeout: BOUND_MS });
  await reminder.getByText('当前处于夜间时段（20:00~06:00），深色主题更护眼，是否切换？').waitFor();
  await reminder.getByRole('button', { name: '切换深色' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('screen_theme')), 'dark');
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');

  // Dark already: no reminder. Back to light, tick "不再提示" and cancel: none again.
  await page.evaluate(() => localStorage.setItem('screen_theme', 'light'));
  await page.reload({ waitUntil: 'load' });
  await page.clock.runFor(900);
  await reminder.waitFor({ timeout: BOUND_MS });
  await reminder.getByLabel('不再提示').check();
  await reminder.getByRole('button', { name: '取消' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('night_theme_never_ask')), '1');
  assert.equal(await page.evaluate(() => localStorage.getItem('screen_theme')), 'light');
  await page.reload({ waitUntil: 'load' });
  await page.clock.runFor(2000);
  assert.equal(await reminder.count(), 0);
});

test('the theme button cycles auto, light, dark and the page follows the system while auto', { skip: NO_PYTHON }, async (t) => {
  const { page } = await launchBrowser(t);
  await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(`${f.origin}/index.html#token=${f.token}`, { waitUntil: 'load' });
  await page.locator('#greeting').filter({ hasText: /./ }).waitFor({ timeout: BOUND_MS });
  const button = page.locator('[data-theme-button]');
  const seen = async () => [await page.evaluate(() => localStorage.getItem('screen_theme')), await page.locator('html').getAttribute('data-theme')];
  assert.deepEqual(await seen(), [null, 'dark']);
  await button.click();
  assert.deepEqual(await seen(), ['light', 'light']);
  await button.click();
  assert.deepEqual(await seen(), ['dark', 'dark']);
  await button.click();
  assert.deepEqual(await seen(), ['auto', 'dark']);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.locator('html[data-theme="light"]').waitFor({ timeout: BOUND_MS });
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
});
