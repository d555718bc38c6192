import { hasToken, quorvixAuthorizeURL, installDesktopAjax } from '../desktop-bridge.js';
import { UPLOAD_LIMIT_TEXT, android, envLabel, uploadForm, uploadTooLarge, workspace } from './api.js';
import { el, toast, dialog, alertDialog, confirmDialog, progressDialog, promptDialog } from './dom.js';
import { startTheme } from './theme.js';
import { FIRST_TIME_HINT, followCreation } from './jobs.js';
import {
  DROP_REFUSED,
  droppablePackage,
  importFields,
  projectNameProblem,
  upToFirstDot,
  withoutLastExtension,
} from './names.js';

const DEFAULT_ICON = '/website/assets/img/brand/favicon.png';
const UPLOAD_TIMEOUT_MS = 90_000;
const VERSIONS = ['3.10', '3.11', '3.12', '3.13'];

let projects = [];
let firstLoad = true;

const $id = (id) => document.getElementById(id);

function openEditor(name) {
  window.location.href = `/website/src/editor.html?module=${encodeURIComponent(name)}`;
}

// "default" too goes through file/get, which answers it with the studio's own picture.
function iconURL(ico) {
  if (!ico) return DEFAULT_ICON;
  return quorvixAuthorizeURL(`/api/file/get?path=${encodeURIComponent(ico)}`);
}

function matches() {
  const q = $id('search').value.trim().toLowerCase();
  return projects.filter((p) => p.name.toLowerCase().includes(q));
}

function render() {
  const shown = matches();
  const cards = shown.map((p) => {
    const icon = el('img', { src: iconURL(p.ico), alt: '' });
    icon.addEventListener('error', () => {
      if (icon.getAttribute('src') !== DEFAULT_ICON) icon.src = DEFAULT_ICON;
    }, { once: true });
    const stop = (fn) => (ev) => {
      ev.stopPropagation();
      fn();
    };
    return el(
      'div',
      { class: 'qv-card', 'data-name': p.name, tabindex: '0', onclick: () => openEditor(p.name) },
      icon,
      el(
        'div',
        { class: 'qv-card-body' },
        el('div', { class: 'qv-card-name', text: p.name }),
        el('div', { class: 'qv-card-meta', text: p.lastModified_format ?? '' }),
        el('div', { class: 'qv-card-meta', text: p.length_format ?? '' }),
        el(
          'div',
          { class: 'qv-card-actions' },
          el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', text: '重命名', onclick: stop(() => rename(p.name)) }),
          el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', text: '删除', onclick: stop(() => remove(p.name)) }),
        ),
      ),
    );
  });
  $id('cards').replaceChildren(...cards);
  const q = $id('search').value.trim();
  $id('enter').hidden = !(q && shown.length === 1);
  $id('list-state').textContent = projects.length === 0 ? '还没有工程。' : shown.length === 0 ? '没有匹配的工程。' : '';
}

async function load() {
  try {
    const rows = await android('model/getlist');
    projects = Array.isArray(rows) ? rows : [];
  } catch {
    projects = [];
    $id('cards').replaceChildren();
    $id('list-state').textContent = '加载失败';
    firstLoad = false;
    return;
  }
  render();
  if (firstLoad && projects.length === 0) {
    firstLoad = false;
    create();
  }
  firstLoad = false;
}

async function rename(name) {
  const to = await promptDialog('重命名工程', name, '新名称');
  if (to === null) return;
  try {
    await android('model/rename', { name, rename: to });
    toast('重命名成功');
  } catch (e) {
    await alertDialog('重命名失败', e.message);
  }
  await load();
}

async function remove(name) {
  const ok = await confirmDialog('操作需要您谨慎', `确定要删除工程「${name}」吗？`, '删除后该工程将无法恢复。');
  if (!ok) return;
  try {
    await android('model/remove', { name });
    toast('删除成功');
  } catch (e) {
    await alertDialog('删除失败', e.message);
  }
  await load();
}

async function create() {
  let envs = [];
  try {
    envs = await workspace('/api/environments');
  } catch {
    envs = [];
  }
  if (!Array.isArray(envs)) envs = [];
  const name = el('input', { class: 'form-control form-control-sm', id: 'new-name', placeholder: '工程名称', 'aria-label': '工程名称' });
  const fresh = el('input', { type: 'radio', name: 'env-mode', id: 'env-new', class: 'form-check-input', checked: true });
  const existing = el('input', { type: 'radio', name: 'env-mode', id: 'env-existing', class: 'form-check-input', disabled: envs.length === 0 });
  const version = el('select', { class: 'custom-select custom-select-sm', id: 'new-version', 'aria-label': 'Python 版本' },
    VERSIONS.map((v) => el('option', { value: v, text: `Python ${v}`, selected: v === '3.13' })));
  const envSelect = el('select', { class: 'custom-select custom-select-sm', id: 'new-env', 'aria-label': '已有环境', disabled: envs.length === 0 },
    envs.map((env) => el('option', { value: env.id, text: envLabel(env) })));
  const check = async () => {
    const problem = projectNameProblem(name.value);
    if (problem) {
      await alertDialog(problem.title, problem.detail ?? problem.title);
      return false;
    }
    return true;
  };
  const chosen = await dialog({
    title: '创建新工程',
    body: [
      el('label', { for: 'new-name', class: 'qv-dialog-text', text: '工程名称' }),
      name,
      el('div', { class: 'form-check mt-3' }, fresh, el('label', { class: 'form-check-label', for: 'env-new', text: '新建独立环境' })),
      version,
      el('div', { class: 'form-check mt-2' }, existing, el('label', { class: 'form-check-label', for: 'env-existing', text: '使用已有环境' })),
      envSelect,
    ],
    buttons: [
      { text: '取消', value: null },
      {
        text: '创建',
        primary: true,
        check,
        value: () => (existing.checked && envs.length ? { name: name.value, environmentId: envSelect.value } : { name: name.value, pythonVersion: version.value }),
      },
    ],
    onOpen: () => name.focus(),
  });
  if (!chosen) return;
  let status;
  try {
    status = await followCreation('/api/project-creations', chosen, `正在创建工程：${chosen.name}`, FIRST_TIME_HINT);
  } catch (e) {
    await alertDialog('创建失败', e.message);
    return;
  }
  if (status.error) {
    await alertDialog('创建失败', status.error);
    await load();
    return;
  }
  // The list behind the dialog shows the new project before the dialog asks to go on.
  await load();
  await alertDialog('创建成功', `工程 ${chosen.name} 已创建。`);
  openEditor(chosen.name);
}

async function importPackage(file, project) {
  const progress = progressDialog(`正在上传：${file.name}`);
  progress.update('上传中', 0);
  try {
    if (uploadTooLarge([file])) throw new Error(UPLOAD_LIMIT_TEXT);
    // The service reads "path" and "zip" from the query; the body holds the file alone.
    await android('file/upload', importFields(file.name, project), { method: 'POST', body: uploadForm(file), timeout: UPLOAD_TIMEOUT_MS, progress: (p) => progress.update(undefined, p) });
    progress.close();
    toast('上传成功', '项目包已成功导入');
  } catch (e) {
    progress.close();
    await alertDialog('上传失败', e.message);
  }
  await load();
}

function wireDrop() {
  let depth = 0;
  const hasFiles = (ev) => Array.from(ev.dataTransfer?.types ?? []).includes('Files');
  document.addEventListener('dragenter', (ev) => {
    if (!hasFiles(ev)) return;
    depth++;
    document.body.classList.add('qv-dragging');
  });
  document.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (!depth) document.body.classList.remove('qv-dragging');
  });
  document.addEventListener('dragover', (ev) => {
    if (hasFiles(ev)) ev.preventDefault();
  });
  document.addEventListener('drop', async (ev) => {
    ev.preventDefault();
    depth = 0;
    document.body.classList.remove('qv-dragging');
    const file = ev.dataTransfer?.files?.[0];
    if (!file) return;
    if (!droppablePackage(file.name)) {
      await alertDialog('上传失败', DROP_REFUSED);
      return;
    }
    await importPackage(file, upToFirstDot(file.name));
  });
}

if (hasToken()) {
  installDesktopAjax();
  startTheme();
  $id('search').addEventListener('input', render);
  $id('search').addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter') return;
    const shown = matches();
    if ($id('search').value.trim() && shown.length === 1) openEditor(shown[0].name);
  });
  $id('enter').addEventListener('click', () => {
    const shown = matches();
    if (shown.length === 1) openEditor(shown[0].name);
  });
  $id('create').addEventListener('click', create);
  $id('import').addEventListener('click', () => $id('import-file').click());
  $id('import-file').addEventListener('change', async (ev) => {
    const file = ev.target.files?.[0];
    ev.target.value = '';
    if (file) await importPackage(file, withoutLastExtension(file.name));
  });
  wireDrop();
  load();
}
