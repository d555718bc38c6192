// Messages with the main window when a page runs inside its frame. Only the parent's own
// messages count: any other window could post a message to this one.

export const framed = window.parent !== window;

export function onParentMessage(type, fn) {
  window.addEventListener('message', (ev) => {
    if (!framed || ev.source !== window.parent) return;
    if (!ev.data || typeof ev.data !== 'object' || ev.data.type !== type) return;
    fn();
  });
}

// The message carries nothing but its type, so any origin may see it.
export function postToParent(type) {
  if (framed) window.parent.postMessage({ type }, '*');
}
