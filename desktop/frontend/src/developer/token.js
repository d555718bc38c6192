// The token of this page: the address fragment's "token=", else the session storage key
// "quorvix-dev-token"; the fragment is taken out of the address bar.
const KEY = 'quorvix-dev-token';
const HEX64 = /^[0-9a-fA-F]{64}$/;

export function pageToken() {
  const fromHash = new URLSearchParams(window.location.hash.slice(1)).get('token') ?? '';
  if (HEX64.test(fromHash)) {
    try {
      sessionStorage.setItem(KEY, fromHash);
    } catch {
      // storage refused
    }
    window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
    return fromHash;
  }
  try {
    const stored = sessionStorage.getItem(KEY) ?? '';
    return HEX64.test(stored) ? stored : '';
  } catch {
    return '';
  }
}

export function apiCaller(token) {
  return async (path, { method = 'GET', json } = {}) => {
    const response = await fetch(path, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(json ? { 'Content-Type': 'application/json' } : {}) },
      body: json ? JSON.stringify(json) : undefined,
      cache: 'no-store',
    });
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (!response.ok) throw new Error(body && typeof body.error === 'string' ? body.error : `请求失败 (${response.status})`);
    return body;
  };
}
