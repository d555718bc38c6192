// The page's one way to the studio. Normally the shell adapter; a preview build opened
// outside the studio swaps in the sample substitute instead (never the shipped build).
import * as bridge from './bridge.js';

let backend = bridge;

export function useBackend(b) {
  backend = b;
}

export const call = (method, ...args) => backend.call(method, ...args);
export const on = (event, fn) => backend.on(event, fn);
// Without a shell to hand it to, the address opens in a new window without an opener.
// Resolves when the address was handed on; fails with the reason it could not be.
export async function openURL(url) {
  if (backend === bridge && !bridge.hasShell()) window.open(String(url), '_blank', 'noopener,noreferrer');
  else await backend.openURL(url);
}
export const hasShell = () => bridge.hasShell();
export const shellRefusal = () => bridge.shellRefusal();
export const onShellRefused = (fn) => bridge.onShellRefused(fn);

// Subscribes to several events at once; the returned function ends all of them.
export function subscribe(table) {
  const offs = Object.entries(table).map(([name, fn]) => on(name, fn));
  return () => offs.forEach((off) => off());
}
