// The output panel's model: records split into lines, pieces of one type that follow within
// 150 ms joined into one block until a line break, at most 500 lines (cut back to 400), and
// up to 2,000 records held while paused. A pinned record (the line saying the stream is
// connected) is passed over by the cut: a full backlog arrives right after it and would
// push it out at once. Only the latest pinned line stays pinned.

export const JOIN_MS = 150;
export const MAX_LINES = 500;
export const KEEP_LINES = 400;
export const PAUSED_RECORDS = 2000;

export class LogModel {
  constructor() {
    this.blocks = []; // { type, time, text, open }
    this.paused = false;
    this.held = [];
    // Lines given up since the last clear: cut from the top, or arriving past the pause's room.
    this.dropped = 0;
  }

  // A record: { type: "i" | "e" | ..., text, time (ms), shown (the time text shown), pinned }. Returns true when the view changed.
  add(record) {
    if (this.paused) {
      if (this.held.length < PAUSED_RECORDS) this.held.push(record);
      else this.dropped += Math.max(1, String(record.text ?? '').split('\n').length - 1);
      return false;
    }
    this.#merge(record);
    return true;
  }

  pause() {
    this.paused = true;
  }

  resume() {
    this.paused = false;
    const held = this.held;
    this.held = [];
    for (const r of held) this.#merge(r);
  }

  clear() {
    this.blocks = [];
    this.held = [];
    this.dropped = 0;
  }

  lineCount() {
    return this.blocks.length;
  }

  #merge({ type, text, time, shown, pinned = false }) {
    if (pinned) for (const b of this.blocks) b.pinned = false;
    const pieces = String(text ?? '').split('\n');
    pieces.forEach((piece, i) => {
      const ends = i < pieces.length - 1;
      if (piece === '' && !ends) return;
      const last = this.blocks[this.blocks.length - 1];
      if (!pinned && last && last.open && !last.pinned && last.type === type && time - last.last <= JOIN_MS) {
        last.text += piece;
        last.last = time;
        last.open = !ends;
      } else {
        this.blocks.push({ type, time, last: time, shown, text: piece, open: !ends, pinned });
      }
    });
    if (this.blocks.length > MAX_LINES) {
      let drop = this.blocks.length - KEEP_LINES;
      const before = this.blocks.length;
      this.blocks = this.blocks.filter((b) => b.pinned || drop-- <= 0);
      this.dropped += before - this.blocks.length;
    }
  }
}

// The text filter: a substring, or a regular expression, both ignoring case. A pattern
// that does not compile matches as a substring.
export function lineMatcher(query, regex) {
  const q = String(query ?? '');
  if (!q) return () => true;
  if (regex) {
    try {
      const re = new RegExp(q, 'i');
      return (text) => re.test(text);
    } catch {
      // falls back to a substring
    }
  }
  const lower = q.toLowerCase();
  return (text) => text.toLowerCase().includes(lower);
}

export function countText(visible, total) {
  return `${visible}/${total}`;
}
