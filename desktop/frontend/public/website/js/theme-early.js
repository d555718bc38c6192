// Runs before the page draws, so a dark page never flashes light.
(function () {
  var stored = '';
  try { stored = localStorage.getItem('screen_theme') || ''; } catch (e) { /* storage refused */ }
  var dark = stored === 'dark' || (stored !== 'light' && window.matchMedia('(prefers-color-scheme: dark)').matches);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
})();
