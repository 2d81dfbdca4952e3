// The few Windows services the plug-in uses, for Linux: Sleep, critical sections, interlocked
// operations, the performance counter, and process attach/detach. Included through
// platform/win/win.h only; on Windows the system's own headers stand here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/com/com.h"

using DWORD = uint32_t;

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// Attach and detach follow the library's load and unload. The library defines its DllMain-style
// function and names it once, at the end of one source file, with WIN_PROCESS_ENTRY(function):
// attach runs during that file's static initialisation (after the objects defined above it),
// detach at unload before the destruction of every static object constructed until then. The
// instance handle passed is an address inside the library's image. Tests may call the function
// directly.
using HINSTANCE = const void*;
using ProcessEntry = BOOL (*)(HINSTANCE instance, DWORD reason, void* reserved);

namespace win::detail {
// Runs `entry` for attach now and registers its detach for unload. Answers attach's result.
BOOL AttachProcess(ProcessEntry entry, HINSTANCE instance);
}  // namespace win::detail

#define WIN_PROCESS_ENTRY(function)                                               \
  namespace {                                                                     \
  BOOL WinProcessEntry_(HINSTANCE instance, DWORD reason, void* reserved) {       \
    return function(instance, reason, reserved);                                  \
  }                                                                               \
  [[maybe_unused]] const BOOL winProcessAttached_ = ::win::detail::AttachProcess( \
      &WinProcessEntry_, reinterpret_cast<HINSTANCE>(&WinProcessEntry_));         \
  }                                                                               \
  static_assert(true)

void Sleep(DWORD milliseconds);

struct CRITICAL_SECTION {
  std::recursive_mutex mutex;
};
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spin);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);

inline int32_t InterlockedIncrement(std::atomic<int32_t>* v) { return v->fetch_add(1) + 1; }
inline int32_t InterlockedDecrement(std::atomic<int32_t>* v) { return v->fetch_sub(1) - 1; }
inline int32_t InterlockedExchange(std::atomic<int32_t>* v, int32_t x) { return v->exchange(x); }

// The monotonic clock in nanoseconds (frequency 1e9), unless a test installs its own.
struct LARGE_INTEGER {
  int64_t QuadPart;
};
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

namespace win::testing {
// Empty functions restore the clock.
void SetPerformanceCounter(std::function<int64_t()> counter);
void SetPerformanceFrequency(std::function<int64_t()> frequency);
int32_t FrequencyQueries();
}  // namespace win::testing
