// Stands in for the studio when a preview build of the page is opened in a plain browser.
// Everything here is sample data and simulation; the page shows a banner saying so. The
// shipped build never contains this module.
import { DEFAULT_SHORTCUTS, shortcutTable } from '../lib/shortcuts.js';
import { cleanPipSources } from '../lib/pip.js';

const CAPTURE_KEY = 'quorvix-capture-exclusion';
const PIP_KEY = 'quorvix-pip-sources';
const SHORTCUTS_KEY = 'quorvix-shortcuts';

const DEFAULT_PIP = [
  { name: 'pypi.org', url: 'https://pypi.org/simple' },
  { name: 'pypi.tuna.tsinghua.edu.cn', url: 'https://pypi.tuna.tsinghua.edu.cn/simple' },
  { name: 'mirrors.aliyun.com', url: 'https://mirrors.aliyun.com/pypi/simple' },
];

const GO_TO_DESKTOP = '预览模式不支持此操作，请在 QuorvixStudio 桌面程序中使用';

const SAMPLE_APP = {
  id: 1001,
  name: '示例小程序',
  uid: 1,
  desc: '<p>这是预览模式中的<strong>示例应用</strong>，部署与运行均为模拟。</p>',
  filePath: 'https://example.com/sample-1.0.0-py3-none-any.whl',
  fileMd5: '00000000000000000000000000000000',
  logo: '',
  type: 0,
  format_ver: 1,
  auth: '示例作者',
  pythonVersion: '3.12',
};

function read(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

function write(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // a preview without storage just forgets
  }
}

export function createSubstitute() {
  const listeners = new Map();
  const installed = new Set();
  const running = new Set();
  let cache = [];
  let cancelled = null;

  function emit(name, ...args) {
    for (const fn of [...(listeners.get(name) ?? [])]) fn(...args);
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  function settings() {
    return {
      captureExclusion: read(CAPTURE_KEY, true) !== false,
      pipSources: read(PIP_KEY, DEFAULT_PIP),
      shortcuts: shortcutTable(read(SHORTCUTS_KEY, DEFAULT_SHORTCUTS)),
    };
  }

  function status(id) {
    const on = running.has(id);
    return { id, installed: installed.has(id), running: on, pid: on ? 4242 : 0, mode: installed.has(id) ? 'preview' : '', errorLog: '' };
  }

  async function simulateDeploy(id) {
    cancelled = null;
    const total = 2 * 1048576;
    for (let got = 0; got <= total; got += total / 4) {
      if (cancelled === id) throw new Error('部署已取消');
      emit('download:progress', { id, downloaded: got, total, percent: Math.floor((got * 100) / total) });
      await sleep(250);
    }
    const stages = [
      [20, '准备运行环境'],
      [50, '安装依赖（模拟）'],
      [90, '校验应用模块'],
    ];
    for (const [percent, message] of stages) {
      if (cancelled === id) throw new Error('部署已取消');
      emit('deploy:progress', { id, stage: 'install', percent, message, detail: `[预览] ${message}` });
      await sleep(400);
    }
    installed.add(id);
  }

  const methods = {
    GetInitConfig: () => ({
      defaultId: String(SAMPLE_APP.id),
      baseDir: '',
      runtimeDir: '',
      serviceRuntime: '',
      runtimeReady: true,
      serviceReady: true,
      version: '2.0.33',
    }),
    GetDiagnostics: () => ({ preview: true, note: '预览模式没有运行环境可检查' }),
    SearchApp: (id) => {
      const text = String(id ?? '').trim();
      if (!text) throw new Error('请输入应用 ID');
      const record = { ...SAMPLE_APP, id: Number(text) || SAMPLE_APP.id };
      cache = [{ ...record, cachedAt: new Date().toISOString() }, ...cache.filter((c) => c.id !== record.id)].slice(0, 12);
      return record;
    },
    GetSearchCache: () => cache.map((c) => ({ ...c })),
    ClearSearchCache: () => {
      cache = [];
      return null;
    },
    GetAppStatus: (id) => status(String(id)),
    StartApp: async (record) => {
      const id = String(record.id);
      if (!installed.has(id)) await simulateDeploy(id);
      running.add(id);
      const st = status(id);
      emit('app:status', st);
      return st;
    },
    CancelAppDeployment: (id) => {
      cancelled = String(id);
      return null;
    },
    StopApp: (id) => {
      running.delete(String(id));
      return status(String(id));
    },
    ClearApp: (id) => {
      installed.delete(String(id));
      return null;
    },
    OpenAppFolder: () => {
      throw new Error(GO_TO_DESKTOP);
    },
    CheckUpdate: () => ({ version: '2.0.33', versionCode: 2033, description: '', forced: false, available: false }),
    InstallUpdate: () => {
      throw new Error('请在桌面程序中升级');
    },
    QuitApp: () => null,
    GetSettings: () => settings(),
    SetCaptureExclusion: (on) => {
      write(CAPTURE_KEY, Boolean(on));
      return settings();
    },
    SetPipSources: (list) => {
      const r = cleanPipSources(list || []);
      if (r.error) throw new Error(r.error);
      write(PIP_KEY, r.list);
      return settings();
    },
    SetEditorShortcuts: (table) => {
      write(SHORTCUTS_KEY, shortcutTable(table));
      return settings();
    },
    GetDeveloperInfo: () => ({ localUrl: '', lanUrl: '', error: '预览模式没有开发服务，请在 QuorvixStudio 桌面程序中打开开发者页面' }),
    GetLocalProjects: () => [],
    GetLocalProjectStatus: () => ({ running: false, project: '', log: [] }),
    GetPythonEnvironments: () => [],
    GetAIStatus: () => ({ connected: false, status: '预览模式无法连接 AI 服务', project: '' }),
  };

  return {
    async call(method, ...args) {
      const fn = methods[method];
      if (!fn) throw new Error(GO_TO_DESKTOP);
      return fn(...args);
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name)?.delete(fn);
    },
    openURL(url) {
      window.open(String(url), '_blank', 'noopener,noreferrer');
    },
  };
}
