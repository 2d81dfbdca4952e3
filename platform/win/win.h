// The few Windows services the plug-in uses: Sleep, critical sections, interlocked operations,
// the performance counter, and process attach/detach.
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
BOOL QueryPerformanceCounter(int64_t* count);
BOOL QueryPerformanceFrequency(int64_t* frequency);

namespace win::testing {
// Empty functions restore the clock.
void SetPerformanceCounter(std::function<int64_t()> counter);
void SetPerformanceFrequency(std::function<int64_t()> frequency);
int32_t FrequencyQueries();
}  // namespace win::testing
