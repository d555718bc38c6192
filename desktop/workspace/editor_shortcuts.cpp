/*
 * Builds the default action-to-key table once, on the first call, and returns the same read-only
 * map ever after.
 */
#include "workspace/editor_shortcuts.h"

namespace qv {

const EditorShortcuts& defaultEditorShortcuts() {
  static const EditorShortcuts table = {
      {"save", "Ctrl+S"},  {"run", "Ctrl+1"},        {"stop", "Ctrl+2"},   {"format", "Ctrl+3"},
      {"continue", "F5"}, {"stepOver", "F10"}, {"stepIn", "F11"}, {"stepOut", "Shift+F11"},
  };
  return table;
}

}  // namespace qv
