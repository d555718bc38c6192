// The workspace pages' pure parts, outside a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { findToken, tokenCookie, tokenFromFragment } from '../../desktop/frontend/public/website/js/token.js';
import { LogModel, lineMatcher } from '../../desktop/frontend/public/website/js/logmerge.js';
import { newFileName, referenceLine } from '../../desktop/frontend/public/website/js/reference.js';
import { dependencyDone, dependencyTitle } from '../../desktop/frontend/public/website/js/deps.js';
import { commandText, keyText } from '../../desktop/frontend/public/website/js/keys.js';
import { importFields, projectNameProblem, upToFirstDot, withoutLastExtension } from '../../desktop/frontend/public/website/js/names.js';
import { greeting, nightTime } from '../../desktop/frontend/public/website/js/greeting.js';

const T = 'ab'.repeat(32);
const OTHER = 'cd'.repeat(32);

test('the token comes from the fragment, then the session storage, then the cookie', () => {
  const cases = [
    [{ hash: `#token=${T}` }, { token: T, source: 'fragment' }],
    [{ hash: `#a=1&token=${T}` }, { token: T, source: 'fragment' }],
    [{ hash: `#token=${T}&b=2`, session: OTHER }, { token: T, source: 'fragment' }],
    [{ hash: `#token=${T.slice(0, 63)}` }, null],
    [{ hash: `#token=${T}0` }, null],
    [{ hash: `#token=${'g'.repeat(64)}` }, null],
    [{ hash: `#mytoken=${T}` }, null],
    [{ hash: `#token=${T.slice(0, 63)}`, session: OTHER }, { token: OTHER, source: 'session' }],
    [{ hash: '', session: T.slice(0, 63), cookies: `x=1; quorvix_dev_token=${OTHER}` }, { token: OTHER, source: 'cookie' }],
    [{ hash: '', cookies: `quorvix_dev_token=${OTHER}x` }, null],
    [{ hash: '', cookies: `other_quorvix_dev_token=${OTHER}` }, null],
    [{}, null],
  ];
  for (const [input, expected] of cases) assert.deepEqual(findToken(input), expected, JSON.stringify(input));
  assert.equal(tokenFromFragment(`token=${T}`), T);
  assert.equal(tokenCookie(T), `quorvix_dev_token=${T}; Path=/; SameSite=Strict`);
});

test('log records: split at each line break, joined within 150 ms of one type, 500 lines cut to 400', () => {
  const texts = (m) => m.blocks.map((b) => [b.type, b.text]);
  let m = new LogModel();
  m.add({ type: 'i', text: 'one\ntwo\n', time: 0 });
  m.add({ type: 'i', text: 'three\n', time: 10 });
  assert.deepEqual(texts(m), [['i', 'one'], ['i', 'two'], ['i', 'three']]);

  m = new LogModel();
  m.add({ type: 'i', text: 'par', time: 0 });
  m.add({ type: 'i', text: 'tial\n', time: 150 });
  m.add({ type: 'i', text: 'late', time: 300 });
  m.add({ type: 'i', text: 'r', time: 451 });
  m.add({ type: 'e', text: 'x', time: 452 });
  m.add({ type: 'i', text: 'y\n', time: 453 });
  assert.deepEqual(texts(m), [['i', 'partial'], ['i', 'late'], ['i', 'r'], ['e', 'x'], ['i', 'y']]);
  assert.equal(m.blocks[0].time, 0);

  m = new LogModel();
  for (let i = 0; i < 500; i++) m.add({ type: 'i', text: `${i}\n`, time: i });
  assert.equal(m.lineCount(), 500);
  assert.equal(m.dropped, 0);
  m.add({ type: 'i', text: '500\n', time: 500 });
  assert.equal(m.lineCount(), 400);
  assert.equal(m.blocks[0].text, '101');
  assert.equal(m.blocks.at(-1).text, '500');
  assert.equal(m.dropped, 101);
  m.clear();
  assert.equal(m.dropped, 0);

  m = new LogModel();
  m.pause();
  for (let i = 0; i < 2100; i++) m.add({ type: 'i', text: `${i}\n`, time: i });
  m.add({ type: 'i', text: 'a\nb\nc\n', time: 2100 });
  assert.equal(m.lineCount(), 0);
  // 100 records of one line and one of three found no room.
  assert.equal(m.dropped, 103);
  m.resume();
  // The first 2,000 were held, the rest dropped; the cap applies as they come in.
  assert.equal(m.blocks.at(-1).text, '1999');
  assert.ok(m.lineCount() >= 400 && m.lineCount() <= 500, String(m.lineCount()));
  assert.equal(m.dropped, 103 + 2000 - m.lineCount());
  assert.equal(m.held.length, 0);
});

test('the connected line outlives a full backlog; a later one takes its place', () => {
  const m = new LogModel();
  m.add({ type: 'i', text: 'old\n', time: 0 });
  m.add({ type: 'i', text: '[系统] 连接成功\n', time: 1, pinned: true });
  // The backlog follows at once, within the join window: nothing joins the pinned line.
  for (let i = 0; i < 500; i++) m.add({ type: 'i', text: `${i}\n`, time: 2 });
  // Cut at the 501st line: "old" and 0..99 went, the pinned line stayed.
  assert.equal(m.lineCount(), 401);
  assert.equal(m.blocks[0].text, '[系统] 连接成功');
  assert.equal(m.blocks[1].text, '100');
  assert.equal(m.blocks.at(-1).text, '499');

  m.add({ type: 'i', text: '[系统] 连接成功 again\n', time: 3, pinned: true });
  for (let i = 500; i < 600; i++) m.add({ type: 'i', text: `${i}\n`, time: 4 });
  const texts = m.blocks.map((b) => b.text);
  assert.equal(texts.includes('[系统] 连接成功'), false);
  assert.equal(texts.filter((t) => t.startsWith('[系统]')).length, 1);
  assert.ok(m.lineCount() >= 400 && m.lineCount() <= 500, String(m.lineCount()));
});

test('the log filter matches a substring or an expression, ignoring case', () => {
  const cases = [
    ['err', false, 'An ERROR here', true],
    ['err', false, 'fine', false],
    ['^a.c$', true, 'ABC', true],
    ['^a.c$', false, 'ABC', false],
    ['a(', true, 'xa(y', true],
    ['', false, 'anything', true],
  ];
  for (const [q, re, text, want] of cases) assert.equal(lineMatcher(q, re)(text), want, `${q} ${re} ${text}`);
});

test('"引用" gives an import from the project top or a resource reference', () => {
  const cases = [
    ['util.py', 'from . import util'],
    ['a/b/c.py', 'from .a.b import c'],
    ['res/img/a.png', "R(__file__).res('/img/a.png')"],
    ['notes.txt', ''],
  ];
  for (const [p, want] of cases) assert.equal(referenceLine(p), want, p);
  assert.deepEqual(['util', 'util.txt', 'a.b'].map(newFileName), ['util.py', 'util.txt', 'a.b']);
});

test('the dependency button and its result name what is to do', () => {
  const cases = [
    [{ install: ['a'], remove: [] }, false, '同步 build.qv 依赖（待安装 1 个）', '已安装 1 个工程依赖'],
    [{ install: [], remove: ['a', 'b'] }, false, '同步 build.qv 依赖（待卸载 2 个）', '已卸载 2 个工程依赖'],
    [{ install: ['a', 'b'], remove: ['c'] }, false, '同步 build.qv 依赖（待安装 2 个，待卸载 1 个）', '已安装 2 个、卸载 1 个工程依赖'],
    [{ install: [], remove: [] }, false, '同步 build.qv 依赖（已是最新）', 'build.qv 依赖已经是最新'],
    [null, true, 'build.qv 依赖配置有误', 'build.qv 依赖已经是最新'],
  ];
  for (const [plan, failed, title, done] of cases) {
    assert.equal(dependencyTitle(plan, failed), title);
    assert.equal(dependencyDone(plan), done);
  }
});

test('a key press is written by position, with Command as Ctrl', () => {
  const cases = [
    [{ key: 's', code: 'KeyS', ctrlKey: true }, 'Ctrl+S'],
    [{ key: 's', code: 'KeyS', metaKey: true }, 'Ctrl+S'],
    [{ key: '!', code: 'Digit1', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+1'],
    [{ key: 'ы', code: 'KeyS', ctrlKey: true }, 'Ctrl+S'],
    [{ key: 'F11', code: 'F11', shiftKey: true }, 'Shift+F11'],
    [{ key: '=', code: 'Equal', ctrlKey: true }, 'Ctrl+='],
    [{ key: 'Control', code: 'ControlLeft', ctrlKey: true }, ''],
  ];
  for (const [ev, want] of cases) assert.equal(keyText(ev), want, JSON.stringify(ev));
  assert.equal(commandText('Ctrl+Shift+1'), 'Command+Shift+1');
  assert.equal(commandText('F5'), 'F5');
});

test('project names, package names and greetings', () => {
  const names = [
    ['', '工程名称不能为空。'],
    ['korvalune', '工程名称不符合规范。'],
    ['KorVaLune', '工程名称不符合规范。'],
    ['a b', '工程名称不符合规范。'],
    ['é', '工程名称不符合规范。'],
    ['工程-1_a', null],
  ];
  for (const [name, title] of names) assert.equal(projectNameProblem(name)?.title ?? null, title, name);
  assert.equal(withoutLastExtension('a.b.wqv'), 'a.b');
  assert.equal(upToFirstDot('a.b.qvplug'), 'a');
  assert.deepEqual(importFields('p.wqv', 'p'), { path: 'sdcard/korvalune/model/p.wqv', zip: 'sdcard/korvalune/model/p' });
  assert.deepEqual([5, 6, 11, 12, 17, 18, 23].map(greeting), [
    '夜深了，注意休息 🌙', '上午好，新的一天开始了 ☀️', '上午好，新的一天开始了 ☀️', '下午好，保持专注 💡',
    '下午好，保持专注 💡', '晚上好，今天辛苦了 🌟', '晚上好，今天辛苦了 🌟',
  ]);
  assert.deepEqual([19, 20, 0, 5, 6].map(nightTime), [false, true, true, true, false]);
});

test('debugger messages are framed by their byte length and read back across chunks', async () => {
  const { FrameReader, frame, loadBreakpoints, saveBreakpoints } = await import('../../desktop/frontend/public/website/js/dapframe.js');
  const one = frame({ seq: 1, command: '运行', type: 'request' });
  const text = new TextDecoder().decode(one);
  const body = JSON.stringify({ seq: 1, command: '运行', type: 'request' });
  assert.equal(text, `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  const two = frame({ seq: 2 });
  const all = new Uint8Array([...one, ...two]);
  for (const cut of [1, 10, one.length - 1, one.length, one.length + 3]) {
    const r = new FrameReader();
    const got = [...r.push(all.subarray(0, cut)), ...r.push(all.subarray(cut))];
    assert.deepEqual(got.map((m) => m.seq), [1, 2], `cut at ${cut}`);
  }
  assert.throws(() => new FrameReader().push(new TextEncoder().encode('X-Other: 1\r\n\r\n{}')), /Content-Length/);
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  saveBreakpoints({ 'sdcard/korvalune/model/p/main.py': [9, 3, 3], 'x.py': [] }, storage);
  assert.equal(store.get('korvalune_dbg_bps'), '{"sdcard/korvalune/model/p/main.py":[3,9]}');
  assert.deepEqual(loadBreakpoints(storage), { 'sdcard/korvalune/model/p/main.py': [3, 9] });
});
