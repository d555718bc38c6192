// The project's file tree (zTree) with its three menus, in-place rename, uploads and the
// drop of files and folders. Names reach the page as text only (zTree's nameIsHTML off).
import { UPLOAD_LIMIT_TEXT, android, uploadForm, uploadTooLarge } from '../api.js';
import { alertDialog, confirmDialog, promptDialog, toast } from '../dom.js';
import { newFileName, referenceLine } from '../reference.js';
import { copyText } from '../shared/clipboard.js';
import { UI_DESIGNER_URL, DOCS_URL } from '../shared/links.js';

const MODEL_ROOT = 'sdcard/korvalune/model/';

const SETI_COLOURS = {
  blue: '#519aba', grey: '#4d5a5e', 'grey-light': '#6d8086', green: '#8dc149', orange: '#e37933',
  pink: '#f55385', purple: '#a074c4', red: '#cc3e44', white: '#d4d7d6', yellow: '#cbcb41', ignore: '#41535b',
};
let seti = null;

async function loadSeti() {
  try {
    const [definitions, icons] = await Promise.all([
      fetch('/website/vendor/seti/definitions.json').then((r) => r.json()),
      fetch('/website/vendor/seti/icons.json').then((r) => r.json()),
    ]);
    seti = { definitions, icons, cache: new Map() };
  } catch {
    seti = null;
  }
}

function setiIcon(name) {
  if (!seti) return undefined;
  const { definitions, icons, cache } = seti;
  let found = definitions.files[name];
  if (!found) {
    let ext = name.slice(name.indexOf('.'));
    while (!found && ext && name.includes('.')) {
      found = definitions.extensions[ext];
      ext = ext.slice(1);
      const next = ext.indexOf('.');
      ext = next >= 0 ? ext.slice(next) : '';
    }
  }
  const [icon, colour] = found ?? definitions.default;
  const key = `${icon}:${colour}`;
  if (!cache.has(key)) {
    const svg = String(icons[icon] ?? icons.default ?? '').replace('<svg ', `<svg xmlns="http://www.w3.org/2000/svg" fill="${SETI_COLOURS[colour] ?? '#6d8086'}" `);
    cache.set(key, `data:image/svg+xml,${encodeURIComponent(svg)}`);
  }
  return cache.get(key);
}

export class FileTree {
  constructor({ project, onOpen, onChanged, onRenamed, onCreating, onCreated, status }) {
    this.project = project;
    this.root = MODEL_ROOT + project;
    this.onOpen = onOpen;
    this.onChanged = onChanged;
    this.onRenamed = onRenamed;
    this.onCreating = onCreating;
    this.onCreated = onCreated;
    this.status = status;
    this.ztree = null;
    this.paths = new Set();
  }

  relative(virtualPath) {
    return virtualPath.startsWith(`${this.root}/`) ? virtualPath.slice(this.root.length + 1) : '';
  }

  virtual(relativePath) {
    return relativePath ? `${this.root}/${relativePath}` : this.root;
  }

  async load() {
    // The icons and the tree are asked for together; the icons are needed only to shape it.
    const [, tree] = await Promise.all([seti ? null : loadSeti(), android('model/get', { name: this.project })]);
    this.paths = new Set();
    const shape = (node) => {
      const out = { name: node.name, path: node.path, isFile: node.isFile, isParent: !node.isFile };
      if (node.isFile) {
        this.paths.add(node.path);
        out.icon = setiIcon(node.name);
      } else out.childs = (node.childs ?? []).map(shape);
      return out;
    };
    const nodes = (tree.childs ?? []).map(shape);
    const open = new Set();
    if (this.ztree) for (const n of this.ztree.getNodesByParam('open', true)) open.add(n.path);
    for (const n of walk(nodes)) if (open.has(n.path)) n.open = true;
    const $ = window.jQuery;
    this.ztree = $.fn.zTree.init($('#tree'), this.setting(), nodes);
    return tree;
  }

  has(virtualPath) {
    return this.paths.has(virtualPath);
  }

  setting() {
    return {
      data: { key: { children: 'childs', name: 'name', title: 'name' } },
      view: { nameIsHTML: false, showTitle: true, selectedMulti: false },
      edit: { enable: true, showRemoveBtn: false, showRenameBtn: false, drag: { isCopy: false, isMove: false } },
      callback: {
        onClick: (_e, _id, node) => {
          if (node.isFile) this.onOpen(node.path);
        },
        beforeRename: (_id, node, name, cancelled) => cancelled || name === node.name || name.trim() !== '',
        onRename: (_e, _id, node, cancelled) => {
          if (!cancelled) this.renameTo(node);
        },
      },
    };
  }

  nodeOf(target) {
    const a = target?.closest?.('#tree a[id$="_a"]');
    if (!a || !this.ztree) return null;
    return this.ztree.getNodeByTId(a.id.slice(0, -2));
  }

  async refresh() {
    try {
      await this.load();
    } catch (e) {
      await alertDialog('加载失败', e.message);
    }
    this.onChanged?.();
  }

  async guarded(title, fn) {
    try {
      await fn();
    } catch (e) {
      await alertDialog(title, e.message);
    }
    await this.refresh();
  }

  async create(folder, type) {
    const name = await promptDialog(type === 'file' ? '新建文件' : '新建文件夹', '', '名称');
    if (!name) return;
    const finalName = type === 'file' ? newFileName(name) : name;
    if (type !== 'file') {
      await this.guarded('创建失败', () => android('file/create', {}, { method: 'POST', form: { path: folder, name: finalName, type } }));
      return;
    }
    const path = `${folder}/${finalName}`;
    this.onCreating?.(path);
    let made = false;
    try {
      await android('file/create', {}, { method: 'POST', form: { path: folder, name: finalName, type } });
      made = true;
    } catch (e) {
      await alertDialog('创建失败', e.message);
    }
    // The tree learns the file first: the tab opens only for a path it knows.
    await this.refresh();
    await this.onCreated?.(path, made);
  }

  async remove(node) {
    const ok = await confirmDialog('操作需要您谨慎', `确定删除「${node.name}」吗？`);
    if (!ok) return;
    await this.guarded('删除失败', () => android('file/remove', {}, { method: 'POST', form: { path: node.path } }));
  }

  async renameTo(node) {
    const before = node.path;
    const folder = before.slice(0, before.lastIndexOf('/'));
    let done = false;
    await this.guarded('重命名失败', async () => {
      await android('file/rename', {}, { method: 'POST', form: { path: before, name: node.name } });
      done = true;
    });
    if (done) this.onRenamed?.(before, `${folder}/${node.name}`);
  }

  uploadInto(folder) {
    pickFile('upload-file', (file) =>
      this.guarded('上传失败', async () => {
        if (uploadTooLarge([file])) throw new Error(UPLOAD_LIMIT_TEXT);
        await android('file/upload', { path: `${folder}/${file.name}` }, { method: 'POST', body: uploadForm(file) });
      }),
    );
  }

  importUI() {
    pickFile('upload-ui', async (file) => {
      try {
        if (uploadTooLarge([file])) throw new Error(UPLOAD_LIMIT_TEXT);
        await android('file/upload', { path: `sdcard/upload/${file.name}`, zip: `${this.root}/res/ui` }, { method: 'POST', body: uploadForm(file) });
      } catch (e) {
        await alertDialog('上传失败', `上传失败: ${e.message}`);
      }
      await this.refresh();
    });
  }

  download(node) {
    window.open(`/api/file/download?path=${encodeURIComponent(node.path)}`, '_blank');
  }

  async reference(node) {
    const line = referenceLine(this.relative(node.path));
    if (!line) return;
    try {
      await copyText(line);
      toast('已复制', line);
    } catch (e) {
      await alertDialog('复制失败', e.message);
    }
  }

  menus() {
    const $ = window.jQuery;
    $.contextMenu({
      selector: '#tree-pane',
      build: (_trigger, ev) => {
        const node = this.nodeOf(ev.target);
        if (!node) {
          return {
            items: {
              refresh: { name: '刷新', callback: () => this.refresh() },
              file: { name: '创建文件', callback: () => this.create(this.root, 'file') },
              folder: { name: '创建文件夹', callback: () => this.create(this.root, 'floder') },
              upload: { name: '上传文件', callback: () => this.uploadInto(this.root) },
            },
          };
        }
        if (node.isFile) {
          const items = {
            remove: { name: '删除文件', callback: () => this.remove(node) },
            rename: { name: '重命名', callback: () => this.ztree.editName(node) },
          };
          if (referenceLine(this.relative(node.path))) items.reference = { name: '引用', callback: () => this.reference(node) };
          items.download = { name: '下载', callback: () => this.download(node) };
          return { items };
        }
        const items = {
          file: { name: '新建文件', callback: () => this.create(node.path, 'file') },
          folder: { name: '新建文件夹', callback: () => this.create(node.path, 'floder') },
          upload: { name: '上传文件', callback: () => this.uploadInto(node.path) },
          remove: { name: '删除目录', callback: () => this.remove(node) },
          rename: { name: '重命名', callback: () => this.ztree.editName(node) },
          download: { name: '下载', callback: () => this.download(node) },
        };
        if (node.name === 'ui') {
          items.sep = '---------';
          items.uiImport = { name: 'UI导入(.qvui)', callback: () => this.importUI() };
          // "UI导出" is not offered: its route is not served here.
          items.uiDesigner = { name: 'UI 设计器', callback: () => window.open(UI_DESIGNER_URL, '_blank', 'noopener') };
          items.uiDocs = { name: 'UI 文档', callback: () => window.open(DOCS_URL, '_blank', 'noopener') };
        }
        return { items };
      },
    });
  }

  // Files and folders dropped from the desktop, all in one upload2 request.
  dropTarget(pane) {
    pane.addEventListener('dragover', (ev) => {
      if (!Array.from(ev.dataTransfer?.types ?? []).includes('Files')) return;
      ev.preventDefault();
      pane.classList.add('qv-drop');
    });
    pane.addEventListener('dragleave', () => pane.classList.remove('qv-drop'));
    pane.addEventListener('drop', async (ev) => {
      ev.preventDefault();
      pane.classList.remove('qv-drop');
      const node = this.nodeOf(ev.target);
      let target = this.root;
      if (node) target = node.isFile ? node.path.slice(0, node.path.lastIndexOf('/')) : node.path;
      const files = await droppedFiles(ev.dataTransfer);
      if (!files.length) return;
      if (uploadTooLarge(files.map((f) => f.file))) {
        this.status(`上传失败: ${UPLOAD_LIMIT_TEXT}`);
        return;
      }
      const form = new FormData();
      form.append('targetPath', target);
      for (const { file, path } of files) {
        form.append('files', file, file.name);
        form.append('paths', path);
      }
      this.status('上传中... 0%');
      try {
        await android('file/upload2', {}, { method: 'POST', body: form, progress: (p) => this.status(`上传中... ${p}%`) });
        this.status('上传完成');
      } catch (e) {
        this.status(`上传失败: ${e.message}`);
      }
      await this.refresh();
    });
  }
}

// Opens the picker of the file input named by id and hands the one file chosen to picked.
// The input is emptied at once, so the same file can be picked again.
function pickFile(id, picked) {
  const input = document.getElementById(id);
  input.onchange = async () => {
    const file = input.files?.[0];
    input.value = '';
    if (file) await picked(file);
  };
  input.click();
}

function* walk(nodes) {
  for (const n of nodes) {
    yield n;
    if (n.childs) yield* walk(n.childs);
  }
}

// Every file of a drop with its path relative to the drop, folders walked.
async function droppedFiles(dt) {
  const entries = Array.from(dt.items ?? [])
    .map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null))
    .filter(Boolean);
  if (!entries.length) return Array.from(dt.files ?? []).map((file) => ({ file, path: file.name }));
  const out = [];
  const visit = async (entry, prefix) => {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      out.push({ file, path: prefix + entry.name });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (!batch.length) break;
        for (const e of batch) await visit(e, `${prefix}${entry.name}/`);
      }
    }
  };
  for (const e of entries) await visit(e, '');
  return out;
}
