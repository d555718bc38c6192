// Texts chosen by the local hour.

export function greeting(hour) {
  if (hour < 6) return '夜深了，注意休息 🌙';
  if (hour < 12) return '上午好，新的一天开始了 ☀️';
  if (hour < 18) return '下午好，保持专注 💡';
  return '晚上好，今天辛苦了 🌟';
}

export function nightTime(hour) {
  return hour >= 20 || hour < 6;
}
