// Attach and detach for the plug-in's code linked into a program (the tests), where no DllMain
// is called.
#include "platform/win/win.h"

#include <cstdlib>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace win::detail {

namespace {
ProcessEntry programEntry = nullptr;
void DetachProgram() {
  if (ProcessEntry entry = programEntry)
    entry(reinterpret_cast<HINSTANCE>(&__ImageBase), DLL_PROCESS_DETACH, nullptr);
}
}  // namespace

bool AttachProgram(ProcessEntry entry) {
  const auto image = reinterpret_cast<HINSTANCE>(&__ImageBase);
  if (GetModuleHandleW(nullptr) != image) return false;  // a library: DllMain does it
  programEntry = entry;
  entry(image, DLL_PROCESS_ATTACH, nullptr);
  std::atexit(DetachProgram);
  return true;
}

}  // namespace win::detail
