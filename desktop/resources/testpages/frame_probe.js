// Frames a page of an allowed local origin and one of another origin; whatever the allowed
// frame posts is reported through the bound "Report".
const native = window.__quorvixNative;
const pending = new Map();
let nextId = 1;
window.__quorvixReceive = (m) => {
  if (m.type !== 'result') return;
  const p = pending.get(m.id);
  if (!p) return;
  pending.delete(m.id);
  if (m.ok) p.resolve(m.value);
  else p.reject(new Error(m.error));
};
function call(method, ...args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    native.post({ type: 'call', id, method, args });
  });
}

const q = new URLSearchParams(location.search);
const allowed = `http://127.0.0.1:${q.get('allowed')}`;
window.addEventListener('message', (ev) => {
  if (ev.origin === allowed && ev.data && typeof ev.data.type === 'string') call('Report', { frame: ev.data.type });
});
native.post({ type: 'ready' });
for (;;) {
  try {
    await call('AllowFrame', allowed);
    break;
  } catch {
    await new Promise((r) => setTimeout(r, 50));
  }
}
document.getElementById('allowed').src = `${allowed}/frame`;
if (q.get('foreign')) document.getElementById('foreign').src = `http://127.0.0.1:${q.get('foreign')}/frame`;
