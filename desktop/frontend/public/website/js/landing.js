import { hasToken } from '../desktop-bridge.js';
import { greeting } from './greeting.js';
import { startTheme } from './theme.js';
import { DOCS_URL } from './shared/links.js';

function stars(canvas) {
  const ctx = canvas.getContext('2d');
  const reduce = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  let points = [];
  const size = () => {
    canvas.width = canvas.clientWidth;
    canvas.height = canvas.clientHeight;
    points = Array.from({ length: 90 }, () => ({
      x: Math.random() * canvas.width,
      y: Math.random() * canvas.height,
      r: Math.random() * 1.4 + 0.3,
      phase: Math.random() * Math.PI * 2,
    }));
  };
  const draw = (t) => {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    const dark = document.documentElement.getAttribute('data-theme') === 'dark';
    for (const p of points) {
      const a = 0.35 + 0.35 * Math.sin(p.phase + t / 900);
      ctx.fillStyle = dark ? `rgba(220,230,255,${a})` : `rgba(47,111,222,${a * 0.6})`;
      ctx.beginPath();
      ctx.arc(p.x, (p.y + t / 80) % canvas.height, p.r, 0, Math.PI * 2);
      ctx.fill();
    }
    if (!reduce) requestAnimationFrame(draw);
  };
  size();
  window.addEventListener('resize', size);
  requestAnimationFrame(draw);
}

if (hasToken()) {
  startTheme();
  document.getElementById('greeting').textContent = greeting(new Date().getHours());
  document.getElementById('link-docs').href = DOCS_URL;
  stars(document.querySelector('.qv-stars'));
}
