// The labelling page: datasets, pictures, boxes drawn by hand or placed by a detection model,
// classes, capture, import and export. Everything from the service is shown as text.
import { hasToken, installDesktopAjax, quorvixAuthorizeURL } from '../../desktop-bridge.js';
import { android } from '../api.js';
import { el, toast, alertDialog, confirmDialog, promptDialog } from '../dom.js';
import { startTheme } from '../theme.js';
import {
  EMPTY_TAGS,
  HWND_KEY,
  LABEL_ROOT,
  MODEL_KEY,
  captureSources,
  captureSummary,
  capturePath,
  chosenSource,
  datasetPath,
  detectionLabel,
  detectionTag,
  dragRect,
  eachLimited,
  imagePath,
  isPicture,
  modelPath,
  modelRole,
  readModelFiles,
  stem,
  toLabel,
  toRect,
  uniqueName,
  uploadSummary,
  wholeNumber,
  zipDatasetName,
} from './model.js';

const NO_PROJECT = '请从工程编辑器重新打开标注工具';
const DETECT_TIMEOUT_MS = 60_000;
const UPLOAD_LIMIT = 4;
// Pictures listed at a time: a dataset may hold tens of thousands.
const PAGE_SIZE = 200;

const $id = (id) => document.getElementById(id);
const project = new URLSearchParams(window.location.search).get('module') ?? '';

const state = {
  datasets: [],
  dataset: '',
  images: [],
  page: 0,
  labelled: new Set(),
  tags: [],
  index: -1,
  boxes: [],
  selected: -1,
  busy: false,
  listing: false, // a dataset just opened whose pictures are not listed yet
};

function status(text) {
  $id('status').textContent = text;
}

function failed(title, err) {
  toast(title, err?.message ?? String(err), 'error');
}

// Label writes go one after the other, whatever started them.
let writes = Promise.resolve();
function serial(fn) {
  const run = writes.then(fn, fn);
  writes = run.catch(() => {});
  return run;
}

function post(route, form, options = {}) {
  return android(route, {}, { method: 'POST', form, ...options });
}

// ---- datasets ----

// The dataset folders by name alone, newest first: their files are not walked.
async function loadDatasets(choose) {
  const list = await android('tool/yolo/datasets');
  state.datasets = (Array.isArray(list) ? list : []).map((d) => d.name).filter((n) => typeof n === 'string');
  renderDatasets();
  if (choose !== undefined) return openDataset(choose);
  if (state.dataset && !state.datasets.includes(state.dataset)) return openDataset('');
}

function renderDatasets() {
  $id('datasets').replaceChildren(
    ...state.datasets.map((name) =>
      el(
        'li',
        { class: name === state.dataset ? 'active' : '', 'data-name': name, onclick: () => openDataset(name) },
        el('i', { class: 'bi bi-folder2' }),
        el('span', { class: 'qv-name', text: name, title: name }),
      ),
    ),
  );
}

async function createDataset() {
  const name = (await promptDialog('新建标注集', '', '标注集名称'))?.trim();
  if (!name) return;
  try {
    await post('file/create', { path: LABEL_ROOT, name, type: 'floder' });
    await post('file/create', { path: datasetPath(name), name: 'images', type: 'floder' });
    await post('file/create', { path: datasetPath(name), name: 'labels', type: 'floder' });
    await loadDatasets(name);
  } catch (err) {
    failed('创建失败', err);
  }
}

async function renameDataset() {
  const old = state.dataset;
  const name = (await promptDialog('重命名标注集', old, '新名称'))?.trim();
  if (!name || name === old) return;
  try {
    await post('file/rename', { path: datasetPath(old), name });
    await loadDatasets(name);
  } catch (err) {
    failed('重命名失败', err);
  }
}

async function removeDataset() {
  const name = state.dataset;
  if (!(await confirmDialog('删除标注集', `确定删除标注集 "${name}" 及其全部图片和标注吗？`))) return;
  try {
    await post('file/remove', { path: datasetPath(name) });
    state.dataset = '';
    await loadDatasets('');
  } catch (err) {
    failed('删除失败', err);
  }
}

// Each opening has a number: only the latest one may choose the picture shown.
let openings = 0;

async function openDataset(name) {
  const opening = ++openings;
  const other = name !== state.dataset;
  state.dataset = name;
  state.index = -1;
  state.page = 0;
  state.boxes = [];
  state.selected = -1;
  delete $id('canvas').dataset.image;
  renderDatasets();
  for (const id of ['ds-actions', 'images-pane', 'tools', 'tags-pane']) $id(id).hidden = !name;
  if (other) {
    // The pictures listed belong to the dataset left behind: none of them may be chosen here.
    state.images = [];
    state.labelled = new Set();
    state.tags = [];
    state.listing = Boolean(name);
    renderImages();
    renderTags();
  }
  if (!name) {
    state.images = [];
    showPicture();
    if (!state.datasets.length) createDataset();
    return;
  }
  await refreshDataset();
  if (opening !== openings) return;
  state.listing = false;
  // A picture chosen while the listing loaded is the user's latest choice, and stays.
  if (state.index >= 0) return;
  if (state.images.length) await showImage(0);
  else showPicture();
}

// The dataset's pictures, which of them have label files, and its classes. The picture shown
// keeps its place by name, wherever the new listing puts it.
async function refreshDataset() {
  const name = state.dataset;
  try {
    const [files, tags] = await Promise.all([android('tool/yolo/files', { name }), android('tool/yolo/tags', { name })]);
    if (name !== state.dataset) return;
    const names = (list) => (Array.isArray(list) ? list.filter((n) => typeof n === 'string') : []);
    const current = state.images[state.index];
    state.images = names(files?.images).filter(isPicture);
    state.index = current === undefined ? -1 : state.images.indexOf(current);
    if (state.index >= 0) state.page = Math.floor(state.index / PAGE_SIZE);
    state.labelled = new Set(names(files?.labels).filter((n) => /\.txt$/i.test(n)).map(stem));
    state.tags = Array.isArray(tags) ? tags : [];
  } catch (err) {
    failed('读取标注集失败', err);
  }
  renderImages();
  renderTags();
}

function renderImages() {
  $id('image-count').textContent = String(state.images.length);
  const pages = Math.max(1, Math.ceil(state.images.length / PAGE_SIZE));
  state.page = Math.min(Math.max(state.page, 0), pages - 1);
  const first = state.page * PAGE_SIZE;
  $id('images').replaceChildren(
    ...state.images.slice(first, first + PAGE_SIZE).map((name, k) => {
      const i = first + k;
      return el(
        'li',
        {
          class: [i === state.index ? 'active' : '', state.labelled.has(stem(name)) ? 'labelled' : ''].join(' ').trim(),
          'data-name': name,
          onclick: () => showImage(i),
        },
        el('span', { class: 'qv-name', text: name, title: name }),
      );
    }),
  );
  $id('image-pager').hidden = pages < 2;
  $id('images-page').textContent = `${state.page + 1} / ${pages}`;
  $id('images-prev').disabled = state.page === 0;
  $id('images-next').disabled = state.page === pages - 1;
  $id('images').querySelector('li.active')?.scrollIntoView({ block: 'nearest' });
  if (!state.images.length) showPicture();
}

function renderTags() {
  $id('tags').replaceChildren(
    ...state.tags.map((tag, i) =>
      el(
        'li',
        { 'data-index': String(i) },
        el('span', { class: 'qv-count', text: String(i) }),
        el('span', { class: 'qv-name', text: tag, title: tag }),
        el('button', { type: 'button', title: '删除标签', 'aria-label': `删除标签 ${tag}`, onclick: () => deleteTag(i) }, el('i', { class: 'bi bi-x-lg' })),
      ),
    ),
  );
}

function turnPage(step) {
  state.page += step;
  renderImages();
  $id('images').scrollTop = 0;
}

// ---- the picture and its boxes ----

const picture = () => $id('picture');
const natural = () => ({ width: picture().naturalWidth, height: picture().naturalHeight });

function showPicture(name) {
  const has = Boolean(name);
  $id('canvas').hidden = !has;
  $id('stage-empty').textContent = has || state.listing ? '' : state.dataset ? '没有图片，请添加图片或截图' : '请选择或新建标注集';
  if (!has) {
    delete $id('canvas').dataset.image;
    picture().removeAttribute('src');
    state.boxes = [];
    renderBoxes();
  }
}

let showings = 0;

async function showImage(i) {
  if (i < 0 || i >= state.images.length) return;
  const showing = ++showings;
  state.index = i;
  state.page = Math.floor(i / PAGE_SIZE);
  state.selected = -1;
  renderImages();
  const name = state.images[i];
  showPicture(name);
  const img = picture();
  const loaded = new Promise((resolve) => {
    img.onload = resolve;
    img.onerror = resolve;
  });
  img.src = quorvixAuthorizeURL(`/api/file/getpicture?path=${encodeURIComponent(imagePath(state.dataset, name))}`);
  await Promise.all([loaded, loadBoxes()]);
  // A later choice has taken the stage meanwhile: its boxes and its name are the ones shown.
  if (showing !== showings || state.images[state.index] !== name) return;
  renderBoxes();
  $id('canvas').dataset.image = name;
}

async function loadBoxes() {
  const name = state.images[state.index];
  if (name === undefined) return;
  try {
    const labels = await android('tool/yolo/img/labels', { name: state.dataset, iname: name });
    if (state.images[state.index] !== name) return;
    state.boxes = Array.isArray(labels) ? labels : [];
  } catch (err) {
    state.boxes = [];
    failed('读取标注失败', err);
  }
  if (state.boxes.length) state.labelled.add(stem(name));
  else state.labelled.delete(stem(name));
}

const tagName = (pos) => state.tags[pos] ?? `class_${pos}`;

function renderBoxes() {
  const { width, height } = natural();
  const boxes = state.boxes.map((b, i) => {
    const node = el('div', { class: `qv-box${i === state.selected ? ' selected' : ''}`, 'data-index': String(i) }, el('span', { class: 'qv-box-tag', text: tagName(b.pos) }));
    place(node, toRect(b, width, height));
    if (i === state.selected) for (const g of ['nw', 'ne', 'sw', 'se']) node.append(el('span', { class: 'qv-grip', 'data-grip': g }));
    return node;
  });
  $id('boxes').replaceChildren(...boxes);
  $id('box-list').replaceChildren(
    ...state.boxes.map((b, i) =>
      el('li', { class: i === state.selected ? 'active' : '', onclick: () => select(i) }, el('span', { class: 'qv-name', text: `${i + 1}. ${tagName(b.pos)}` })),
    ),
  );
}

// Positions are fractions of the picture, so the boxes follow however it is scaled.
function place(node, rect) {
  const { width, height } = natural();
  if (!width || !height) return;
  node.style.left = `${(Math.min(rect.x0, rect.x1) / width) * 100}%`;
  node.style.top = `${(Math.min(rect.y0, rect.y1) / height) * 100}%`;
  node.style.width = `${(Math.abs(rect.x1 - rect.x0) / width) * 100}%`;
  node.style.height = `${(Math.abs(rect.y1 - rect.y0) / height) * 100}%`;
}

function select(i) {
  state.selected = i;
  renderBoxes();
}

// A point of the mouse in picture pixels.
function pointAt(ev) {
  const r = picture().getBoundingClientRect();
  const { width, height } = natural();
  return { x: ((ev.clientX - r.left) / r.width) * width, y: ((ev.clientY - r.top) / r.height) * height };
}

async function chooseTag(current = '') {
  const options = el('datalist', { id: 'tag-options' }, ...state.tags.map((t) => el('option', { value: t })));
  const choices = el(
    'div',
    { class: 'qv-tag-choices' },
    ...state.tags.map((t) => el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', text: t, 'data-value': t })),
  );
  const picked = await promptDialog('选择标签', current, '标签名称', { extra: [options, choices], list: 'tag-options' });
  return typeof picked === 'string' && picked.trim() !== '' ? picked : null;
}

function addLabel(image, tag, label) {
  const text = JSON.stringify({ module: state.dataset, name: tag, image, x: label.x, y: label.y, w: label.w, h: label.h });
  return android('tool/yolo/img/add/label', { label: text });
}

function deleteLabel(image, line) {
  return android('tool/yolo/img/del/label', { name: state.dataset, iname: image, line });
}

// Tags may have been added by a write: read them with the boxes.
async function reloadLabels() {
  const tags = await android('tool/yolo/tags', { name: state.dataset }).catch(() => state.tags);
  state.tags = Array.isArray(tags) ? tags : state.tags;
  renderTags();
  await loadBoxes();
  renderBoxes();
  renderImages();
}

// A box replaced by another (moved, resized or relabelled): the new one is written before
// the old one goes, so a failure never loses the box.
function replaceBox(index, label, tag) {
  const image = state.images[state.index];
  return serial(async () => {
    try {
      await addLabel(image, tag, label);
      await deleteLabel(image, index);
      state.selected = state.boxes.length - 1;
    } catch (err) {
      failed('修改标注失败', err);
    }
    await reloadLabels();
  });
}

function removeSelected() {
  const index = state.selected;
  if (index < 0) return;
  const image = state.images[state.index];
  state.selected = -1;
  return serial(async () => {
    try {
      await deleteLabel(image, index);
    } catch (err) {
      failed('删除标注失败', err);
    }
    await reloadLabels();
  });
}

let drag = null;

function cancelDrag() {
  drag?.node?.remove();
  if (drag?.box) renderBoxes();
  drag = null;
}

function onMouseDown(ev) {
  if (ev.button !== 0 || state.index < 0) return;
  ev.preventDefault();
  $id('stage').focus();
  const start = pointAt(ev);
  const boxNode = ev.target.closest('.qv-box');
  if (boxNode) {
    const index = Number(boxNode.dataset.index);
    const grip = ev.target.closest('.qv-grip')?.dataset.grip ?? 'move';
    if (index !== state.selected) select(index);
    const { width, height } = natural();
    const node = $id('boxes').querySelector(`.qv-box[data-index="${index}"]`);
    drag = { kind: 'box', index, grip, start, rect: toRect(state.boxes[index], width, height), node: null, box: node, moved: false };
    return;
  }
  if (state.selected >= 0) select(-1);
  const node = el('div', { class: 'qv-box drawing' });
  $id('boxes').append(node);
  drag = { kind: 'draw', start, rect: { x0: start.x, y0: start.y, x1: start.x, y1: start.y }, node };
  place(node, drag.rect);
}

function onMouseMove(ev) {
  if (!drag) return;
  const p = pointAt(ev);
  const { width, height } = natural();
  if (drag.kind === 'draw') {
    drag.rect = { ...drag.rect, x1: Math.min(Math.max(p.x, 0), width), y1: Math.min(Math.max(p.y, 0), height) };
    place(drag.node, drag.rect);
    return;
  }
  drag.moved = true;
  drag.now = dragRect(drag.rect, drag.grip, p.x - drag.start.x, p.y - drag.start.y, width, height);
  place(drag.box, drag.now);
}

async function onMouseUp() {
  if (!drag) return;
  const d = drag;
  drag = null;
  const { width, height } = natural();
  const image = state.images[state.index];
  if (d.kind === 'draw') {
    d.node.remove();
    const label = toLabel(d.rect, width, height);
    if (!label) return;
    const tag = await chooseTag(state.tags.at(-1) ?? '');
    if (tag === null) return;
    await serial(async () => {
      try {
        await addLabel(image, tag, label);
      } catch (err) {
        failed('添加标注失败', err);
      }
      await reloadLabels();
    });
    return;
  }
  if (!d.moved) return;
  const label = toLabel(d.now, width, height);
  if (!label) return renderBoxes();
  await replaceBox(d.index, label, tagName(state.boxes[d.index].pos));
}

async function relabel(index) {
  const box = state.boxes[index];
  if (!box) return;
  const tag = await chooseTag(tagName(box.pos));
  if (tag === null || tag === tagName(box.pos)) return;
  await replaceBox(index, { x: box.x, y: box.y, w: box.w, h: box.h }, tag);
}

function onKey(ev) {
  if (ev.target.closest?.('input, select, textarea, .qv-dialog') || document.querySelector('.qv-overlay')) return;
  if (state.index < 0) return;
  if (ev.key === 'Delete' || ev.key === 'Backspace') {
    if (state.selected < 0) return;
    ev.preventDefault();
    removeSelected();
  } else if (ev.key === 'Escape') {
    if (drag) cancelDrag();
    else if (state.selected >= 0) select(-1);
  } else if (ev.key === 'ArrowLeft' || ev.key === 'a' || ev.key === 'A') {
    ev.preventDefault();
    showImage(state.index - 1);
  } else if (ev.key === 'ArrowRight' || ev.key === 'd' || ev.key === 'D') {
    ev.preventDefault();
    showImage(state.index + 1);
  }
}

// ---- classes ----

async function deleteTag(index) {
  const tag = state.tags[index];
  if (!(await confirmDialog('删除标签', `删除标签 "${tag}" 及其全部标注？`))) return;
  await serial(async () => {
    try {
      await android('tool/yolo/del/tag', { name: state.dataset, index });
    } catch (err) {
      failed('删除标签失败', err);
    }
  });
  await refreshAfterTags();
}

async function cleanTags() {
  let removed = [];
  try {
    removed = await serial(() => android('tool/yolo/clean/tags', { name: state.dataset }));
  } catch (err) {
    return failed('清理失败', err);
  }
  if (!Array.isArray(removed) || !removed.length) toast('没有未引用的标签');
  else toast('已清理未引用的标签', removed.join('、'));
  await refreshAfterTags();
}

async function clearTags() {
  if (!(await confirmDialog('全部删除', '删除全部标签和标注？图片会保留。'))) return;
  const ds = datasetPath(state.dataset);
  await serial(async () => {
    try {
      await post('file/remove', { path: `${ds}/labels` });
      await post('file/create', { path: ds, name: 'labels', type: 'floder' });
      await post('file/save', { path: `${ds}/tag.txt`, content: EMPTY_TAGS });
    } catch (err) {
      failed('删除失败', err);
    }
  });
  await refreshAfterTags();
}

async function refreshAfterTags() {
  await refreshDataset();
  await loadBoxes();
  renderBoxes();
  renderImages();
}

// ---- adding pictures ----

async function addImages(files) {
  const pictures = [...files].filter((f) => isPicture(f.name));
  if (!pictures.length) return alertDialog('添加图片', '所选文件夹中没有图片文件');
  try {
    const info = await android('tool/yolo/status');
    const free = Number(info?.storage?.free_bytes ?? 0);
    const total = pictures.reduce((sum, f) => sum + f.size, 0);
    if (total > free * 0.9 && !(await confirmDialog('添加图片', '存储空间可能不足！', '仍要继续上传吗？'))) return;
  } catch (err) {
    return failed('读取存储空间失败', err);
  }
  const dataset = state.dataset;
  let ok = 0;
  let bad = 0;
  status(`上传中... 0/${pictures.length}`);
  await eachLimited(pictures, UPLOAD_LIMIT, async (file) => {
    const body = new FormData();
    body.append('data', file, file.name);
    try {
      await android('file/upload', { path: imagePath(dataset, file.name) }, { method: 'POST', body });
      ok += 1;
    } catch {
      bad += 1;
    }
    status(`上传中... ${ok + bad}/${pictures.length}`);
  });
  status(uploadSummary(ok, bad));
  if (dataset === state.dataset) {
    const current = state.images[state.index];
    await refreshDataset();
    const i = Math.max(0, state.images.indexOf(current));
    if (state.images.length) await showImage(i);
  }
}

// ---- capture ----

async function loadSources() {
  if (!project) return fillSources([]);
  try {
    fillSources(await android('tool/yolo/windows', { project }));
  } catch (err) {
    fillSources([]);
    failed('读取窗口列表失败', err);
  }
}

function fillSources(windows) {
  const sources = captureSources(windows);
  const chosen = chosenSource(localStorage.getItem(HWND_KEY) ?? '0', sources);
  localStorage.setItem(HWND_KEY, chosen);
  const select = $id('capture-source');
  select.replaceChildren(...sources.map((s) => el('option', { value: s.value, text: s.text })));
  select.value = chosen;
}

async function captureOne() {
  await android('tool/yolo/capture', { project, path: capturePath(state.dataset, Date.now()), hwnd: $id('capture-source').value || '0' });
}

async function afterCapture() {
  await refreshDataset();
  if (state.images.length) await showImage(state.images.length - 1);
}

async function guardedRun(fn) {
  if (state.busy) return;
  if (!project) return alertDialog('标注工具', NO_PROJECT);
  state.busy = true;
  document.body.dataset.busy = 'true';
  try {
    await fn();
  } finally {
    state.busy = false;
    delete document.body.dataset.busy;
  }
}

function captureOnce() {
  return guardedRun(async () => {
    try {
      await captureOne();
      status('截图完成');
    } catch (err) {
      failed('截图失败', err);
    }
    await afterCapture();
  });
}

function captureAuto() {
  const count = wholeNumber($id('capture-count').value, 10, 1);
  const seconds = wholeNumber($id('capture-interval').value, 3, 1);
  $id('capture-count').value = String(count);
  $id('capture-interval').value = String(seconds);
  return guardedRun(async () => {
    const started = performance.now();
    let taken = 0;
    for (let i = 0; i < count; i += 1) {
      if (i > 0) await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
      status(`自动截图中... ${taken}/${count}`);
      try {
        await captureOne();
      } catch (err) {
        failed('截图失败', err);
        break;
      }
      taken += 1;
    }
    status(captureSummary(taken, performance.now() - started));
    await afterCapture();
  });
}

// ---- automatic labelling ----

let models = {};

function showModels() {
  const names = ['param', 'bin', 'yaml'].map((r) => models[r]?.name).filter(Boolean);
  $id('model-names').textContent = names.length ? names.join(', ') : '未选择模型';
  $id('model-names').title = $id('model-names').textContent;
}

async function pickModels(files) {
  const chosen = {};
  for (const file of files) {
    const role = modelRole(file.name);
    if (role) chosen[role] = file;
  }
  if (!chosen.param || !chosen.bin || !chosen.yaml) return alertDialog('选择模型', '请同时选择 .param、.bin 和 .yaml（或 .yml）三个模型文件');
  const next = {};
  try {
    for (const role of ['param', 'bin', 'yaml']) {
      const file = chosen[role];
      const body = new FormData();
      body.append('data', file, file.name);
      await android('file/upload', { path: modelPath(file.name) }, { method: 'POST', body });
      next[role] = { name: file.name, path: modelPath(file.name) };
    }
  } catch (err) {
    return failed('上传模型失败', err);
  }
  models = next;
  localStorage.setItem(MODEL_KEY, JSON.stringify(models));
  showModels();
}

function detectionError(result) {
  if (typeof result === 'string' && result.startsWith('ERROR:')) return result.slice('ERROR:'.length).trim() || result;
  if (!Array.isArray(result)) return 'Python 未返回有效结果';
  return null;
}

// Detects first; the picture's labels are replaced only when the detection succeeded.
async function labelImage(dataset, image, size) {
  const result = await android(
    'tool/yolo/detect',
    { project, plugin: 'Yolov11Ncnn', param: models.param.path, bin: models.bin.path, yaml: models.yaml.path, image: imagePath(dataset, image) },
    { timeout: DETECT_TIMEOUT_MS },
  );
  const problem = detectionError(result);
  if (problem) throw new Error(problem);
  await serial(async () => {
    await post('file/remove', { path: `${datasetPath(dataset)}/labels/${stem(image)}.txt` });
    for (const record of result) {
      const label = detectionLabel(record, size.width, size.height);
      if (label) await addLabel(image, detectionTag(record), label);
    }
  });
  return result.length;
}

// The pixel size of a picture of the dataset, read by the browser.
function pictureSize(dataset, image) {
  if (image === state.images[state.index] && picture().naturalWidth) return Promise.resolve(natural());
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => reject(new Error(`图片无法读取：${image}`));
    img.src = quorvixAuthorizeURL(`/api/file/getpicture?path=${encodeURIComponent(imagePath(dataset, image))}`);
  });
}

function autoLabel() {
  return guardedRun(async () => {
    if (!models.param || !models.bin || !models.yaml) return alertDialog('自动标注', '请先选择模型文件');
    const scope = $id('auto-scope').value;
    const dataset = state.dataset;
    let targets;
    if (scope === 'current') targets = state.index >= 0 ? [state.images[state.index]] : [];
    else if (scope === 'unlabelled') targets = state.images.filter((n) => !state.labelled.has(stem(n)));
    else targets = [...state.images];
    if (!targets.length) return status('没有需要标注的图片');
    let done = 0;
    let boxes = 0;
    for (const image of targets) {
      status(`自动标注中... ${done}/${targets.length}`);
      try {
        boxes += await labelImage(dataset, image, await pictureSize(dataset, image));
      } catch (err) {
        failed('自动标注失败', err);
        break;
      }
      done += 1;
    }
    status(`自动标注完成：${done}/${targets.length} 张，${boxes} 个标注`);
    if (dataset === state.dataset) await refreshAfterTags();
  });
}

// ---- import and export ----

async function importDataset(file) {
  const base = zipDatasetName(file.name);
  if (base === null) return alertDialog('导入标注集', '仅支持上传 .zip 格式的标注集文件');
  try {
    await loadDatasets();
    const name = uniqueName(base, state.datasets);
    const body = new FormData();
    body.append('data', file, file.name);
    status(`导入中... ${name}`);
    await android('file/upload', { path: `${LABEL_ROOT}/${name}.zip`, zip: `${LABEL_ROOT}/${name}` }, { method: 'POST', body });
    await android('tool/yolo/import', { name });
    status(`已导入标注集 ${name}`);
    await loadDatasets(name);
  } catch (err) {
    status('');
    failed('导入失败', err);
  }
}

function downloadDataset() {
  window.open(`/api/tool/yolo/export?name=${encodeURIComponent(state.dataset)}`, '_blank');
}

async function exportTraining() {
  try {
    const written = await android('tool/yolo/exportfile', { name: state.dataset, type: 'zip' });
    toast('训练集已导出，并已打开文件所在位置', written?.path ?? '');
  } catch (err) {
    // Written, but its folder could not be shown (the text names the file): no failed export.
    if (String(err?.message ?? '').startsWith('打开训练集所在文件夹失败')) toast('训练集已导出', err.message);
    else failed('导出失败', err);
  }
}

// ---- start ----

function pickFiles(input, fn) {
  input.addEventListener('change', () => {
    const files = [...input.files];
    input.value = '';
    if (files.length) fn(files);
  });
  return () => input.click();
}

async function start() {
  installDesktopAjax();
  startTheme();
  $id('project').textContent = project ? `工程：${project}` : NO_PROJECT;
  $id('ds-create').addEventListener('click', createDataset);
  $id('ds-rename').addEventListener('click', renameDataset);
  $id('ds-remove').addEventListener('click', removeDataset);
  $id('ds-download').addEventListener('click', downloadDataset);
  $id('ds-export').addEventListener('click', exportTraining);
  $id('ds-import').addEventListener('click', pickFiles($id('import-file'), (files) => importDataset(files[0])));
  $id('add-images').addEventListener('click', pickFiles($id('image-folder'), addImages));
  $id('model-pick').addEventListener('click', pickFiles($id('model-files'), pickModels));
  $id('images-prev').addEventListener('click', () => turnPage(-1));
  $id('images-next').addEventListener('click', () => turnPage(1));
  $id('tags-clean').addEventListener('click', cleanTags);
  $id('tags-clear').addEventListener('click', clearTags);
  $id('capture-refresh').addEventListener('click', loadSources);
  $id('capture-source').addEventListener('change', (ev) => localStorage.setItem(HWND_KEY, ev.target.value));
  $id('capture-once').addEventListener('click', captureOnce);
  $id('capture-auto').addEventListener('click', captureAuto);
  $id('auto-label').addEventListener('click', autoLabel);
  $id('canvas').addEventListener('mousedown', onMouseDown);
  $id('boxes').addEventListener('dblclick', (ev) => {
    const node = ev.target.closest('.qv-box');
    if (node) relabel(Number(node.dataset.index));
  });
  window.addEventListener('mousemove', onMouseMove);
  window.addEventListener('mouseup', onMouseUp);
  document.addEventListener('keydown', onKey);
  models = readModelFiles(localStorage.getItem(MODEL_KEY));
  showModels();
  showPicture();
  try {
    await loadDatasets();
    await openDataset(state.datasets[0] ?? '');
  } catch (err) {
    failed('读取标注集失败', err);
  }
  loadSources();
  document.body.dataset.labelReady = 'true';
}

if (hasToken()) start();
