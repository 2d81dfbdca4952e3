// Loading a plug-in: dlopen, then only xImportEntry.
#include <dlfcn.h>

#include "hostkit/hostkit.h"

namespace hostkit {

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string* error, bool unload) {
  // A bare name would be searched for on the library path; the user means the file here.
  const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | (unload ? 0 : RTLD_NODELETE));
  if (handle == nullptr) {
    if (error) *error = "cannot load plug-in \"" + path + "\": " + dlerror();
    return nullptr;
  }
  void* symbol = dlsym(handle, "xImportEntry");
  if (symbol == nullptr) {
    if (error) *error = "\"" + path + "\" is not an importer plug-in: it has no xImportEntry";
    dlclose(handle);
    return nullptr;
  }
  auto entry = reinterpret_cast<ImportEntryFn>(symbol);
  return std::unique_ptr<Plugin>(new Plugin(handle, entry, path));
}

Plugin::~Plugin() { dlclose(handle_); }

}  // namespace hostkit
