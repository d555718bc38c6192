// The editor's eight actions and the capture of a key combination in an input.

export const SHORTCUT_ACTIONS = [
  ['save', '保存文件'],
  ['run', '运行工程'],
  ['stop', '停止运行'],
  ['format', '格式化代码'],
  ['continue', '继续调试'],
  ['stepOver', '单步跳过'],
  ['stepIn', '单步进入'],
  ['stepOut', '单步跳出'],
];

export const DEFAULT_SHORTCUTS = Object.freeze({
  save: 'Ctrl+S',
  run: 'Ctrl+1',
  stop: 'Ctrl+2',
  format: 'Ctrl+3',
  continue: 'F5',
  stepOver: 'F10',
  stepIn: 'F11',
  stepOut: 'Shift+F11',
});

export const SHORTCUT_REFUSED = '请使用 Ctrl / Alt 加字母或数字，或者 F1–F12';

// The defaults overlaid by what is stored, for exactly the eight actions.
export function shortcutTable(stored) {
  const table = { ...DEFAULT_SHORTCUTS };
  if (stored && typeof stored === 'object') {
    for (const [action] of SHORTCUT_ACTIONS) {
      if (typeof stored[action] === 'string') table[action] = stored[action];
    }
  }
  return table;
}

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'OS', 'AltGraph']);

// The key of a press by its physical position, so Shift does not change a letter or digit.
function keyOf(ev) {
  let m = /^Key([A-Z])$/.exec(ev.code ?? '') || /^Digit([0-9])$/.exec(ev.code ?? '');
  if (m) return m[1];
  const code = ev.keyCode;
  if ((code >= 65 && code <= 90) || (code >= 48 && code <= 57)) return String.fromCharCode(code);
  return String(ev.key ?? '').toUpperCase();
}

// What a key press in a shortcut input means:
//   { pass: true }             let the browser have it (Tab)
//   { leave: true }            Escape: leave the input
//   { ignore: true }           a modifier alone: nothing changes
//   { error: text }            refused; the old value stays
//   { value: 'Ctrl+Shift+K' }  the new combination
export function captureShortcut(ev) {
  if (ev.key === 'Tab') return { pass: true };
  if (ev.key === 'Escape') return { leave: true };
  if (MODIFIER_KEYS.has(ev.key)) return { ignore: true };
  const key = keyOf(ev);
  const ctrl = Boolean(ev.ctrlKey || ev.metaKey);
  const alt = Boolean(ev.altKey);
  const shift = Boolean(ev.shiftKey);
  const letterOrDigit = /^[A-Z0-9]$/.test(key);
  const functionKey = /^F(?:[1-9]|1[0-2])$/.test(key);
  if (!(functionKey || (letterOrDigit && (ctrl || alt)))) return { error: SHORTCUT_REFUSED };
  const parts = [];
  if (ctrl) parts.push('Ctrl');
  if (alt) parts.push('Alt');
  if (shift) parts.push('Shift');
  parts.push(key);
  return { value: parts.join('+') };
}
