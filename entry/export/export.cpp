// The shared library is the static plug-in library linked whole; exports.map keeps only
// xImportEntry visible. Here the library's load and unload become process attach and detach,
// as the C runtime of the plug-in's home platform would deliver them.
#include "entry/dispatch.h"
#include "entry/entry.h"

namespace {

// Any address inside the library names its image.
const char imageAnchor = 0;

__attribute__((constructor)) void AttachAtLoad() {
  Tarnwick::entry::DllMain(&imageAnchor, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void DetachAtUnload() {
  Tarnwick::entry::DllMain(&imageAnchor, DLL_PROCESS_DETACH, nullptr);
  Tarnwick::entry::ReleaseAtUnload();
}

}  // namespace
