// "导出为 EXE": the dialog, one export request, and the job's progress polled every 500 ms.
import { android } from '../api.js';
import { dialog, el } from '../dom.js';

const POLL_MS = 500;

export function exportJobId(now = Date.now(), random = Math.random) {
  let tail = '';
  for (let i = 0; i < 8; i++) tail += Math.floor(random() * 36).toString(36);
  return `export-${now.toString(36)}-${tail}`;
}

// What is wrong with the dialog's values, or ''.
export function exportProblem(values) {
  if (values.mode === 'online') {
    if (!/^[0-9]+$/.test(values.appId.trim())) return '请输入正确的线上应用 ID';
    return values.outputName.trim() ? '' : '请输入输出文件名';
  }
  return values.title.trim() ? '' : '请输入应用名称';
}

export async function exportExeDialog(project) {
  let defaults = {};
  try {
    defaults = (await android('model/exportdefaults', { name: project })) ?? {};
  } catch {
    defaults = {};
  }
  const field = (id, label, value = '') => {
    const input = el('input', { class: 'form-control form-control-sm', id, value, 'aria-label': label });
    return { input, row: el('div', { class: 'form-group mb-2' }, el('label', { for: id, class: 'mb-0 small', text: label }), input) };
  };
  const offline = el('input', { type: 'radio', name: 'exe-mode', id: 'exe-offline', class: 'form-check-input', checked: true });
  const online = el('input', { type: 'radio', name: 'exe-mode', id: 'exe-online', class: 'form-check-input' });
  const title = field('exe-title', '应用名称', String(defaults.name ?? ''));
  const version = field('exe-version', '版本', String(defaults.version || '1.0.0'));
  const author = field('exe-author', '作者');
  const description = field('exe-description', '描述');
  const appId = field('exe-app-id', '线上应用 ID');
  const outputName = field('exe-output', '输出文件名');
  const offlineRows = el('div', {}, title.row, version.row, author.row, description.row,
    el('p', { class: 'small text-muted', text: defaults.icon ? '已读取 res/img/logo.ico' : '工程没有 res/img/logo.ico，将使用默认图标' }));
  const onlineRows = el('div', { hidden: true }, appId.row, outputName.row);
  const problem = el('p', { class: 'qv-dialog-text text-danger', role: 'alert' });
  const stage = el('p', { class: 'qv-dialog-text', 'data-stage': '' });
  const bar = el('div', { style: 'width:0%' });
  const lines = el('div', { class: 'qv-log', style: 'max-height:10rem' });
  const progress = el('div', { hidden: true }, stage, el('div', { class: 'qv-progress' }, bar), lines);
  const toggle = () => {
    offlineRows.hidden = !offline.checked;
    onlineRows.hidden = offline.checked;
  };
  offline.addEventListener('change', toggle);
  online.addEventListener('change', toggle);

  let exportedPath = '';
  let running = false;
  const start = async (button) => {
    if (exportedPath) {
      try {
        await android('model/openexportfolder', { name: project });
      } catch (e) {
        problem.textContent = e.message;
      }
      return false;
    }
    if (running) return false;
    const values = {
      mode: online.checked ? 'online' : 'offline',
      title: title.input.value, version: version.input.value, author: author.input.value,
      description: description.input.value, appId: appId.input.value, outputName: outputName.input.value,
    };
    const wrong = exportProblem(values);
    problem.textContent = wrong;
    if (wrong) return false;
    running = true;
    const jobId = exportJobId();
    const form = new FormData();
    form.append('jobId', jobId);
    form.append('project', project);
    for (const [k, v] of Object.entries(values)) form.append(k, v);
    progress.hidden = false;
    const seen = new Set();
    let finished = false;
    const poll = async () => {
      while (!finished) {
        await new Promise((r) => setTimeout(r, POLL_MS));
        if (finished) break;
        try {
          const s = await android('model/exportstatus', { id: jobId });
          stage.textContent = `${s.stage ?? ''} ${Math.min(100, Math.max(0, s.percent ?? 0))}%`;
          bar.style.width = `${Math.min(100, Math.max(0, s.percent ?? 0))}%`;
          for (const line of [s.detail, s.error]) {
            if (line && !seen.has(line)) {
              seen.add(line);
              lines.append(el('div', { text: line }));
            }
          }
        } catch {
          // no record yet
        }
      }
    };
    poll();
    try {
      const result = await android('model/exportexe', {}, { method: 'POST', body: form });
      finished = true;
      exportedPath = String(result?.path ?? '');
      stage.textContent = '导出完成';
      bar.style.width = '100%';
      lines.append(el('div', { text: `已生成：${exportedPath}` }));
      button.textContent = '打开导出文件夹';
    } catch (e) {
      finished = true;
      stage.textContent = '导出失败';
      lines.append(el('div', { text: e.message }));
    }
    running = false;
    return false;
  };

  await dialog({
    title: '导出为 EXE',
    body: [
      el('div', { class: 'form-check' }, offline, el('label', { class: 'form-check-label', for: 'exe-offline', text: '离线模式' })),
      el('div', { class: 'form-check mb-2' }, online, el('label', { class: 'form-check-label', for: 'exe-online', text: '在线模式' })),
      offlineRows, onlineRows, problem, progress,
    ],
    buttons: [
      { text: '关闭', value: null },
      { text: '开始导出', primary: true, check: () => start(document.querySelector('.qv-dialog-footer .btn-primary')) },
    ],
  });
}
