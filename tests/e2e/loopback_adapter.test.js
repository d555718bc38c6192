// The page adapter (window.quorvix) against the real loopback shell, in chromium.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchBrowser, pageReady, startProgram, toolPath, watchPage } from './support.js';

const PROBE = toolPath('loopback_shell_probe');
const BOUND_MS = 10_000;

// Waits, bounded, until the probe has printed a line that satisfies pred.
async function waitForLine(probe, pred, what) {
  const deadline = Date.now() + BOUND_MS;
  for (;;) {
    const lines = probe.output().stdout.split('\n');
    if (lines.some(pred)) return lines;
    if (Date.now() > deadline) throw new Error(`no ${what} from the probe:\n${probe.output().stdout}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const countLines = (probe, line) => probe.output().stdout.split('\n').filter((l) => l === line).length;

// What a call settles to, from inside the page, with a bound.
function settle(page, method, ...args) {
  return page.evaluate(
    ([method, args, bound]) =>
      Promise.race([
        window.quorvix.call(method, ...args).then(
          (value) => ({ resolved: value }),
          (err) => ({ rejected: err instanceof Error ? err.message : `not an Error: ${err}` }),
        ),
        new Promise((r) => setTimeout(() => r({ pending: true }), bound)),
      ]),
    [method, args, BOUND_MS],
  );
}

async function openPage(t, url) {
  const { page, blocked } = await launchBrowser(t);
  const watch = watchPage(page);
  await page.goto(url, { waitUntil: 'load', timeout: 30_000 });
  await pageReady(page, 15_000);
  return { page, blocked, watch };
}

test('calls, failures, events and URLs through the loopback shell', async (t) => {
  const probe = await startProgram(t, PROBE);
  const base = probe.url.slice(0, probe.url.indexOf('#'));
  const { page, blocked } = await launchBrowser(t);
  const problems = watchPage(page);
  // A call made while the adapter is still being set up waits for the welcome.
  await page.addInitScript(() => {
    let q;
    Object.defineProperty(window, 'quorvix', {
      configurable: true,
      get: () => q,
      set: (v) => {
        q = v;
        window.__early = v.call('Echo', 'early').then(
          (value) => ({ resolved: value }),
          (err) => ({ rejected: err.message }),
        );
      },
    });
  });
  await page.goto(probe.url, { waitUntil: 'load', timeout: 30_000 });
  await pageReady(page, 15_000);
  assert.equal(await page.locator('h1').textContent(), 'QuorvixStudio');

  assert.equal(page.url(), base, 'the token is still in the address');
  assert.equal(await page.evaluate(() => location.href), base);
  assert.deepEqual(await page.evaluate(() => window.__early), { resolved: ['early'] });

  assert.deepEqual(await settle(page, 'Echo', 1, 'a'), { resolved: [1, 'a'] });
  assert.deepEqual(await settle(page, 'Echo', { k: [null, true] }, '中文'), { resolved: [{ k: [null, true] }, '中文'] });
  assert.deepEqual(await settle(page, 'Fail'), { rejected: '失败原因' });
  await waitForLine(probe, (l) => l === 'domReady', 'domReady');

  // An event from the probe reaches the listeners that are still subscribed, args spread.
  await page.evaluate(() => {
    window.__dropped = 0;
    const off = window.quorvix.on('probe:event', () => window.__dropped++);
    off();
    window.__got = new Promise((r) => window.quorvix.on('probe:event', (...args) => r(args)));
  });
  probe.child.stdin.write('emit probe:event [{"n":1},"x",2]\n');
  const got = await page.evaluate(
    (bound) => Promise.race([window.__got, new Promise((r) => setTimeout(() => r('no event'), bound))]),
    BOUND_MS,
  );
  assert.deepEqual(got, [{ n: 1 }, 'x', 2]);
  assert.equal(await page.evaluate(() => window.__dropped), 0);

  // Only http and https reach the opener; the refused one is settled before the next, and
  // each answer tells the page how it went.
  const answers = await page.evaluate(async () => {
    const sent = [
      window.quorvix.openURL('file:///etc/passwd'),
      window.quorvix.openURL('javascript:alert(1)'),
      window.quorvix.openURL('https://example.com/docs'),
    ];
    return (await Promise.allSettled(sent)).map((r) => (r.status === 'fulfilled' ? 'opened' : r.reason.message));
  });
  assert.deepEqual(answers, ['只能在浏览器中打开 http 或 https 地址', '只能在浏览器中打开 http 或 https 地址', 'opened']);
  const lines = await waitForLine(probe, (l) => l === 'open https://example.com/docs', 'open line');
  assert.deepEqual(lines.filter((l) => l.startsWith('open ')), ['open https://example.com/docs']);

  // A reload keeps working without the token in the address and reports ready again.
  await page.reload({ waitUntil: 'load' });
  await pageReady(page, 15_000);
  assert.deepEqual(await settle(page, 'Echo', 'again'), { resolved: ['again'] });
  await waitForLine(probe, () => countLines(probe, 'domReady') >= 2, 'second domReady');
  assert.equal(page.url(), base);

  assert.deepEqual(problems.problems(), []);
  assert.deepEqual(blocked, []);
});

test('a page without the right token cannot call', async (t) => {
  const probe = await startProgram(t, PROBE);
  const base = probe.url.slice(0, probe.url.indexOf('#'));

  const none = await openPage(t, base);
  const r1 = await settle(none.page, 'Echo', 1);
  assert.ok(r1.rejected, JSON.stringify(r1));
  assert.match(r1.rejected, /缺少访问凭证/);

  const wrong = await openPage(t, `${base}#token=${'0'.repeat(64)}`);
  const r2 = await settle(wrong.page, 'Echo', 2);
  assert.ok(r2.rejected, JSON.stringify(r2));
  assert.match(r2.rejected, /拒绝了此页面/);
  // Once refused, later calls fail at once.
  assert.match((await settle(wrong.page, 'Echo', 3)).rejected ?? '', /拒绝了此页面/);

  assert.equal(countLines(probe, 'domReady'), 0);
  assert.ok(!probe.output().stdout.includes('call '), probe.output().stdout);
});

test('quitting the shell ends the page connection and the probe cleanly', async (t) => {
  const probe = await startProgram(t, PROBE);
  const { page } = await openPage(t, probe.url);
  assert.deepEqual(await settle(page, 'Echo', 'before'), { resolved: ['before'] });

  const result = await probe.stop({ via: 'SIGTERM' });
  assert.deepEqual(result, { code: 0, signal: null, escalated: false });
  assert.equal(countLines(probe, 'shutdown'), 1);

  // The adapter notices, retries, and fails calls instead of leaving them hanging.
  const after = await settle(page, 'Echo', 'after');
  assert.ok(after.rejected, JSON.stringify(after));
  assert.match(after.rejected, /与 QuorvixStudio 的连接已断开/);
});
