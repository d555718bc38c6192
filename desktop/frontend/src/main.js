import './style.css';
// The adapter installs window.quorvix and tells the shell when the document is ready.
import quorvix from './bridge.js';

// The main window's page arrives with its own issue; until then this shows that the
// embedded page tree is served and its script runs; the bar's colour, unlike the window's
// background, lets a screenshot tell a rendered page from an empty window.
const app = document.getElementById('app');
app.innerHTML =
  '<header class="topbar"></header>' +
  '<main class="placeholder"><h1>QuorvixStudio</h1><p id="status">就绪</p></main>';
document.body.dataset.ready = 'true';

export { quorvix };
