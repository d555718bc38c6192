// The editor's resizable panels: the file tree beside the code, and the output under it.
// Sizes are shares of the surrounding area in percent, so a smaller window keeps the
// proportions; each panel keeps a least size in pixels and leaves the code its own.

export const SPLIT_KEYS = {
  x: 'editor_split_x',
  editor: 'editor_split_y_editor',
  console: 'editor_split_y_console',
};

const TREE_MIN_PX = 120;
const CENTER_MIN_PX = 320;
const OUTPUT_MIN_PX = 80;
const CODE_MIN_PX = 120;

function stored(key) {
  try {
    const value = Number.parseFloat(localStorage.getItem(key) ?? '');
    return Number.isFinite(value) && value > 0 && value < 100 ? value : null;
  } catch {
    return null;
  }
}

function store(pairs) {
  try {
    for (const [key, value] of pairs) localStorage.setItem(key, String(Math.round(value * 100) / 100));
  } catch {
    // storage refused: the sizes last for this page only
  }
}

const clamp = (value, low, high) => Math.min(Math.max(value, low), Math.max(low, high));

// The tree's share of the main area's width for a wanted share, within the least sizes;
// handle: the splitter's own width.
export function fitTree(want, width, handle) {
  if (width <= 0) return want;
  return (clamp((want / 100) * width, TREE_MIN_PX, width - handle - CENTER_MIN_PX) / width) * 100;
}

// The output's share of the centre column's height for a wanted share; fixed: the tabs'
// and the splitter's heights.
export function fitOutput(want, height, fixed) {
  if (height <= 0) return want;
  return (clamp((want / 100) * height, OUTPUT_MIN_PX, height - fixed - CODE_MIN_PX) / height) * 100;
}

// The stored output share: the console's of the pair, or what the editor's leaves.
function storedOutput() {
  const editor = stored(SPLIT_KEYS.editor);
  const output = stored(SPLIT_KEYS.console);
  if (editor !== null && output !== null) return (output / (editor + output)) * 100;
  if (output !== null) return output;
  if (editor !== null) return 100 - editor;
  return null;
}

// move(dx, dy) gets the pointer's travel since it was pressed, begin() runs at the press.
function drag(handle, begin, move, done) {
  handle.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    handle.setPointerCapture(ev.pointerId);
    document.body.classList.add('qv-resizing');
    begin();
    const onMove = (e) => move(e.clientX - ev.clientX, e.clientY - ev.clientY);
    const onEnd = () => {
      handle.removeEventListener('pointermove', onMove);
      handle.removeEventListener('pointerup', onEnd);
      handle.removeEventListener('pointercancel', onEnd);
      document.body.classList.remove('qv-resizing');
      done();
    };
    handle.addEventListener('pointermove', onMove);
    handle.addEventListener('pointerup', onEnd);
    handle.addEventListener('pointercancel', onEnd);
  });
}

export class PanelLayout {
  // main: the row of tree and centre; tree, center, tabs, output: its parts; the two handles.
  constructor({ main, tree, center, tabs, output, handleX, handleY, onLayout }) {
    Object.assign(this, { main, tree, center, tabs, output, handleX, handleY, onLayout });
    // What the user chose; what is shown may be less while the window is small.
    this.wanted = { tree: stored(SPLIT_KEYS.x), output: storedOutput() };
    this.shown = { tree: null, output: null };
    let from = 0;
    drag(
      handleX,
      () => {
        from = tree.getBoundingClientRect().width;
      },
      (dx) => {
        this.wanted.tree = ((from + dx) / main.clientWidth) * 100;
        this.apply();
      },
      () => {
        if (this.shown.tree === null) return;
        this.wanted.tree = this.shown.tree;
        store([[SPLIT_KEYS.x, this.shown.tree]]);
      },
    );
    drag(
      handleY,
      () => {
        from = output.getBoundingClientRect().height;
      },
      (_dx, dy) => {
        this.wanted.output = ((from - dy) / center.clientHeight) * 100;
        this.apply();
      },
      () => {
        if (this.shown.output === null) return;
        this.wanted.output = this.shown.output;
        store([[SPLIT_KEYS.editor, 100 - this.shown.output], [SPLIT_KEYS.console, this.shown.output]]);
      },
    );
    window.addEventListener('resize', () => this.apply());
    this.apply();
  }

  // Lays the panels out again for the present size of the window.
  apply() {
    if (this.wanted.tree !== null) {
      this.shown.tree = fitTree(this.wanted.tree, this.main.clientWidth, this.handleX.offsetWidth);
      this.tree.style.flexBasis = `${this.shown.tree}%`;
    }
    if (this.wanted.output !== null) {
      this.shown.output = fitOutput(this.wanted.output, this.center.clientHeight, this.tabs.offsetHeight + this.handleY.offsetHeight);
      this.output.style.height = `${this.shown.output}%`;
    }
    this.onLayout?.();
  }
}
