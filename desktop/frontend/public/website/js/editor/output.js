// The output panel: one `/log/` connection, no automatic reconnection; records merged for
// display by the log model; filters by type and by text. Everything is shown as text.
import { quorvixWebSocketURL } from '../../desktop-bridge.js';
import { LogModel, countText, lineMatcher } from '../logmerge.js';
import { el } from '../dom.js';

const CONNECT_LIMIT_MS = 3000;
const UNDEFINED_NAME = /NameError: name '([A-Za-z_][A-Za-z0-9_]*)' is not defined/g;

// The import hint for each undefined name a text reports, from entries {name, import}.
export function importHints(text, entries) {
  const hints = [];
  for (const [, name] of String(text).matchAll(UNDEFINED_NAME)) {
    const entry = entries.find((e) => e && e.name === name && typeof e.import === 'string' && e.import);
    if (entry && !hints.some((h) => h.name === name)) hints.push({ name, line: entry.import });
  }
  return hints;
}

export class OutputPanel {
  // project: the open project; lines the run log holds for another project are not shown.
  constructor(root, project) {
    this.root = root;
    this.project = project;
    this.model = new LogModel();
    this.log = root.querySelector('#log');
    this.dropped = root.querySelector('#log-dropped');
    this.overlay = root.querySelector('#log-overlay');
    this.overlayText = root.querySelector('#log-overlay-text');
    this.socket = null;
    this.pending = false;
    this.hintEntries = [];
    root.querySelector('#log-type').addEventListener('change', () => this.render());
    root.querySelector('#log-filter').addEventListener('input', () => this.render());
    root.querySelector('#log-regex').addEventListener('change', () => this.render());
    root.querySelector('#log-clear').addEventListener('click', () => this.clear());
    const pause = root.querySelector('#log-pause');
    pause.addEventListener('click', () => {
      if (this.model.paused) {
        this.model.resume();
        delete this.log.dataset.held;
        pause.textContent = '暂停';
        this.render();
      } else {
        this.model.pause();
        pause.textContent = '继续';
      }
    });
    root.querySelector('#log-reconnect').addEventListener('click', () => this.connect());
  }

  connect() {
    if (this.socket) {
      this.socket.onclose = null;
      this.socket.onerror = null;
      this.socket.close();
    }
    this.overlayText.textContent = '连接中...';
    this.overlay.hidden = false;
    const socket = new WebSocket(quorvixWebSocketURL('/log/'));
    this.socket = socket;
    let opened = false;
    const timer = setTimeout(() => {
      if (!opened && this.socket === socket) {
        this.overlayText.textContent = '连接失败，请确认开发服务仍在运行';
        socket.onclose = null;
        socket.close();
      }
    }, CONNECT_LIMIT_MS);
    socket.onopen = () => {
      opened = true;
      clearTimeout(timer);
      this.overlay.hidden = true;
      this.system('[系统] 连接成功', 'i', { pinned: true });
    };
    socket.onmessage = (ev) => {
      let record;
      try {
        record = JSON.parse(ev.data);
      } catch {
        return;
      }
      // The run log is the service's one ring: after another project's run it still holds
      // that run's lines.
      if (record.module && record.module !== this.project) return;
      const text = String(record.msg ?? '');
      this.add(record.type === 'e' ? 'e' : 'i', text, String(record.time ?? ''));
      for (const hint of importHints(text, this.hintEntries)) this.system(`[提示] ${hint.name} 未定义，可以导入: ${hint.line}`);
    };
    const lost = () => {
      if (this.socket !== socket) return;
      clearTimeout(timer);
      this.overlay.hidden = false;
      this.overlayText.textContent = opened ? '连接已断开' : '连接失败，请确认开发服务仍在运行';
    };
    socket.onclose = lost;
    socket.onerror = lost;
  }

  // A line of our own (tips, language-service problems).
  system(text, type = 'i', { pinned = false } = {}) {
    this.add(type, `${text}\n`, clock(), pinned);
  }

  setImportHints(entries) {
    this.hintEntries = entries;
  }

  error(text) {
    this.system(text, 'e');
  }

  add(type, text, shownTime, pinned = false) {
    const changed = this.model.add({ type, text, time: Date.now(), shown: shownTime, pinned });
    if (changed) this.schedule();
    else this.log.dataset.held = String(this.model.held.length);
  }

  clear() {
    this.model.clear();
    this.render();
  }

  schedule() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.render();
    });
  }

  render() {
    const type = this.root.querySelector('#log-type').value;
    const query = this.root.querySelector('#log-filter').value;
    const regex = this.root.querySelector('#log-regex').checked;
    const match = lineMatcher(query, regex);
    const blocks = this.model.blocks;
    let visible = 0;
    const stick = this.log.scrollTop + this.log.clientHeight >= this.log.scrollHeight - 4;
    const rows = [];
    for (const b of blocks) {
      if ((type && b.type !== type) || !match(b.text)) continue;
      visible++;
      rows.push(
        el('div', { class: `qv-log-line type-${b.type}` }, el('span', { class: 'qv-time', text: b.shown ?? '' }), highlighted(b.text, query, regex)),
      );
    }
    const dropped = this.model.dropped;
    this.dropped.hidden = dropped === 0;
    this.dropped.textContent = dropped ? `已省略较早的 ${dropped} 行输出` : '';
    this.log.replaceChildren(...rows);
    this.root.querySelector('#log-count').textContent = countText(visible, blocks.length);
    if (stick) this.log.scrollTop = this.log.scrollHeight;
  }

  text() {
    return this.model.blocks.map((b) => b.text).join('\n');
  }
}

function clock() {
  const d = new Date();
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

// The message with the matches marked, built from text nodes only.
function highlighted(text, query, regex) {
  const span = el('span', { class: 'qv-msg' });
  if (!query) {
    span.textContent = text;
    return span;
  }
  let re;
  try {
    re = new RegExp(regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'gi');
  } catch {
    re = new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'gi');
  }
  let at = 0;
  for (const m of text.matchAll(re)) {
    if (!m[0]) break;
    span.append(text.slice(at, m.index), el('mark', { text: m[0] }));
    at = m.index + m[0].length;
  }
  span.append(text.slice(at));
  return span;
}
