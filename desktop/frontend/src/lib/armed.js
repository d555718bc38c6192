import { watch } from 'vue';

// A control that turns into its opposite under the pointer (start into stop) must not take
// the second click of a double click: for a moment after each change of source, armed()
// is false.
export const ARM_MS = 600;

export function armedAfterChange(source, ms = ARM_MS) {
  let armedAt = 0;
  watch(source, () => (armedAt = performance.now() + ms));
  return () => performance.now() >= armedAt;
}
