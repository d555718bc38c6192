// The editor page: tree, tabs with Monaco, save and run, dependencies, environment,
// exports, settings and shortcuts, the output panel and the language client.
import { hasToken, installDesktopAjax, launchSdkTool, quorvixAuthorizePageURL } from '../../desktop-bridge.js';
import { CallError, android, envLabel, workspace } from '../api.js';
import { alertDialog, confirmDialog, dialog, el, promptDialog, toast } from '../dom.js';
import { FIRST_TIME_HINT, followCreation } from '../jobs.js';
import { dependencyDone, dependencyTitle } from '../deps.js';
import { framed, onParentMessage, postToParent } from '../frame.js';
import { commandText, keyText } from '../keys.js';
import { SHORTCUT_ACTIONS, shortcutTable } from '../shared/shortcuts.js';
import { CLOUD_URL, DOCS_URL, FORUM_URL, MODELS_URL, APP_UPLOAD_URL } from '../shared/links.js';
import { onSchemeChange, resolvedScheme, startTheme } from '../theme.js';
import { FileTree } from './tree.js';
import { OutputPanel } from './output.js';
import { LspClient, lspConfig } from './lsp.js';
import { configureBuildSchema } from './schema.js';
import { exportExeDialog } from './export.js';
import { PICTURE, pictureState, showPicture } from './picture.js';
import { PanelLayout } from './split.js';
import { keepOnOneRow } from './toolbar.js';

const FONT_MIN = 10;
const FONT_MAX = 30;
// The service saves at most this many bytes of a file.
const SAVE_LIMIT = 2 * 1024 * 1024;
const SAVE_LIMIT_TEXT = '文件超过 2 MB';
// The completion option is stored as the text of the chosen entry; the first is the default.
const COMPLETION_OPTIONS = [
  ['输入时提示', { quickSuggestions: true, suggestOnTriggerCharacters: true }],
  ['仅 Ctrl+空格', { quickSuggestions: false, suggestOnTriggerCharacters: false }],
];
const project = new URLSearchParams(window.location.search).get('module') ?? '';
const $id = (id) => document.getElementById(id);

const state = {
  monaco: null,
  editor: null,
  tabs: [], // { path, kind: 'text' | 'picture', model, saved, readOnly }
  active: null,
  settings: { editor_fontsize: 14, editor_autocode: false, autoclear: true },
  shortcuts: shortcutTable(null),
  plan: null,
  envs: [],
  boundEnv: null,
  tree: null,
  output: null,
  lsp: null,
  // What the code editor shows while no text tab is open: an empty Python text it cannot edit.
  blank: null,
};

function loadMonaco() {
  return new Promise((resolve, reject) => {
    const vs = `${window.location.origin}/website/vendor/monaco/vs`;
    // Workers load by an absolute address; a path alone is no valid worker script address.
    window.MonacoEnvironment = { getWorkerUrl: () => `${vs}/base/worker/workerMain.js` };
    window.require.config({ paths: { vs } });
    window.require(['vs/editor/editor.main'], () => resolve(window.monaco), reject);
  });
}

function languageOf(path) {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  if (name.endsWith('.py')) return 'python';
  if (name === 'build.qv' || name.endsWith('.json')) return 'json';
  const ext = name.slice(name.lastIndexOf('.') + 1);
  return { md: 'markdown', js: 'javascript', html: 'html', css: 'css', xml: 'xml', yaml: 'yaml', yml: 'yaml', ini: 'ini', sh: 'shell' }[ext] ?? 'plaintext';
}

const tabsKey = () => `editor_tabs_${project}`;
const activeKey = () => `editor_active_tab_${project}`;

function storeTabs() {
  try {
    localStorage.setItem(tabsKey(), JSON.stringify(state.tabs.map((t) => t.path)));
    if (state.active) localStorage.setItem(activeKey(), state.active.path);
  } catch {
    // storage refused
  }
}

const dirty = (tab) => tab.kind === 'text' && tab.model.getAlternativeVersionId() !== tab.saved;
const isBuildFile = (path) => path === `${state.tree.root}/build.qv`;

function renderTabs() {
  const nodes = state.tabs.map((tab) => {
    const name = tab.path.slice(tab.path.lastIndexOf('/') + 1);
    return el(
      'div',
      { class: `qv-tab${tab === state.active ? ' active' : ''}`, role: 'tab', 'data-path': tab.path, title: tab.path, onclick: () => activate(tab) },
      el('span', { text: name }),
      dirty(tab) ? el('span', { class: 'qv-dirty', text: '●', 'aria-label': '已修改' }) : null,
      el('button', { type: 'button', 'aria-label': `关闭 ${name}`, text: '×', onclick: (ev) => {
        ev.stopPropagation();
        closeTab(tab);
      } }),
    );
  });
  $id('tabs').replaceChildren(...nodes);
}

function activate(tab) {
  state.active = tab;
  const picture = tab.kind === 'picture';
  $id('picture').hidden = !picture;
  $id('code-host').hidden = picture;
  if (picture) showPicture({ host: $id('picture'), img: $id('picture-img'), label: $id('picture-zoom') }, tab);
  else {
    // Set before the model: on the view the model brings it would be worked in again.
    state.editor.updateOptions({ readOnly: Boolean(tab.readOnly) });
    state.editor.setModel(tab.model);
    state.editor.focus();
  }
  $id('readonly-note').hidden = !tab.readOnly;
  renderTabs();
  storeTabs();
}

function showBlank() {
  state.editor.setModel(state.blank);
  state.editor.updateOptions({ readOnly: true });
  $id('readonly-note').hidden = true;
}

// While a new file is being made the editor takes no keys: they belong to its tab, which
// is not open yet.
function holdKeys() {
  state.editor.updateOptions({ readOnly: true });
}

function releaseKeys() {
  state.editor.updateOptions({ readOnly: !state.active || state.active.kind !== 'text' || Boolean(state.active.readOnly) });
}

const byteLength = (text) => new Blob([text]).size;
// UTF-8 takes at most three bytes for each UTF-16 unit, so most texts need no count.
const overSaveLimit = (text) => text.length * 3 > SAVE_LIMIT && byteLength(text) > SAVE_LIMIT;

function textModel(path, text) {
  const relative = state.tree.relative(path);
  const uri = state.monaco.Uri.from({ scheme: 'quorvix', path: `/${relative}` });
  state.monaco.editor.getModel(uri)?.dispose();
  const model = state.monaco.editor.createModel(text, languageOf(path), uri);
  model.onDidChangeContent(() => renderTabs());
  if (model.getLanguageId() === 'python') state.lsp?.open(model, relative);
  return model;
}

// Tabs of a renamed file, or of files below a renamed folder, take the new path and keep
// their text, unsaved changes included.
function followRename(from, to) {
  for (const tab of state.tabs) {
    let path;
    if (tab.path === from) path = to;
    else if (tab.path.startsWith(`${from}/`)) path = to + tab.path.slice(from.length);
    else continue;
    tab.path = path;
    if (tab.kind !== 'text') {
      if (tab === state.active) activate(tab);
      continue;
    }
    const changed = dirty(tab);
    const view = tab === state.active ? state.editor.saveViewState() : null;
    const old = tab.model;
    state.lsp?.close(old);
    tab.model = textModel(path, old.getValue());
    tab.saved = changed ? -1 : tab.model.getAlternativeVersionId();
    if (tab === state.active) {
      state.editor.setModel(tab.model);
      if (view) state.editor.restoreViewState(view);
    }
    old.dispose();
  }
  renderTabs();
  storeTabs();
}

async function closeTab(tab) {
  if (dirty(tab)) {
    const ok = await dialog({
      title: '关闭文件',
      body: [el('p', { class: 'qv-dialog-text', text: '文件尚未保存，仍要关闭吗？' })],
      buttons: [{ text: '取消', value: false }, { text: '关闭', value: true, primary: true }],
    });
    if (!ok) return;
  }
  const i = state.tabs.indexOf(tab);
  state.tabs.splice(i, 1);
  if (tab.kind === 'text') {
    state.lsp?.close(tab.model);
    tab.model.dispose();
  }
  if (state.active === tab) {
    state.active = null;
    const next = state.tabs[i] ?? state.tabs[i - 1];
    if (next) activate(next);
    else {
      showBlank();
      $id('picture').hidden = true;
      $id('code-host').hidden = false;
    }
  }
  renderTabs();
  storeTabs();
}

function fetchText(path) {
  const $ = window.jQuery;
  return new Promise((resolve, reject) => {
    $.ajax({ url: `/api/file/get?path=${encodeURIComponent(path)}`, dataType: 'text', cache: false })
      .done((text, _s, xhr) => {
        // A refusal comes back as an envelope, not as the file.
        if ((xhr.getResponseHeader('Content-Type') ?? '').startsWith('application/json')) {
          try {
            const reply = JSON.parse(text);
            if (reply && reply.code === 0) return reject(new CallError(String(reply.msg ?? '')));
          } catch {
            // a JSON file of the project
          }
        }
        resolve(text);
      })
      .fail((xhr) => reject(new CallError(`网络错误 (${xhr.status})`, { status: xhr.status, network: true })));
  });
}

async function openFile(path, { focus = true } = {}) {
  const open = state.tabs.find((t) => t.path === path);
  if (open) {
    if (focus) activate(open);
    return open;
  }
  let tab;
  if (PICTURE.test(path)) tab = { path, kind: 'picture', ...pictureState() };
  else {
    let text;
    try {
      text = await takeText(path);
    } catch (e) {
      await alertDialog('打开失败', e.message);
      return null;
    }
    const model = textModel(path, text);
    // A file the service could never take back opens for reading only.
    tab = { path, kind: 'text', model, saved: model.getAlternativeVersionId(), readOnly: overSaveLimit(text) };
  }
  state.tabs.push(tab);
  if (focus || !state.active) activate(tab);
  else renderTabs();
  storeTabs();
  return tab;
}

async function saveTab(tab) {
  if (tab.kind !== 'text') return;
  const version = tab.model.getAlternativeVersionId();
  const content = tab.model.getValue();
  // The service would refuse the body before reading it, which the browser sees as a network failure.
  if (overSaveLimit(content)) throw new CallError(SAVE_LIMIT_TEXT);
  await android('file/save', {}, { method: 'POST', form: { path: tab.path, content } });
  tab.saved = version;
  renderTabs();
  if (isBuildFile(tab.path)) refreshDependencies().then(refreshPackages);
}

// A failure in a toast takes one line; a longer text (an installer's output) goes whole
// into the output panel, which the toast points to.
function failureToast(text) {
  const lines = String(text).split('\n').map((l) => l.trimEnd()).filter(Boolean);
  if (lines.length <= 1) {
    toast(lines[0] ?? String(text), '', 'error');
    return;
  }
  for (const line of lines) state.output.error(line);
  toast(lines[0], '完整信息见底部输出', 'error');
}

function saveFailure(e) {
  return e.network ? `保存失败: 网络错误 (${e.status}), 代码未提交, 请勿关闭页面` : `保存失败: ${e.message}, 请勿关闭页面`;
}

async function save() {
  const tab = state.active;
  if (!tab || tab.kind !== 'text') return;
  try {
    await saveTab(tab);
    toast('保存完毕');
  } catch (e) {
    toast(saveFailure(e), '', 'error');
  }
}

async function run(debug = false) {
  if (state.settings.autoclear) state.output.clear();
  for (const tab of state.tabs) {
    if (!dirty(tab)) continue;
    try {
      await saveTab(tab);
    } catch (e) {
      toast(`运行失败: 保存失败: ${e.message}`, '', 'error');
      return;
    }
  }
  let plan;
  try {
    plan = await android('model/dependencies', { name: project });
  } catch (e) {
    failureToast(`依赖检查失败: ${e.message}`);
    return;
  }
  const installs = Array.isArray(plan?.install) && plan.install.length > 0;
  if (installs) toast('正在安装工程依赖，进度请查看底部输出');
  try {
    await android('model/run', debug ? { name: project, debug: 1 } : { name: project });
    toast('程序运行了');
  } catch (e) {
    failureToast(`运行失败: ${e.message}`);
  }
  if (installs) {
    refreshDependencies();
    state.lsp?.restart();
  }
}

async function stop() {
  try {
    await android('model/stop');
    toast('程序停止了');
  } catch (e) {
    toast(`停止失败: ${e.message}`, '', 'error');
  }
}

async function refreshDependencies() {
  const button = $id('btn-deps');
  button.hidden = !state.tree.has(`${state.tree.root}/build.qv`);
  if (button.hidden) return null;
  try {
    state.plan = await android('model/dependencies', { name: project });
    button.textContent = dependencyTitle(state.plan);
  } catch {
    state.plan = null;
    button.textContent = dependencyTitle(null, true);
  }
  return state.plan;
}

async function syncDependencies() {
  const build = state.tabs.find((t) => isBuildFile(t.path));
  if (build && dirty(build)) {
    try {
      await saveTab(build);
    } catch (e) {
      toast(saveFailure(e), '', 'error');
      return;
    }
  }
  let plan;
  try {
    plan = await android('model/dependencies', { name: project });
  } catch (e) {
    failureToast(e.message);
    await refreshDependencies();
    return;
  }
  if (!plan?.changed) {
    toast('build.qv 依赖已经是最新');
    await refreshDependencies();
    return;
  }
  try {
    await android('model/dependencies/install', { name: project }, { method: 'POST' });
    toast(dependencyDone(plan));
  } catch (e) {
    failureToast(e.message);
  }
  await refreshDependencies();
  await refreshPackages();
  state.lsp?.restart();
}

// The packages the build file asks for, with their count.
async function refreshPackages() {
  const section = $id('packages');
  section.hidden = $id('btn-deps').hidden;
  if (section.hidden) return;
  let rows;
  try {
    const reply = await android('model/pip', { name: project });
    const install = Array.isArray(reply?.install) ? reply.install.map(String) : [];
    $id('package-count').textContent = `${install.length} 个`;
    rows = install.length ? install.map((text) => el('li', { text })) : [el('li', { class: 'qv-empty', text: '没有依赖包' })];
  } catch (e) {
    $id('package-count').textContent = '';
    rows = [el('li', { class: 'qv-empty', text: `读取依赖包失败: ${e.message}` })];
  }
  $id('package-list').replaceChildren(...rows);
}

async function loadEnvironments() {
  const select = $id('env-select');
  [state.envs, state.boundEnv] = await Promise.all([
    workspace('/api/environments').catch(() => []),
    workspace('/api/project/environment', { params: { project } }).catch(() => null),
  ]);
  const options = [];
  if (!state.boundEnv) options.push(el('option', { value: '', text: '应用兼容环境', selected: true }));
  for (const env of state.envs) options.push(el('option', { value: env.id, text: envLabel(env), selected: state.boundEnv?.id === env.id }));
  options.push(el('option', { value: '__new', text: '+ 新建环境' }));
  select.replaceChildren(...options);
}

// The Python version build.qv names, "" when it names none; null without a build file or in
// its older text form, which binding leaves as it is.
async function buildFilePython() {
  const path = `${state.tree.root}/build.qv`;
  if (!state.tree.has(path)) return null;
  try {
    const config = JSON.parse(await fetchText(path));
    const version = config?.python?.version;
    return typeof version === 'string' ? version.trim() : '';
  } catch {
    return null;
  }
}

// Binding rewrites build.qv's "python" section to the environment's version: the user is
// asked first when that changes what the file says.
async function buildFileMayChange(version) {
  const current = await buildFilePython();
  if (current === null || current === version) return true;
  return confirmDialog(
    '切换 Python 环境',
    `切换后 build.qv 的 "python" 将改为 Python ${version}（现为 ${current || '未指定'}）。`,
    '是否继续？',
  );
}

async function chooseEnvironment() {
  const select = $id('env-select');
  const choice = select.value;
  const restore = () => {
    select.value = state.boundEnv?.id ?? '';
  };
  if (state.tabs.some(dirty)) {
    restore();
    await alertDialog('切换环境', '请先保存所有已修改的文件，再切换 Python 环境');
    return;
  }
  let id = choice;
  if (choice === '__new') {
    const version = (await promptDialog('新建环境', '3.13', '输入 Python 版本（3.10、3.11、3.12 或 3.13）'))?.trim();
    if (!version) return restore();
    // Said before the environment is made, which may take minutes.
    if (!(await buildFileMayChange(version))) return restore();
    let status;
    try {
      status = await followCreation('/api/env-creations', { pythonVersion: version }, `正在创建 Python ${version} 环境`, FIRST_TIME_HINT);
    } catch (e) {
      status = { error: e.message };
    }
    if (status.error) {
      restore();
      await alertDialog('创建环境失败', status.error);
      return;
    }
    id = status.environmentId;
  } else {
    const env = state.envs.find((e) => e.id === choice);
    if (env && !(await buildFileMayChange(env.pythonVersion))) return restore();
  }
  if (!id) return restore();
  try {
    await workspace('/api/project/environment', { method: 'POST', json: { project, environmentId: id } });
  } catch (e) {
    restore();
    await alertDialog('切换环境失败', e.message);
    return;
  }
  window.location.reload();
}

async function exportWqv() {
  let result;
  try {
    result = await android('model/exportwqv', { name: project });
  } catch (e) {
    toast(e.message || '导出小程序失败', '', 'error');
    return;
  }
  if (!result?.path) {
    toast('导出小程序失败', '', 'error');
    return;
  }
  toast(`小程序包已生成：${result.path}`);
  try {
    await android('model/openexportfolder', { name: project });
  } catch {
    // the folder stays where the tip says
  }
}

async function loadSettings() {
  try {
    const config = await android('tool/config/get');
    if (config && typeof config === 'object') Object.assign(state.settings, config);
  } catch {
    // defaults
  }
  let size = parseInt(String(state.settings.editor_fontsize), 10);
  if (!Number.isFinite(size)) {
    size = parseInt(localStorage.getItem('editor_fontsize') ?? '', 10);
  }
  state.settings.editor_fontsize = Number.isFinite(size) ? Math.min(FONT_MAX, Math.max(FONT_MIN, size)) : 14;
  $id('autoclear').checked = Boolean(state.settings.autoclear);
  const chosen = completionOption()[0];
  $id('autocode').replaceChildren(...COMPLETION_OPTIONS.map(([text]) => el('option', { value: text, text, selected: text === chosen })));
}

// The chosen completion entry; a stored value that names none (the service's false) is the first.
function completionOption() {
  return COMPLETION_OPTIONS.find(([text]) => text === state.settings.editor_autocode) ?? COMPLETION_OPTIONS[0];
}

function fontSize() {
  return parseInt(String(state.settings.editor_fontsize), 10) || 14;
}

async function saveSettings() {
  const config = { ...state.settings, editor_fontsize: `${fontSize()}px` };
  try {
    await android('tool/config/save', {}, { method: 'POST', form: { config: JSON.stringify(config) } });
  } catch (e) {
    toast(`保存设置失败: ${e.message}`, '', 'error');
  }
}

function stepFont(delta) {
  const size = Math.min(FONT_MAX, Math.max(FONT_MIN, fontSize() + delta));
  if (size === fontSize()) return;
  state.settings.editor_fontsize = size;
  applyFont();
  saveSettings();
}

function applyFont() {
  const size = fontSize();
  state.editor?.updateOptions({ fontSize: size });
  $id('font-size').textContent = `${size}px`;
  try {
    localStorage.setItem('editor_fontsize', String(size));
  } catch {
    // storage refused
  }
}

async function loadShortcuts() {
  try {
    state.shortcuts = shortcutTable(await android('tool/shortcuts/get'));
  } catch {
    state.shortcuts = shortcutTable(null);
  }
}

function showShortcuts() {
  if (framed) {
    postToParent('quorvix-developer-options');
    return;
  }
  const rows = SHORTCUT_ACTIONS.map(([action, label]) =>
    el('tr', {}, el('td', { text: label }), el('td', { text: state.shortcuts[action] }), el('td', { text: commandText(state.shortcuts[action]) })),
  );
  dialog({
    title: '快捷键',
    body: [el('table', { class: 'qv-shortcut-table' }, el('tr', {}, el('th', { text: '操作' }), el('th', { text: 'Windows / Linux' }), el('th', { text: 'macOS' })), rows)],
  });
}

// Matched in the capture phase, before the code editor sees the key.
function onKey(ev) {
  const text = keyText(ev);
  if (!text) return;
  if (text === 'Ctrl+=' || text === 'Ctrl+-') {
    ev.preventDefault();
    ev.stopPropagation();
    stepFont(text === 'Ctrl+=' ? 1 : -1);
    return;
  }
  const action = SHORTCUT_ACTIONS.map(([a]) => a).find((a) => state.shortcuts[a] === text);
  if (!action) return;
  ev.preventDefault();
  ev.stopPropagation();
  if (action === 'save') save();
  else if (action === 'run') {
    if (!ev.repeat) $id('btn-run').click();
  } else if (action === 'stop') {
    if (!ev.repeat) $id('btn-stop').click();
  }
  // Formatting reaches no route of this service, and the debugger is not offered: their
  // keys are taken and do nothing.
}

function wireLinks() {
  const menu = $id('links-menu');
  keepOnOneRow(document.querySelector('.qv-editor-bar'), $id('bar-overflow'));
  const links = [
    ['开发者文档', DOCS_URL],
    ['社区论坛', FORUM_URL],
    ['模型库', MODELS_URL],
    ['云服务', CLOUD_URL],
    ['上传应用', APP_UPLOAD_URL],
  ];
  $id('links-list').replaceChildren(...links.map(([text, href]) => el('a', { href, target: '_blank', rel: 'noopener noreferrer', text })));
  $id('btn-links').addEventListener('click', () => {
    menu.hidden = !menu.hidden;
  });
  document.addEventListener('click', (ev) => {
    if (!ev.target.closest('.dropdown')) menu.hidden = true;
  });
}

// The stored tabs that are still in the tree, and the file opened when none of them opens.
function tabsToRestore(tree) {
  let stored = null;
  try {
    stored = JSON.parse(localStorage.getItem(tabsKey()) ?? 'null');
  } catch {
    stored = null;
  }
  const paths = Array.isArray(stored) ? stored.filter((path) => typeof path === 'string' && state.tree.has(path)) : [];
  const top = (tree.childs ?? []).filter((n) => n.isFile).map((n) => n.name);
  const first = top.includes('__init__.py') ? '__init__.py' : top.includes('main.py') ? 'main.py' : '';
  return { paths, first: first ? state.tree.virtual(first) : '' };
}

// Texts asked for while the code editor still loads, so that their tabs need not wait for
// them afterwards; each is taken once.
const earlyTexts = new Map();

function fetchEarly(tree) {
  const { paths, first } = tabsToRestore(tree);
  for (const path of paths.length ? paths : [first]) {
    if (!path || PICTURE.test(path) || earlyTexts.has(path)) continue;
    const text = fetchText(path);
    // A failure is reported when the tab opens.
    text.catch(() => {});
    earlyTexts.set(path, text);
  }
}

function takeText(path) {
  const text = earlyTexts.get(path);
  earlyTexts.delete(path);
  return text ?? fetchText(path);
}

async function restoreTabs(tree) {
  const { paths, first } = tabsToRestore(tree);
  if (paths.length) {
    // Read first: opening the tabs stores the active one as they come.
    const active = localStorage.getItem(activeKey());
    for (const path of paths) await openFile(path, { focus: false });
    const tab = state.tabs.find((t) => t.path === active) ?? state.tabs[0];
    if (tab) activate(tab);
    if (state.tabs.length) return;
  }
  if (first) await openFile(first);
}

// Import lines offered for a name a run reports as undefined.
async function loadImportHints() {
  try {
    const list = await android('tool/editor/api');
    if (Array.isArray(list)) state.output.setImportHints(list);
  } catch {
    // no hints
  }
}

async function start() {
  installDesktopAjax();
  startTheme();
  if (!project) {
    document.querySelector('.qv-editor-main').replaceChildren(el('p', { class: 'qv-expired', text: '请先打开工程' }));
    return;
  }
  window.quorvixOpenProject = project;
  document.title = `${project} | Quorvix`;
  $id('project-name').textContent = project;
  state.output = new OutputPanel($id('output'), project);
  state.output.connect();
  loadImportHints();
  const layout = new PanelLayout({
    main: document.querySelector('.qv-editor-main'),
    tree: $id('side'),
    center: $id('center'),
    tabs: $id('tabs'),
    output: $id('output'),
    handleX: $id('split-x'),
    handleY: $id('split-y'),
    onLayout: () => state.editor?.layout(),
  });

  // The tree and the settings are asked for while Monaco loads. A file opened from the tree
  // before the editor exists opens once it does.
  let editorMade;
  const editorReady = new Promise((resolve) => {
    editorMade = resolve;
  });
  state.tree = new FileTree({
    project,
    onOpen: async (path) => {
      await editorReady;
      return openFile(path);
    },
    onChanged: () => refreshDependencies(),
    onRenamed: followRename,
    onCreating: holdKeys,
    onCreated: async (path, made) => {
      await editorReady;
      if (!made || !(await openFile(path))) releaseKeys();
    },
    status: (text) => {
      $id('tree-status').textContent = text;
    },
  });
  const treeLoad = state.tree.load().then(
    (tree) => {
      fetchEarly(tree);
      return { tree };
    },
    (error) => ({ error }),
  );
  const settings = loadSettings();
  // The language client starts once the tabs are open; its settings need not wait for that.
  const serverConfig = lspConfig(project);
  // A failure is reported when the client starts.
  serverConfig.catch(() => {});
  const monaco = await loadMonaco();
  state.monaco = monaco;
  configureBuildSchema(monaco);
  await settings;
  state.editor = monaco.editor.create($id('code-host'), {
    model: null,
    automaticLayout: true,
    fontSize: fontSize(),
    ...completionOption()[1],
    theme: resolvedScheme() === 'dark' ? 'vs-dark' : 'vs',
    minimap: { enabled: false },
    // Nothing to edit until a tab opens; the blank text is shown only when none does, so
    // the editor does not first lay out a view that the restored file replaces at once.
    readOnly: true,
  });
  state.blank = monaco.editor.createModel('', 'python');
  onSchemeChange((s) => monaco.editor.setTheme(s === 'dark' ? 'vs-dark' : 'vs'));
  applyFont();
  state.lsp = new LspClient({ monaco, project, report: (text) => state.output.error(text) });
  editorMade();

  const { tree, error } = await treeLoad;
  if (error) {
    showBlank();
    await alertDialog('加载失败', error.message);
    return;
  }
  state.tree.menus();
  state.tree.dropTarget($id('tree-pane'));

  $id('btn-save').addEventListener('click', save);
  $id('btn-run').addEventListener('click', () => run(false));
  $id('btn-stop').addEventListener('click', stop);
  $id('btn-deps').addEventListener('click', syncDependencies);
  $id('env-select').addEventListener('change', chooseEnvironment);
  $id('btn-wqv').addEventListener('click', exportWqv);
  $id('btn-exe').addEventListener('click', () => exportExeDialog(project));
  $id('font-up').addEventListener('click', () => stepFont(1));
  $id('font-down').addEventListener('click', () => stepFont(-1));
  $id('autoclear').addEventListener('change', (ev) => {
    state.settings.autoclear = ev.target.checked;
    saveSettings();
  });
  $id('autocode').addEventListener('change', (ev) => {
    state.settings.editor_autocode = ev.target.value;
    state.editor.updateOptions(completionOption()[1]);
    saveSettings();
  });
  $id('btn-shortcuts').addEventListener('click', showShortcuts);
  for (const button of document.querySelectorAll('[data-tool]')) {
    button.addEventListener('click', async () => {
      try {
        await launchSdkTool(button.dataset.tool);
      } catch (e) {
        await alertDialog('SDK 工具', e.message);
      }
    });
  }
  $id('btn-label').addEventListener('click', () => {
    if (!project) return alertDialog('标注训练', '请先打开工程');
    window.open(quorvixAuthorizePageURL(`/website/src/label.html?module=${encodeURIComponent(project)}`), '_blank');
  });
  wireLinks();
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('focus', loadShortcuts);
  onParentMessage('quorvix-shortcuts-changed', loadShortcuts);
  onParentMessage('quorvix-host-resize', () => layout.apply());
  window.addEventListener('beforeunload', (ev) => {
    if (state.tabs.some(dirty)) ev.preventDefault();
  });

  // Independent requests go out together; the language client starts once the tabs are open.
  await Promise.all([
    loadShortcuts(),
    loadEnvironments(),
    refreshDependencies().then(refreshPackages),
    restoreTabs(tree).then(() => {
      if (!state.active) showBlank();
      return state.lsp.start(serverConfig);
    }),
  ]);
  document.body.dataset.editorReady = 'true';
}

if (hasToken()) start();
