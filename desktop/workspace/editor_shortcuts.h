#pragma once
// The editor's key combinations: the table the workspace serves to its editor page and the
// studio's settings store keeps the user's version of.
#include <map>
#include <string>

namespace qv {

using EditorShortcuts = std::map<std::string, std::string>;  // action -> key combination

// The eight editor actions with their default combinations.
const EditorShortcuts& defaultEditorShortcuts();

}  // namespace qv
