// The colour scheme ("auto" follows the system), its button, and the night reminder.
import { el, dialog } from './dom.js';
import { nightTime } from './greeting.js';

export const SCHEMES = ['auto', 'light', 'dark'];
const media = window.matchMedia('(prefers-color-scheme: dark)');
const listeners = new Set();

function stored() {
  try {
    const v = localStorage.getItem('screen_theme');
    return SCHEMES.includes(v) ? v : 'auto';
  } catch {
    return 'auto';
  }
}

export function scheme() {
  return stored();
}

export function resolvedScheme() {
  const s = stored();
  if (s === 'auto') return media.matches ? 'dark' : 'light';
  return s;
}

function apply() {
  const resolved = resolvedScheme();
  document.documentElement.setAttribute('data-theme', resolved);
  try {
    localStorage.setItem('theme', resolved);
  } catch {
    // storage refused
  }
  for (const button of document.querySelectorAll('[data-theme-button]')) {
    const s = stored();
    button.dataset.scheme = s;
    button.title = { auto: '主题：跟随系统', light: '主题：浅色', dark: '主题：深色' }[s];
    button.setAttribute('aria-label', button.title);
    const icon = button.querySelector('i');
    if (icon) icon.className = { auto: 'bi bi-circle-half', light: 'bi bi-sun', dark: 'bi bi-moon-stars' }[s];
  }
  for (const fn of listeners) fn(resolved);
}

export function setScheme(value) {
  try {
    localStorage.setItem('screen_theme', value);
  } catch {
    // storage refused
  }
  apply();
}

export function onSchemeChange(fn) {
  listeners.add(fn);
}

function nightReminder() {
  let never = false;
  try {
    never = localStorage.getItem('night_theme_never_ask') === '1';
  } catch {
    // storage refused
  }
  if (never || resolvedScheme() === 'dark' || !nightTime(new Date().getHours())) return;
  setTimeout(async () => {
    const tick = el('input', { type: 'checkbox', class: 'form-check-input', id: 'qv-night-never' });
    const choice = await dialog({
      title: '夜间护眼提醒',
      body: [
        el('p', { class: 'qv-dialog-text', text: '当前处于夜间时段（20:00~06:00），深色主题更护眼，是否切换？' }),
        el('div', { class: 'form-check' }, tick, el('label', { class: 'form-check-label', for: 'qv-night-never', text: '不再提示' })),
      ],
      buttons: [
        { text: '取消', value: 'cancel' },
        { text: '切换深色', value: 'dark', primary: true },
      ],
    });
    if (tick.checked) {
      try {
        localStorage.setItem('night_theme_never_ask', '1');
      } catch {
        // storage refused
      }
    }
    if (choice === 'dark') setScheme('dark');
  }, 800);
}

export function startTheme() {
  apply();
  media.addEventListener('change', () => {
    if (stored() === 'auto') apply();
  });
  for (const button of document.querySelectorAll('[data-theme-button]')) {
    button.addEventListener('click', () => setScheme(SCHEMES[(SCHEMES.indexOf(stored()) + 1) % SCHEMES.length]));
  }
  nightReminder();
}
