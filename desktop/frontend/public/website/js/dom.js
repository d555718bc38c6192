import { clampPercent } from './names.js';

// Element building that only ever sets text: names, log lines and messages from the
// service never reach the page as markup.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

let toastHost = null;
export function toast(title, detail = '', kind = 'success') {
  if (!toastHost) {
    toastHost = el('div', { class: 'qv-toasts', role: 'status' });
    document.body.append(toastHost);
  }
  const item = el('div', { class: `qv-toast qv-toast-${kind}` }, el('strong', { text: title }), detail ? el('div', { text: detail }) : null);
  toastHost.append(item);
  setTimeout(() => item.remove(), 4000);
}

// A modal of our own: resolves with the value of the pressed button (or null on close).
export function dialog({ title, body = [], buttons = [{ text: '确定', value: true, primary: true }], onOpen }) {
  return new Promise((resolve) => {
    let overlay;
    const close = (value) => {
      overlay.remove();
      document.removeEventListener('keydown', onKey, true);
      resolve(value);
    };
    const onKey = (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        close(null);
      }
    };
    const footer = el('div', { class: 'qv-dialog-footer' });
    const box = el(
      'div',
      { class: 'qv-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
      el('div', { class: 'qv-dialog-title', text: title }),
      el('div', { class: 'qv-dialog-body' }, body),
      footer,
    );
    for (const b of buttons) {
      footer.append(
        el('button', {
          type: 'button',
          class: `btn btn-sm ${b.primary ? 'btn-primary' : 'btn-outline-secondary'}`,
          text: b.text,
          onclick: async () => {
            if (b.check) {
              const ok = await b.check();
              if (!ok) return;
            }
            close(typeof b.value === 'function' ? b.value() : b.value);
          },
        }),
      );
    }
    overlay = el('div', { class: 'qv-overlay' }, box);
    document.body.append(overlay);
    document.addEventListener('keydown', onKey, true);
    onOpen?.(box, close);
  });
}

export function alertDialog(title, text) {
  return dialog({ title, body: [el('p', { class: 'qv-dialog-text', text })] });
}

export function confirmDialog(title, ...lines) {
  return dialog({
    title,
    body: lines.map((text) => el('p', { class: 'qv-dialog-text', text })),
    buttons: [
      { text: '取消', value: false },
      { text: '确定', value: true, primary: true },
    ],
  });
}

// `extra` goes below the input; a button in it with data-value closes with that value.
export function promptDialog(title, value = '', label = '', { extra = [], list } = {}) {
  const input = el('input', { class: 'form-control form-control-sm', value, 'aria-label': label || title, list });
  const done = dialog({
    title,
    body: [label ? el('label', { class: 'qv-dialog-text', text: label }) : null, input, ...extra],
    buttons: [
      { text: '取消', value: null },
      { text: '确定', value: () => input.value, primary: true },
    ],
    onOpen: (box, close) => {
      input.focus();
      input.select();
      input.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter') close(input.value);
      });
      box.addEventListener('click', (ev) => {
        const choice = ev.target.closest?.('[data-value]');
        if (choice && box.contains(choice)) close(choice.dataset.value);
      });
    },
  });
  return done;
}

// A modal with a stage line and a bar, for work the page polls: update(text, percent), close().
export function progressDialog(title, hint) {
  const stage = el('div', { class: 'qv-dialog-text', 'data-stage': '' });
  const percent = el('div', { class: 'qv-dialog-text', 'data-percent': '' });
  const bar = el('div', { style: 'width:0%' });
  const box = el(
    'div',
    { class: 'qv-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
    el('div', { class: 'qv-dialog-title', text: title }),
    hint ? el('p', { class: 'qv-dialog-text text-muted', text: hint }) : null,
    stage,
    el('div', { class: 'qv-progress' }, bar),
    percent,
  );
  const overlay = el('div', { class: 'qv-overlay' }, box);
  document.body.append(overlay);
  return {
    update(text, value) {
      if (text !== undefined) stage.textContent = text;
      const p = clampPercent(value);
      bar.style.width = `${p}%`;
      percent.textContent = `${p}%`;
    },
    close: () => overlay.remove(),
  };
}
