// The labelling page's rules without the page: paths, box geometry, names and summaries.

export const LABEL_ROOT = '/sdcard/korvalune/label';
export const MODEL_ROOT = 'sdcard/korvalune/temp/yolo_model';
export const HWND_KEY = 'yolo_capture_hwnd';
export const MODEL_KEY = 'yolo_model_files';
export const EMPTY_TAGS = 'nc: 0\r\nnames: []';
// Boxes smaller than this (picture pixels) are a stray click, not a label.
export const MIN_BOX_PX = 2;

export const datasetPath = (name) => `${LABEL_ROOT}/${name}`;
export const imagePath = (dataset, image) => `${datasetPath(dataset)}/images/${image}`;
export const capturePath = (dataset, ms) => imagePath(dataset, `${ms}.jpeg`);
export const modelPath = (name) => `${MODEL_ROOT}/${name}`;

export function isPicture(name) {
  return /\.(jpe?g|png|bmp|webp)$/i.test(name);
}

// Which of the three model files a name is, or null.
export function modelRole(name) {
  if (/\.param$/i.test(name)) return 'param';
  if (/\.bin$/i.test(name)) return 'bin';
  if (/\.ya?ml$/i.test(name)) return 'yaml';
  return null;
}

// The picture's stem as the service names its label file: up to the last ".".
export function stem(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(0, dot);
}

// A drag in picture pixels (any two corners) as a label: centre and size relative to the
// picture, kept inside it; null when too small to keep.
export function toLabel(rect, width, height) {
  const clampX = (v) => Math.min(Math.max(v, 0), width);
  const clampY = (v) => Math.min(Math.max(v, 0), height);
  const left = clampX(Math.min(rect.x0, rect.x1));
  const right = clampX(Math.max(rect.x0, rect.x1));
  const top = clampY(Math.min(rect.y0, rect.y1));
  const bottom = clampY(Math.max(rect.y0, rect.y1));
  if (!(width > 0 && height > 0) || right - left < MIN_BOX_PX || bottom - top < MIN_BOX_PX) return null;
  return {
    x: (left + right) / 2 / width,
    y: (top + bottom) / 2 / height,
    w: (right - left) / width,
    h: (bottom - top) / height,
  };
}

// A label as picture-pixel corners.
export function toRect(label, width, height) {
  return {
    x0: (label.x - label.w / 2) * width,
    y0: (label.y - label.h / 2) * height,
    x1: (label.x + label.w / 2) * width,
    y1: (label.y + label.h / 2) * height,
  };
}

// A box dragged by its body ("move") or one of its corners, in picture pixels.
export function dragRect(rect, grip, dx, dy, width, height) {
  const r = { ...rect };
  if (grip === 'move') {
    const w = r.x1 - r.x0;
    const h = r.y1 - r.y0;
    r.x0 = Math.min(Math.max(r.x0 + dx, 0), width - w);
    r.y0 = Math.min(Math.max(r.y0 + dy, 0), height - h);
    r.x1 = r.x0 + w;
    r.y1 = r.y0 + h;
    return r;
  }
  if (grip.includes('w')) r.x0 += dx;
  if (grip.includes('e')) r.x1 += dx;
  if (grip.includes('n')) r.y0 += dy;
  if (grip.includes('s')) r.y1 += dy;
  return r;
}

// The class name a detection is labelled with; a bare class number becomes "class_<n>".
export function detectionTag(record) {
  const tag = record?.tag;
  if (typeof tag === 'string' && tag.trim() !== '' && !/^\d+$/.test(tag.trim())) return tag;
  if (typeof tag === 'string' && /^\d+$/.test(tag.trim())) return `class_${tag.trim()}`;
  if (typeof tag === 'number') return `class_${tag}`;
  return `class_${record?.class_id ?? 0}`;
}

// A detection's corner rectangle as a label, or null when it is not one.
export function detectionLabel(record, width, height) {
  const r = record?.rect;
  if (!Array.isArray(r) || r.length !== 4 || !r.every((v) => Number.isFinite(v))) return null;
  return toLabel({ x0: r[0], y0: r[1], x1: r[2], y1: r[3] }, width, height);
}

// A free name for an imported dataset: the name itself, else "_1", "_2" and so on.
export function uniqueName(name, taken) {
  const used = new Set(taken);
  if (!used.has(name)) return name;
  for (let i = 1; ; i += 1) if (!used.has(`${name}_${i}`)) return `${name}_${i}`;
}

export function zipDatasetName(fileName) {
  return /\.zip$/i.test(fileName) ? fileName.slice(0, -4) : null;
}

// A whole number typed into a field: its default when not a number, never below `min`.
export function wholeNumber(text, fallback, min) {
  const n = Number.parseInt(String(text ?? '').trim(), 10);
  if (!Number.isFinite(n)) return fallback;
  return Math.max(n, min);
}

export function uploadSummary(succeeded, failed) {
  return `上传完成：${succeeded} 张成功${failed ? `，${failed} 张失败` : ''}`;
}

export function captureSummary(count, elapsedMs) {
  return `自动截图完成，共 ${count} 张，耗时 ${(elapsedMs / 1000).toFixed(1)}s`;
}

// Capture sources: the whole screen first, then each window as "<app> · <title>".
export function captureSources(windows) {
  const out = [{ value: '0', text: '全屏' }];
  for (const w of Array.isArray(windows) ? windows : []) {
    if (!w || w.hwnd === undefined || w.hwnd === null) continue;
    const app = w.app_name || w.process_name || '';
    out.push({ value: String(w.hwnd), text: `${app} · ${w.title ?? ''}` });
  }
  return out;
}

export function chosenSource(stored, sources) {
  return sources.some((s) => s.value === stored) ? stored : '0';
}

// The remembered model files, or an empty choice when the stored text is not one.
export function readModelFiles(text) {
  const out = {};
  try {
    const stored = JSON.parse(text ?? '');
    for (const role of ['param', 'bin', 'yaml']) {
      const f = stored?.[role];
      if (f && typeof f.name === 'string' && typeof f.path === 'string') out[role] = { name: f.name, path: f.path };
    }
  } catch {
    // nothing usable stored
  }
  return out;
}

// Runs jobs one after the other (the label writes of one picture) and `limit` at a time.
export async function eachLimited(items, limit, fn) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next;
      next += 1;
      await fn(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}
