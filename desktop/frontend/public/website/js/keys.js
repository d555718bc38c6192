// The text of a key press as the shortcut table writes it: Ctrl (also for the Command key),
// Alt and Shift, then the key, letters and digits by their position on the board.

const MODIFIERS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'OS', 'AltGraph']);

export function keyText(ev) {
  if (MODIFIERS.has(ev.key)) return '';
  let key;
  const m = /^Key([A-Z])$/.exec(ev.code ?? '') || /^Digit([0-9])$/.exec(ev.code ?? '');
  if (m) key = m[1];
  else if (ev.code === 'Equal' || ev.key === '=' || ev.key === '+') key = '=';
  else if (ev.code === 'Minus' || ev.key === '-' || ev.key === '_') key = '-';
  else key = String(ev.key ?? '').length === 1 ? String(ev.key).toUpperCase() : String(ev.key ?? '');
  const parts = [];
  if (ev.ctrlKey || ev.metaKey) parts.push('Ctrl');
  if (ev.altKey) parts.push('Alt');
  if (ev.shiftKey) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}

// The board's second column: the same keys with "Ctrl" written as "Command".
export function commandText(text) {
  return String(text).split('+').map((p) => (p === 'Ctrl' ? 'Command' : p)).join('+');
}
