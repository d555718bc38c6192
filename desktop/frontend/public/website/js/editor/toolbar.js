// Keeps the editor's toolbar on one row. Controls marked data-overflow="N" move into the
// "更多" menu when the row has no room for them, the highest N first, and come back, in their
// own places, once there is room again (a wider window, a shorter dependency text).
export function keepOnOneRow(bar, overflow) {
  const movable = [...bar.querySelectorAll('[data-overflow]')].sort(
    (a, b) => Number(b.dataset.overflow) - Number(a.dataset.overflow),
  );
  const homes = movable.map((node) => {
    const marker = document.createComment('');
    node.before(marker);
    return { node, marker };
  });
  const fits = () => bar.scrollWidth <= bar.clientWidth;
  let watcher = null;
  const layout = () => {
    // Only what has left goes back: moving a node that is already in place still makes the
    // browser work out the bar's style and layout again.
    for (const { node, marker } of homes) if (marker.nextSibling !== node) marker.after(node);
    for (const node of movable) {
      if (fits()) break;
      overflow.append(node);
    }
    overflow.hidden = overflow.childElementCount === 0;
    // The moves above are no change to react to.
    watcher?.takeRecords();
  };
  let queued = false;
  const later = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      layout();
    });
  };
  new ResizeObserver(later).observe(bar);
  watcher = new MutationObserver(later);
  watcher.observe(bar, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['hidden'] });
  layout();
  return layout;
}
