#include "video/decode_trace.h"

#include <atomic>
#include <sstream>
#include <string>

#include "platform/kelso/kelso.h"
#include "platform/win/win.h"

namespace Tarnwick::decode_trace {
namespace {

constexpr char kCategory[] = "Tarnwick";
constexpr int32_t kLevel = 6;

// Shared by every open file; each value is read and written whole, so decodes on different
// threads need no lock (a race only repeats an idempotent query).
std::atomic<int64_t> counterFrequency{0};
std::atomic<int32_t> lastTraceChangeCount{-1};
std::atomic<bool> traceEnabled{false};

}  // namespace

int64_t StartTimer() {
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  return count.QuadPart;
}

void StopTimerAndTrace(int64_t startCount, uint64_t frameNumber) {
  LARGE_INTEGER endCount{};
  QueryPerformanceCounter(&endCount);
  int64_t frequency = counterFrequency.load(std::memory_order_relaxed);
  if (frequency == 0) {
    LARGE_INTEGER asked{};
    QueryPerformanceFrequency(&asked);
    frequency = asked.QuadPart;
    counterFrequency.store(frequency, std::memory_order_relaxed);
  }
  const double elapsedMs = double(endCount.QuadPart - startCount) / double(frequency) * 1000.0;

  // Tracing is asked about only when its settings moved: a decode with tracing off stays cheap.
  const int32_t changeCount = kelso::debug::TraceChangeCount();
  if (changeCount != lastTraceChangeCount.load(std::memory_order_relaxed)) {
    lastTraceChangeCount.store(changeCount, std::memory_order_relaxed);
    traceEnabled.store(
        kelso::debug::TraceEnabled(reinterpret_cast<const unsigned char*>(kCategory), kLevel, true),
        std::memory_order_relaxed);
  }
  if (!traceEnabled.load(std::memory_order_relaxed)) return;

  std::ostringstream line;
  line << "<" << kelso::threads::GetCurrentThreadID() << "> "
       << "<" << kCategory << "> "
       << "<" << kLevel << "> "
       << "Frame " << frameNumber << " decoded in " << elapsedMs << " ms."
       << "\r\n"
       << std::flush;
  kelso::debug::Trace(line.str().c_str());
}

}  // namespace Tarnwick::decode_trace
