// The picture view: the image from file/getpicture (token in the query, a fresh address each
// time it is shown), wheel zoom between 5% and 5,000%, drag to pan.
import { quorvixAuthorizeURL } from '../../desktop-bridge.js';

export const PICTURE = /\.(png|jpe?g|gif|svg|ico)$/i;
export const ZOOM_MIN = 0.05;
export const ZOOM_MAX = 50;
const ZOOM_STEP = 1.1;

// The zoom after one wheel turn: up for a negative delta, down for a positive one.
export function nextZoom(zoom, deltaY) {
  if (!deltaY) return zoom;
  const next = deltaY < 0 ? zoom * ZOOM_STEP : zoom / ZOOM_STEP;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
}

export const zoomText = (zoom) => `${Math.round(zoom * 100)}%`;

// A new view state for a picture tab.
export const pictureState = () => ({ zoom: 1, x: 0, y: 0 });

// Shows the tab's picture in host (holding img and the zoom label); the tab keeps its zoom
// and offset between showings.
export function showPicture({ host, img, label }, tab) {
  img.src = quorvixAuthorizeURL(`/api/file/getpicture?path=${encodeURIComponent(tab.path)}&t=${Date.now()}`);
  const apply = () => {
    img.style.transform = `translate(${tab.x}px, ${tab.y}px) scale(${tab.zoom})`;
    label.textContent = zoomText(tab.zoom);
  };
  apply();
  host.onwheel = (ev) => {
    ev.preventDefault();
    tab.zoom = nextZoom(tab.zoom, ev.deltaY);
    apply();
  };
  host.onpointerdown = (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    const start = { x: ev.clientX - tab.x, y: ev.clientY - tab.y };
    host.setPointerCapture(ev.pointerId);
    host.onpointermove = (m) => {
      tab.x = m.clientX - start.x;
      tab.y = m.clientY - start.y;
      apply();
    };
    host.onpointerup = host.onpointercancel = () => {
      host.onpointermove = null;
    };
  };
}
