// Clean-up of an app's description, which comes from the store and is untrusted HTML.
//
// The text is parsed by DOMParser into a document without a browsing context: nothing in it
// runs or loads (an <img onerror> never fires there). The result is then built afresh in the
// live document from vetted parts only (new HTML elements, copied text, checked attributes),
// so no parsed node, foreign namespace or attribute reaches the page and nothing is parsed
// a second time.

const HTML_NS = 'http://www.w3.org/1999/xhtml';

// Removed together with everything inside them.
const DROPPED = new Set([
  'base', 'embed', 'form', 'iframe', 'link', 'meta', 'object', 'script', 'style', 'template',
]);

// Kept; every other element is replaced by its children.
const KEPT = new Set([
  'a', 'b', 'blockquote', 'br', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'hr', 'i',
  'img', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'table', 'tbody', 'td', 'th', 'thead',
  'tr', 'u', 'ul',
]);

const STYLE_PROPERTIES = [
  'background-color', 'color', 'font-style', 'font-weight', 'text-align', 'text-decoration',
];
const STYLE_FORBIDDEN = /\b(?:url|expression)\s*\(/i;

const RASTER_DATA = /^data:image\/(?:png|jpeg|gif|webp);base64,[a-z0-9+/=\s]*$/i;
// A logo may be an icon too: an exported app's record carries its project's logo.ico this way.
const LOGO_DATA = /^data:image\/(?:png|jpeg|gif|webp|x-icon|vnd\.microsoft\.icon);base64,[a-z0-9+/=\s]*$/i;

// Only absolute addresses: there is no base a relative one could honestly resolve against.
function absoluteURL(text, protocols) {
  let url;
  try {
    url = new URL(String(text).trim());
  } catch {
    return null;
  }
  if (!protocols.includes(url.protocol)) return null;
  if (url.protocol !== 'mailto:' && !url.hostname) return null;
  return url.href;
}

export function safeLinkURL(text) {
  return absoluteURL(text, ['http:', 'https:', 'mailto:']);
}

// An image of a description.
export function safeImageURL(text) {
  const t = String(text ?? '').trim();
  if (RASTER_DATA.test(t)) return t;
  return absoluteURL(t, ['http:', 'https:']);
}

// An app's logo.
export function safeLogoURL(text) {
  const t = String(text ?? '').trim();
  if (LOGO_DATA.test(t)) return t;
  return absoluteURL(t, ['http:', 'https:']);
}

function copyStyle(from, to) {
  if (!from.hasAttribute('style')) return;
  for (const prop of STYLE_PROPERTIES) {
    const value = from.style.getPropertyValue(prop);
    if (!value || STYLE_FORBIDDEN.test(value)) continue;
    to.style.setProperty(prop, value);
  }
  if (!to.style.length) to.removeAttribute('style');
}

function copyTitle(from, to) {
  const title = from.getAttribute('title');
  if (title !== null) to.setAttribute('title', title);
}

// The clean copy of one parsed element, or null when it is dropped.
function cleanElement(doc, el) {
  const name = el.localName.toLowerCase();
  if (name === 'img') {
    const src = safeImageURL(el.getAttribute('src') ?? '');
    if (!src) return null;
    const img = doc.createElement('img');
    img.setAttribute('src', src);
    const alt = el.getAttribute('alt');
    if (alt !== null) img.setAttribute('alt', alt);
    copyTitle(el, img);
    copyStyle(el, img);
    return img;
  }
  const out = doc.createElement(name);
  if (name === 'a') {
    const href = safeLinkURL(el.getAttribute('href') ?? '');
    if (href) {
      out.setAttribute('href', href);
      out.setAttribute('target', '_blank');
      out.setAttribute('rel', 'noopener noreferrer');
    }
    copyTitle(el, out);
  }
  copyStyle(el, out);
  return out;
}

function copyChildren(doc, from, to) {
  for (const node of from.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      to.appendChild(doc.createTextNode(node.data));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue; // comments, processing instructions
    const name = node.localName.toLowerCase();
    if (DROPPED.has(name)) continue;
    if (node.namespaceURI === HTML_NS && KEPT.has(name)) {
      const clean = cleanElement(doc, node);
      if (!clean) continue;
      if (name !== 'img' && name !== 'br' && name !== 'hr') copyChildren(doc, node, clean);
      to.appendChild(clean);
    } else {
      copyChildren(doc, node, to);
    }
  }
}

// A fragment of the live document holding the cleaned description.
export function sanitizeDescription(html, doc = document) {
  const parsed = new DOMParser().parseFromString(String(html ?? ''), 'text/html');
  const fragment = doc.createDocumentFragment();
  if (parsed.body) copyChildren(doc, parsed.body, fragment);
  return fragment;
}
