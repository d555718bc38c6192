// Where the access token comes from. Pure, so the rules can be checked outside a browser.

export const TOKEN_KEY = 'quorvix_dev_token';
const HEX64 = /^[0-9a-fA-F]{64}$/;

export function validToken(value) {
  return typeof value === 'string' && HEX64.test(value);
}

// "token=<64 hex>" as the whole fragment or one "&"-separated part of it.
export function tokenFromFragment(hash) {
  const text = String(hash ?? '').replace(/^#/, '');
  for (const part of text.split('&')) {
    if (part.startsWith('token=') && validToken(part.slice(6))) return part.slice(6);
  }
  return '';
}

export function cookieValue(cookies, name) {
  for (const piece of String(cookies ?? '').split(';')) {
    const at = piece.indexOf('=');
    if (at < 0) continue;
    if (piece.slice(0, at).trim() === name) return piece.slice(at + 1).trim();
  }
  return '';
}

// The fragment first, then the session storage, then the cookie; null when none holds one.
export function findToken({ hash, session, cookies }) {
  const fromHash = tokenFromFragment(hash);
  if (fromHash) return { token: fromHash, source: 'fragment' };
  if (validToken(session)) return { token: session, source: 'session' };
  const fromCookie = cookieValue(cookies, TOKEN_KEY);
  if (validToken(fromCookie)) return { token: fromCookie, source: 'cookie' };
  return null;
}

export function tokenCookie(token) {
  return `${TOKEN_KEY}=${token}; Path=/; SameSite=Strict`;
}
