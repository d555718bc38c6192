// After `vite build`: copies into dist/website/vendor/ only the library files the workspace
// pages load (Monaco's AMD build stays unbundled, as its loader expects), and the main
// window's shared modules into dist/website/js/shared/, one copy for both pages.
import { cpSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, 'node_modules');
const website = path.join(here, process.argv[2] ?? 'dist', 'website');

// [from under node_modules, to under vendor/]
const VENDOR = [
  ['jquery/dist/jquery.min.js', 'jquery/jquery.min.js'],
  ['bootstrap/dist/css/bootstrap.min.css', 'bootstrap/bootstrap.min.css'],
  ['bootstrap/dist/js/bootstrap.bundle.min.js', 'bootstrap/bootstrap.bundle.min.js'],
  ['bootstrap-icons/font/bootstrap-icons.min.css', 'bootstrap-icons/bootstrap-icons.min.css'],
  ['bootstrap-icons/font/fonts', 'bootstrap-icons/fonts'],
  ['feather-icons/dist/feather.min.js', 'feather/feather.min.js'],
  ['jquery-contextmenu/dist/jquery.contextMenu.min.css', 'contextmenu/jquery.contextMenu.min.css'],
  ['jquery-contextmenu/dist/jquery.contextMenu.min.js', 'contextmenu/jquery.contextMenu.min.js'],
  ['jquery-contextmenu/dist/jquery.ui.position.min.js', 'contextmenu/jquery.ui.position.min.js'],
  ['jquery-contextmenu/dist/font', 'contextmenu/font'],
  ['@ztree/ztree_v3/js/jquery.ztree.all.min.js', 'ztree/jquery.ztree.all.min.js'],
  ['@ztree/ztree_v3/css/zTreeStyle', 'ztree/zTreeStyle'],
  ['monaco-editor/min/vs', 'monaco/vs'],
  ['seti-icons/lib/definitions.json', 'seti/definitions.json'],
  ['seti-icons/lib/icons.json', 'seti/icons.json'],
];

const SHARED = ['shortcuts.js', 'clipboard.js', 'links.js'];

if (!existsSync(website)) throw new Error(`no page tree at ${website}: run vite build first`);
rmSync(path.join(website, 'vendor'), { recursive: true, force: true });
for (const [from, to] of VENDOR) {
  const source = path.join(modules, from);
  if (!existsSync(source)) throw new Error(`vendored file missing: ${from} (npm ci?)`);
  const target = path.join(website, 'vendor', to);
  mkdirSync(path.dirname(target), { recursive: true });
  cpSync(source, target, { recursive: true });
}
const shared = path.join(website, 'js', 'shared');
mkdirSync(shared, { recursive: true });
for (const name of SHARED) cpSync(path.join(here, 'src', 'lib', name), path.join(shared, name));
