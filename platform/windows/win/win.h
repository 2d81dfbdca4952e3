// The Windows services the plug-in uses come from the system's headers (windows.h, through COM's).
// Included through platform/win/win.h only.
#pragma once

#include "platform/com/com.h"

namespace win::detail {
using ProcessEntry = BOOL (*)(HINSTANCE instance, DWORD reason, void* reserved);
// Linked into a program rather than a library, the image's DllMain is never called: attach runs
// at static initialisation, and detach at exit, as on Linux. Answers true when it did.
bool AttachProgram(ProcessEntry entry);
}  // namespace win::detail

// The library's entry point, in the DllMain convention: the C runtime calls it after its own
// initialisation on attach and before its clean-up on detach.
#define WIN_PROCESS_ENTRY(function)                                                   \
  extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) { \
    return function(instance, reason, reserved);                                      \
  }                                                                                   \
  namespace {                                                                         \
  BOOL WinProcessEntry_(HINSTANCE instance, DWORD reason, void* reserved) {           \
    return function(instance, reason, reserved);                                      \
  }                                                                                   \
  [[maybe_unused]] const bool winProgramAttached_ =                                   \
      ::win::detail::AttachProgram(&WinProcessEntry_);                                \
  }                                                                                   \
  static_assert(true)
