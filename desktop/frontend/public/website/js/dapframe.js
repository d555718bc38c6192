// The debugger's wire form: each message with its Content-Length header, and the stored
// breakpoints. Pure, so they can be checked outside a browser.

const encoder = new TextEncoder();
const decoder = new TextDecoder();

export const BREAKPOINTS_KEY = 'korvalune_dbg_bps';
export function frame(message) {
  const body = encoder.encode(JSON.stringify(message));
  const head = encoder.encode(`Content-Length: ${body.length}\r\n\r\n`);
  const out = new Uint8Array(head.length + body.length);
  out.set(head);
  out.set(body, head.length);
  return out;
}

// Splits whatever arrived into whole messages; the rest waits for more bytes.
export class FrameReader {
  constructor() {
    this.buffer = new Uint8Array(0);
  }

  push(bytes) {
    const joined = new Uint8Array(this.buffer.length + bytes.length);
    joined.set(this.buffer);
    joined.set(bytes, this.buffer.length);
    this.buffer = joined;
    const out = [];
    for (;;) {
      const text = decoder.decode(this.buffer.subarray(0, Math.min(this.buffer.length, 1024)));
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) break;
      const m = /content-length:\s*(\d+)/i.exec(text.slice(0, end));
      if (!m) throw new Error('DAP frame without Content-Length');
      const start = encoder.encode(text.slice(0, end + 4)).length;
      const length = Number(m[1]);
      if (this.buffer.length < start + length) break;
      out.push(JSON.parse(decoder.decode(this.buffer.subarray(start, start + length))));
      this.buffer = this.buffer.slice(start + length);
    }
    return out;
  }
}

export function loadBreakpoints(storage = localStorage) {
  try {
    const v = JSON.parse(storage.getItem(BREAKPOINTS_KEY) ?? '{}');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

export function saveBreakpoints(table, storage = localStorage) {
  const out = {};
  for (const [path, lines] of Object.entries(table)) {
    const sorted = [...new Set(lines)].sort((a, b) => a - b);
    if (sorted.length) out[path] = sorted;
  }
  storage.setItem(BREAKPOINTS_KEY, JSON.stringify(out));
}

