/*
 * Loads the GTK module at run time and returns the function table its entry point gives.
 */
#include <dlfcn.h>

#include <filesystem>

#include "platform/gtk_module.h"
#include "platform/platform.h"

namespace qv::platform {

Result<const GtkModule*> loadGtkModule(const std::string& fallbackFolder) {
  auto program = programPath();
  if (!program) return fail(program.error());
  std::string path = (std::filesystem::path(*program).parent_path() / "quorvix-gtk.so").string();
  if (!fallbackFolder.empty() && !std::filesystem::exists(path)) path = fallbackFolder + "/quorvix-gtk.so";
  // RTLD_NOW makes unresolved symbols fail here, not at a later call. The handle stays open
  // because the returned table lies inside the module.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(std::string("load ") + path + ": " + ::dlerror());
  auto entry = reinterpret_cast<const GtkModule* (*)()>(::dlsym(handle, "quorvix_gtk_module"));
  if (!entry) return fail(path + ": no module entry");
  return entry();
}

}  // namespace qv::platform
