// The check of the pip source rows before they go to the studio.

export const MAX_PIP_SOURCES = 20;
export const PIP_INVALID = 'pip 源地址无效，请填写完整的 HTTP 或 HTTPS 地址';
export const PIP_DUPLICATE = 'pip 源地址重复';
export const PIP_NONE = '请至少保留一个 pip 下载源';

// The cleaned list, or { error, index } for the first row that fails (index: its position).
export function cleanPipSources(rows) {
  if (!rows.length) return { error: PIP_NONE, index: -1 };
  const seen = new Set();
  const list = [];
  for (const [index, row] of rows.entries()) {
    const url = String(row.url ?? '').trim().replace(/\/+$/, '');
    if (/\s/.test(url) || url.includes('#')) return { error: PIP_INVALID, index };
    let parsed;
    try {
      parsed = new URL(url);
    } catch {
      return { error: PIP_INVALID, index };
    }
    if (!['http:', 'https:'].includes(parsed.protocol) || !parsed.hostname) return { error: PIP_INVALID, index };
    if (seen.has(url)) return { error: PIP_DUPLICATE, index };
    seen.add(url);
    const name = String(row.name ?? '').trim() || parsed.hostname.replace(/^\[(.*)\]$/, '$1');
    list.push({ name, url });
  }
  return { list };
}
