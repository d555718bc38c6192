// Time to an editable editor: the editor page on a 300-file project whose main.py has 5,000
// lines, against a bare page in the same browser that loads the same vendored Monaco,
// fetches the same file with file/get and creates an editor on it. Either clock stops when an
// editor that takes keys puts the file's first line into the page. Runs go in pairs, one of each side
// in a random order; the verdict is the ratio of the medians (target: at most 1.3).
//
// The index serves the language-server and debugger wheels as a real setup has them, so the
// editor's language server is installed once (during the warm-up), not attempted and failed
// on every open while the next sample runs.
//
// Both sides open with the browser's HTTP cache on, as a real window has it: outside hosts
// are refused by a proxy instead of a route (a route turns the cache off), and the bare page
// is written into a document of the service's origin, which it needs for the token and the
// API; the service has no page of its own to spare for it.
//
//   node bench/editor_open_bench.mjs [--runs N]    (needs the built studio and scripts/setup)
//
// Exit status: 0 target met, 1 missed, 2 could not measure.
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { workspaceFixture } from '../tests/e2e/pages_support.js';

const RUNS = Number(process.argv[process.argv.indexOf('--runs') + 1]) || 10;
const TARGET = 1.3;
const PROJECT = 'bench_project';
const line = (i) => `value_${i} = ${i}  # line ${i}`;
const FIRST_LINE = line(0);

const BARE = `<!doctype html><html><head><meta charset="utf-8">
<script src="/website/vendor/monaco/vs/loader.js"></script></head>
<body style="margin:0"><div id="host" style="width:100vw;height:100vh"></div>
<script>
  const vs = location.origin + '/website/vendor/monaco/vs';
  window.MonacoEnvironment = { getWorkerUrl: () => vs + '/base/worker/workerMain.js' };
  require.config({ paths: { vs } });
  require(['vs/editor/editor.main'], async () => {
    // Where a new tab of the studio's pages finds the token: the cookie the landing page set.
    const token = (document.cookie.match(/(?:^|;\\s*)quorvix_dev_token=([0-9a-fA-F]{64})/) || [])[1];
    const r = await fetch('/api/file/get?path=' + encodeURIComponent('sdcard/korvalune/model/${PROJECT}/main.py'),
      { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store' });
    if (!r.ok) {
      document.body.dataset.failed = 'file/get answered ' + r.status;
      return;
    }
    const text = await r.text();
    const editor = monaco.editor.create(document.getElementById('host'), { value: text, language: 'python', automaticLayout: true });
    editor.focus();
    document.body.dataset.editable = 'true';
  });
</script></body></html>`;

// CPU ticks the studio and everything it started have used so far.
async function treeTicks(root) {
  const parents = new Map();
  const ticks = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), Number(fields[1]));
      ticks.set(Number(name), Number(fields[11]) + Number(fields[12]));
    } catch {
      // ended meanwhile
    }
  }
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  let sum = 0;
  for (const [pid, t] of ticks) if (inTree(pid)) sum += t;
  return sum;
}

// Each editor open starts the language server, whose start-up check and first analysis of
// the 5,000 lines go on after the page has closed: the next sample, of either side, waits
// until the studio's processes are quiet (at most 5 s), so that it does not share the CPUs.
async function settle(root) {
  const start = performance.now();
  let before = await treeTicks(root);
  while (performance.now() - start < 5000) {
    await new Promise((r) => setTimeout(r, 200));
    const now = await treeTicks(root);
    // A tick is 10 ms: under 20 ms of CPU in 200 ms is quiet.
    if (now - before < 2) break;
    before = now;
  }
  return performance.now() - start;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

async function main() {
  const f = await workspaceFixture({ tools: true, keepCache: true });
  try {
    const dir = path.join(f.projects, PROJECT);
    await mkdir(dir, { recursive: true });
    const lines = Array.from({ length: 5000 }, (_, i) => line(i));
    await writeFile(path.join(dir, 'main.py'), `${lines.join('\n')}\n`);
    for (let i = 0; i < 299; i++) {
      const folder = path.join(dir, `pkg${i % 10}`);
      await mkdir(folder, { recursive: true });
      await writeFile(path.join(folder, `mod_${i}.py`), `X = ${i}\n`);
    }
    const context = f.browser.context;
    const warm = await context.newPage();
    await warm.goto(`${f.origin}/index.html#token=${f.token}`);
    await warm.locator('#greeting').filter({ hasText: /./ }).waitFor({ timeout: 30_000 });
    // The landing page has left its token cookie for the pages; left open, its animation
    // would take CPU from both sides' samples.
    await warm.close();

    // Where either side's clock stops: when an editor that takes keys puts the file's first
    // line into the page, recorded there as it happens (a check from outside would see it a
    // frame later, after whatever work the page does next). The editor page marks itself
    // ready only after the rest of its open (the language client, environments, packages),
    // and the bare page's mark comes before Monaco has drawn anything, so neither page's own
    // mark is this moment.
    const watch = (first) => {
      new MutationObserver((_, observer) => {
        const monaco = window.monaco;
        const drawn = (monaco?.editor.getEditors() ?? []).some(
          (e) =>
            !e.getOption(monaco.editor.EditorOption.readOnly) &&
            e.getModel()?.getLineContent(1) === first &&
            [...(e.getDomNode()?.querySelectorAll('.view-line') ?? [])].some((l) => l.textContent.replace(/\u00a0/g, ' ') === first),
        );
        if (!drawn) return;
        window.benchShownAt = performance.timeOrigin + performance.now();
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true, characterData: true });
    };
    const shown = (page, timeout) => page.waitForFunction(() => window.benchShownAt, null, { polling: 'raf', timeout });
    const sides = {
      editor: async (page, timeout = 60_000) => {
        await page.goto(`${f.origin}/website/src/editor.html?module=${PROJECT}`);
        await shown(page, timeout);
      },
      bare: async (page, timeout = 60_000) => {
        // The service's short 404 gives a document of its origin to write the page into.
        await page.goto(`${f.origin}/website/bench/bare.html`);
        await page.evaluate((html) => {
          document.open();
          document.write(html);
          document.close();
        }, BARE);
        await Promise.race([
          shown(page, timeout),
          page.locator('body[data-failed]').waitFor({ state: 'attached', timeout }),
        ]);
        const failed = await page.evaluate(() => document.body.dataset.failed);
        if (failed) throw new Error(`bare page: ${failed}`);
      },
    };
    // What the editor page does after the text shows, timed from the same start: reported,
    // not judged; each sample waits for it, so that no open still works while the next runs.
    const rest = {
      editor: (page) => page.locator('body[data-editor-ready="true"]').waitFor({ state: 'attached', timeout: 60_000 }),
      bare: async () => {},
    };
    // After the clock: the file is in the editor, whole, and what the page's files cost.
    const check = async (side, page) => {
      const lines = await page.evaluate((first) =>
        Math.max(0, ...window.monaco.editor.getModels().map((m) => (m.getLineContent(1) === first ? m.getLineCount() : 0))),
        FIRST_LINE,
      );
      if (lines < 5000) throw new Error(`${side}: main.py is not in the editor (${lines} lines)`);
      return page.evaluate(() => {
        const files = performance.getEntriesByType('resource').filter((e) => !e.name.includes('/api/'));
        // A file from the cache or a 304 costs less than its body.
        const kept = files.filter((e) => e.encodedBodySize > 0 && e.transferSize < e.encodedBodySize).length;
        return { files: files.length, kept };
      });
    };
    const cost = {};
    // Warm both once: the browser's cache is part of either side's steady state, and the
    // editor's first open installs the language server (pip from the local index).
    for (const [side, run] of Object.entries(sides)) {
      const p = await context.newPage();
      await p.addInitScript(watch, FIRST_LINE);
      await run(p, 300_000);
      await rest[side](p);
      await p.close();
    }
    const times = { editor: [], bare: [] };
    const ready = [];
    const settled = [];
    const order = [];
    for (let i = 0; i < RUNS; i++) order.push(...(Math.random() < 0.5 ? ['editor', 'bare'] : ['bare', 'editor']));
    for (const side of order) {
      const page = await context.newPage();
      await page.addInitScript(() => localStorage.setItem('night_theme_never_ask', '1'));
      await page.addInitScript(watch, FIRST_LINE);
      const t0 = performance.timeOrigin + performance.now();
      await sides[side](page);
      times[side].push((await page.evaluate(() => window.benchShownAt)) - t0);
      await rest[side](page);
      if (side === 'editor') ready.push(performance.timeOrigin + performance.now() - t0);
      cost[side] = await check(side, page);
      await page.close();
      settled.push(await settle(f.studio.child.pid));
    }
    const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
    console.log(`load average ${load}; ${RUNS} runs each; HTTP cache on`);
    for (const side of ['editor', 'bare']) console.log(`${side.padEnd(7)} last open: ${cost[side].files} files, ${cost[side].kept} of them kept or revalidated`);
    for (const side of ['editor', 'bare']) console.log(`${side.padEnd(7)} ${times[side].map((t) => t.toFixed(0)).join(' ')} ms; median ${median(times[side]).toFixed(0)} ms`);
    console.log(`editor page marked ready (its whole open) at a median ${median(ready).toFixed(0)} ms`);
    console.log(`the studio was quiet again after a median ${median(settled).toFixed(0)} ms (longest ${Math.max(...settled).toFixed(0)} ms) after each sample`);
    const ratio = median(times.editor) / median(times.bare);
    console.log(`ratio editor/bare ${ratio.toFixed(2)} (target <= ${TARGET})`);
    console.log(ratio <= TARGET ? 'PASS editor_open' : 'FAIL editor_open');
    return ratio <= TARGET ? 0 : 1;
  } finally {
    await f.close();
  }
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(err);
    process.exit(2);
  },
);
