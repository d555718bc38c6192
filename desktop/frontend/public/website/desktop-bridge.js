// The pages' one way to the access token: found once, kept in the session storage and a
// same-site cookie (so plain links and downloads pass), and taken out of the address bar.
import { TOKEN_KEY, findToken, tokenCookie } from './js/token.js';

export const EXPIRED_LINE = '访问凭证已失效，请从桌面应用重新打开开发工具。';

let session = '';
try {
  session = window.sessionStorage.getItem(TOKEN_KEY) ?? '';
} catch {
  // storage may be refused; the cookie still works
}
const found = findToken({ hash: window.location.hash, session, cookies: document.cookie });
const token = found ? found.token : '';

if (found) {
  try {
    window.sessionStorage.setItem(TOKEN_KEY, token);
  } catch {
    // as above
  }
  document.cookie = tokenCookie(token);
  if (found.source === 'fragment') {
    window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
  }
}

export function hasToken() {
  return token !== '';
}

function sameOrigin(url) {
  try {
    return new URL(url, window.location.href).origin === window.location.origin;
  } catch {
    return false;
  }
}

export function quorvixWebSocketURL(path) {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const url = new URL(path, `${scheme}//${window.location.host}`);
  url.protocol = scheme;
  url.host = window.location.host;
  url.searchParams.set('token', token);
  return url.toString();
}

export function quorvixAuthorizeURL(url) {
  if (!sameOrigin(url)) return url;
  const u = new URL(url, window.location.href);
  u.searchParams.set('token', token);
  return u.toString();
}

export function quorvixAuthorizePageURL(url) {
  if (!sameOrigin(url)) return url;
  const u = new URL(url, window.location.href);
  u.hash = `token=${token}`;
  return u.toString();
}

let ajaxInstalled = false;
export function installDesktopAjax() {
  const $ = window.jQuery;
  if (!$ || ajaxInstalled) return;
  ajaxInstalled = true;
  $.ajaxPrefilter((options, _original, xhr) => {
    if (token && sameOrigin(options.url)) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
  });
}

function currentProject() {
  if (typeof window.quorvixOpenProject === 'string' && window.quorvixOpenProject) return window.quorvixOpenProject;
  return new URLSearchParams(window.location.search).get('module') ?? '';
}

export async function launchSdkTool(tool) {
  if (!token) throw new Error('开发访问凭证无效');
  const project = currentProject();
  if (!project) throw new Error('请先打开工程');
  let response;
  try {
    response = await fetch('/api/sdk-tool', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ project, tool }),
    });
  } catch {
    throw new Error('SDK 工具启动失败');
  }
  if (response.ok) return;
  let message = '';
  try {
    const body = await response.json();
    if (body && typeof body.error === 'string') message = body.error;
  } catch {
    // not JSON
  }
  throw new Error(message || 'SDK 工具启动失败');
}

function whenReady(fn) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn, { once: true });
  else fn();
}

whenReady(() => {
  if (!token) {
    const line = document.createElement('p');
    line.className = 'qv-expired';
    line.textContent = EXPIRED_LINE;
    document.body.replaceChildren(line);
    return;
  }
  // The debugger is not offered.
  for (const el of document.querySelectorAll('#btn-debug, .debug-group')) el.hidden = true;
});

Object.assign(window, { quorvixWebSocketURL, quorvixAuthorizeURL, quorvixAuthorizePageURL, installDesktopAjax, launchSdkTool });
