// The page's way to the studio: bound method calls, named events, opening a URL in the
// system browser. One API over either shell: the GTK window (a native message handler the
// window injects as window.__quorvixNative) or the loopback shell (a WebSocket to the page's
// own origin, opened with the secret that arrives in the address fragment).

const TOKEN_KEY = 'quorvix.token';
const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 5000;
// The loopback shell closes with this code when the hello is wrong.
const POLICY_VIOLATION = 1008;

// What the page says when it cannot reach the studio; the page's own language.
export const NO_TOKEN = '此页面缺少访问凭证：请通过 QuorvixStudio 启动时给出的地址打开。';
const TOKEN_REFUSED = 'QuorvixStudio 拒绝了此页面（访问凭证错误或已过期）：请通过本次启动时给出的地址重新打开。';
const CONNECTION_LOST = '与 QuorvixStudio 的连接已断开，正在重新连接。';
const NO_CONNECTION = '未连接到 QuorvixStudio。';

const pending = new Map(); // id -> { resolve, reject }
const refusalListeners = new Set(); // told once when the studio refuses this page
const listeners = new Map(); // event name -> Set of functions
let nextId = 1;

function deliver(msg) {
  if (!msg || typeof msg !== 'object') return;
  if (msg.type === 'result') {
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.value === undefined ? null : msg.value);
    else p.reject(new Error(typeof msg.error === 'string' ? msg.error : String(msg.error)));
  } else if (msg.type === 'event') {
    const fns = listeners.get(msg.name);
    if (!fns) return;
    const args = Array.isArray(msg.args) ? msg.args : [];
    for (const fn of [...fns]) {
      try {
        fn(...args);
      } catch (err) {
        console.error(`quorvix: listener of ${msg.name} failed`, err);
      }
    }
  }
}

function rejectAll(text) {
  const waiting = [...pending.values()];
  pending.clear();
  for (const p of waiting) p.reject(new Error(text));
}

function whenDocumentReady(fn) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn, { once: true });
  else fn();
}

// ---------------------------------------------------------------- GTK window

function gtkTransport(native) {
  window.__quorvixReceive = (msg) => {
    try {
      deliver(typeof msg === 'string' ? JSON.parse(msg) : msg);
    } catch (err) {
      console.error('quorvix: unreadable message from the window', err);
    }
  };
  whenDocumentReady(() => native.post({ type: 'ready' }));
  return {
    present: true,
    send(msg) {
      native.post(msg);
      return true;
    },
  };
}

// ---------------------------------------------------------------- loopback shell

function takeToken() {
  const fromHash = new URLSearchParams(location.hash.slice(1)).get('token');
  if (fromHash) {
    try {
      sessionStorage.setItem(TOKEN_KEY, fromHash);
    } catch {
      // storage may be off; this load still works, a reload will not
    }
    // Out of the visible address, the history and anything that copies the URL.
    history.replaceState(history.state, '', location.pathname + location.search);
    return fromHash;
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function loopbackTransport() {
  const token = takeToken();
  const queue = []; // messages waiting for the welcome
  let socket = null;
  let welcomed = false;
  let refused = token ? '' : NO_TOKEN;
  let retryMs = RETRY_FIRST_MS;
  let readyWanted = false;
  let readySent = false;

  function flush() {
    if (readyWanted && !readySent) {
      socket.send(JSON.stringify({ type: 'ready' }));
      readySent = true;
    }
    while (queue.length) socket.send(JSON.stringify(queue.shift()));
  }

  function connect() {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    socket = ws;
    welcomed = false;
    ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', token }));
    ws.onmessage = (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (!welcomed) {
        if (msg && msg.type === 'welcome') {
          welcomed = true;
          retryMs = RETRY_FIRST_MS;
          flush();
        }
        return;
      }
      deliver(msg);
    };
    ws.onclose = (ev) => {
      if (socket !== ws) return;
      socket = null;
      welcomed = false;
      // Nothing sent or queued on this socket will be answered now.
      queue.length = 0;
      if (ev.code === POLICY_VIOLATION) {
        refused = TOKEN_REFUSED;
        try {
          sessionStorage.removeItem(TOKEN_KEY);
        } catch {
          // nothing to remove
        }
        rejectAll(refused);
        for (const fn of [...refusalListeners]) fn(refused);
        return;
      }
      rejectAll(CONNECTION_LOST);
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
    };
  }

  if (!refused) connect();
  whenDocumentReady(() => {
    readyWanted = true;
    if (welcomed) flush();
  });

  return {
    // Without a token no studio opened this page: there is nobody to talk to.
    present: Boolean(token),
    refused: () => refused,
    send(msg) {
      if (refused) return false;
      if (welcomed) socket.send(JSON.stringify(msg));
      else queue.push(msg);
      return true;
    },
  };
}

// ---------------------------------------------------------------- the API

const transport = window.__quorvixNative ? gtkTransport(window.__quorvixNative) : loopbackTransport();

// Sends a message that the studio answers with a result of the same id.
function request(message) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    let sent = false;
    try {
      sent = transport.send({ ...message, id });
    } catch (err) {
      pending.delete(id);
      reject(err instanceof Error ? err : new Error(String(err)));
      return;
    }
    if (!sent) {
      pending.delete(id);
      reject(new Error(transport.refused ? transport.refused() : NO_CONNECTION));
    }
  });
}

export function call(method, ...args) {
  return request({ type: 'call', method, args });
}

export function on(event, fn) {
  let fns = listeners.get(event);
  if (!fns) listeners.set(event, (fns = new Set()));
  fns.add(fn);
  return () => {
    fns.delete(fn);
    if (!fns.size && listeners.get(event) === fns) listeners.delete(event);
  };
}

// Resolves once the system's opener has taken the address; fails with its reason.
export function openURL(url) {
  return request({ type: 'openURL', url: String(url) });
}

// False when the page was opened outside the studio (no window shell, no access token).
export function hasShell() {
  return transport.present;
}

// Why the studio will not talk to this page ('' while it may), now and when that changes:
// a wrong or stale token is refused by the shell after the page has loaded.
export function shellRefusal() {
  return transport.refused ? transport.refused() : '';
}
export function onShellRefused(fn) {
  refusalListeners.add(fn);
  return () => refusalListeners.delete(fn);
}

export const quorvix = { call, on, openURL };
window.quorvix = quorvix;
export default quorvix;
