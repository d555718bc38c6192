// A control that turns into its opposite under the pointer (start into stop) must not take
// the second click of a double click: that click was meant for the control before it. The
// browser counts the clicks of one multi-click in `detail` (a key press gives 0), so only a
// click after the first of a series is refused. A single click is taken however soon it comes
// after the change: a quiet period would drop a deliberate click without a word.
export function firstClick(event) {
  return !(event?.detail > 1);
}
