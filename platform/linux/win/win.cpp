// Sleep, critical sections, the performance counter and process attach/detach, on std and libc.
#include "platform/win/win.h"  // this stand-in, on Linux

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::mutex clockMutex;
std::function<int64_t()> counterOverride;
std::function<int64_t()> frequencyOverride;
std::atomic<bool> counterOverridden{false};
std::atomic<bool> frequencyOverridden{false};
std::atomic<int32_t> frequencyQueries{0};

// One image, one entry: the library that names it gets its detach at unload.
ProcessEntry processEntry = nullptr;
HINSTANCE processInstance = nullptr;

void DetachProcess() {
  if (ProcessEntry entry = processEntry) entry(processInstance, DLL_PROCESS_DETACH, nullptr);
}

}  // namespace

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD /*spin*/) {
  return cs ? 1 : 0;
}
void DeleteCriticalSection(CRITICAL_SECTION* /*cs*/) {}
void EnterCriticalSection(CRITICAL_SECTION* cs) { cs->mutex.lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { cs->mutex.unlock(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return 0;
  if (counterOverridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(clockMutex);
    if (counterOverride) {
      count->QuadPart = counterOverride();
      return 1;
    }
  }
  count->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  return 1;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return 0;
  frequencyQueries.fetch_add(1);
  if (frequencyOverridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(clockMutex);
    if (frequencyOverride) {
      frequency->QuadPart = frequencyOverride();
      return 1;
    }
  }
  frequency->QuadPart = 1'000'000'000;
  return 1;
}

namespace win {

namespace detail {
BOOL AttachProcess(ProcessEntry entry, HINSTANCE instance) {
  processEntry = entry;
  processInstance = instance;
  BOOL result = entry(instance, DLL_PROCESS_ATTACH, nullptr);
  // Registered after the static objects constructed so far, so detach runs before they go.
  std::atexit(DetachProcess);
  return result;
}
}  // namespace detail

namespace testing {
void SetPerformanceCounter(std::function<int64_t()> counter) {
  std::lock_guard lock(clockMutex);
  counterOverridden = static_cast<bool>(counter);
  counterOverride = std::move(counter);
}
void SetPerformanceFrequency(std::function<int64_t()> frequency) {
  std::lock_guard lock(clockMutex);
  frequencyOverridden = static_cast<bool>(frequency);
  frequencyOverride = std::move(frequency);
}
int32_t FrequencyQueries() { return frequencyQueries.load(); }
}  // namespace testing

}  // namespace win
