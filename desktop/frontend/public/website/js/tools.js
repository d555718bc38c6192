// The tools page asks the status route without a token, as it always has; the service
// refuses that, and a status reply carries no tool list either.
import { el } from './dom.js';

const state = document.getElementById('tools-state');
try {
  const response = await fetch('/api/status', { cache: 'no-store' });
  if (!response.ok) throw new Error(String(response.status));
  const body = await response.json();
  const tools = Array.isArray(body.tools) ? body.tools : [];
  if (!tools.length) state.textContent = '工具列表为空';
  else {
    state.textContent = '';
    document.getElementById('tools').replaceChildren(...tools.map((t) => el('div', { class: 'qv-card', text: String(t.name ?? '') })));
  }
} catch {
  state.textContent = '无法连接到设备, 请检查网络';
}
