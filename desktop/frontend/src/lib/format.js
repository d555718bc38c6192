// Small text helpers shared by the screens.

export function errorText(err) {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return '操作失败，请查看运行诊断。';
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n <= 0) return '0 B';
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

function parseDate(text) {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function localDate(text) {
  const d = parseDate(text);
  return d ? d.toLocaleDateString('zh-CN') : '';
}

export function localDateTime(text) {
  const d = parseDate(text);
  return d ? d.toLocaleString('zh-CN', { hour12: false }) : '';
}

// The first character of a name (a whole code point), "A" without a name.
export function initial(name) {
  const first = [...String(name ?? '').trim()][0];
  return first ?? 'A';
}

// An address shown without its fragment: the access token lives there.
export function withoutFragment(url) {
  const i = String(url ?? '').indexOf('#');
  return i < 0 ? String(url ?? '') : String(url).slice(0, i);
}
