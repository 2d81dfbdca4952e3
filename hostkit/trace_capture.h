// What a plug-in writes to the trace facility of the host maker's support library (kelso): the
// host's log, where a plug-in says what its result codes cannot, such as why a file failed to
// open. The facility lives inside the plug-in and is set through the environment: KELSO_TRACE
// picks categories and levels, KELSO_TRACE_FILE the file its lines go to.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hostkit {

// "<thread> <category> <level> text\r\n"
struct TraceLine {
  std::string category;
  int32_t level = 0;
  std::string text;
};
std::optional<TraceLine> ParseTraceLine(std::string_view line);

class TraceCapture {
 public:
  // Call before the plug-in traces anything (before loading it). When the user traces nothing,
  // errors (level 1 of every category) go to a file of the capture's own; when the user names a
  // trace file, it is read from its end as it is now; when the user traces to standard error,
  // the lines stay there and nothing is captured, unless `copyToStderr`: the lines then go to a
  // file of the capture's own too, which copies them to standard error as they come (and all
  // of them by the time the capture ends), so that the host can still read them back.
  static std::unique_ptr<TraceCapture> Start(bool copyToStderr = false);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The lines written since the last call (or the start), copied to standard error first when
  // the capture copies them there.
  std::vector<TraceLine> Take();

 private:
  TraceCapture(int fd, int64_t offset, std::string temporary = {})
      : fd_(fd), offset_(offset), temporary_(std::move(temporary)) {}
  // Reads what the file holds from `offset` on, moving it; `read_` serialises the reads.
  std::string ReadFrom(int64_t& offset);
  // Copies the lines written since the last copy to standard error; `all`: the unended too.
  void CopyToStderr(bool all);
  void StartCopying();

  int fd_;
  int64_t offset_;
  std::mutex read_;  // one read of the file at a time: on Windows a read is a seek and a read
  // The copy to standard error: its place in the file, the thread and how it is stopped.
  std::mutex copy_;
  int64_t copied_ = 0;
  std::string copyPartial_;
  std::thread copier_;
  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stop_ = false;
  std::string temporary_;  // a file of the capture's own, removed with it (Windows)
  std::string partial_;    // a line not yet ended
};

}  // namespace hostkit
