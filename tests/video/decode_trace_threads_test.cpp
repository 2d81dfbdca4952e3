// Decodes of different files on different threads share the trace's cached values: each is read
// and written whole, so lines stay intact while the settings change under them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kelso/kelso.h"
#include "platform/win/win.h"
#include "video/decode_trace.h"

namespace {

// Two threads each trace 400 frame numbers into one shared list of lines while a third keeps
// switching the trace setting between "Tarnwick:6" and "Other:6". Once the threads have joined,
// one more frame is traced under a known setting and the sink is taken out. The main thread then
// checks the start, middle and end of each collected line.
TEST(DecodeTraceThreads, LinesStayWholeWhileSettingsChange) {
  std::mutex mu;
  std::vector<std::string> lines;
  kelso::debug::testing::SetTraceSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  kelso::debug::SetTrace("Tarnwick:6");
  constexpr int kDecodes = 400;
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; !stop; ++i) kelso::debug::SetTrace(i % 2 ? "Tarnwick:6" : "Other:6");
  });
  std::vector<std::thread> decoders;
  for (int t = 0; t < 2; ++t)
    decoders.emplace_back([t] {
      // Thread 0 passes 0 to 399 and thread 1 passes 400 to 799, so 9999 below can only come from
      // the last call.
      for (int i = 0; i < kDecodes; ++i)
        Tarnwick::decode_trace::StopTimerAndTrace(Tarnwick::decode_trace::StartTimer(),
                                                  uint64_t(t * kDecodes + i));
    });
  for (auto& d : decoders) d.join();
  stop = true;
  toggler.join();
  // The toggler may have stopped on either setting; frame 9999 needs this one to be traced.
  kelso::debug::SetTrace("Tarnwick:6");
  Tarnwick::decode_trace::StopTimerAndTrace(Tarnwick::decode_trace::StartTimer(), 9999);
  kelso::debug::testing::SetTraceSink({});

  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines.back().find("> <Tarnwick> <6> Frame 9999 decoded in "));
  for (const std::string& line : lines) {
    ASSERT_EQ('<', line.front()) << line;
    ASSERT_NE(std::string::npos, line.find("> <Tarnwick> <6> Frame ")) << line;
    ASSERT_EQ(" ms.\r\n", line.substr(line.size() - 6)) << line;
  }
  EXPECT_LE(win::testing::FrequencyQueries(), 2);
}

}  // namespace
