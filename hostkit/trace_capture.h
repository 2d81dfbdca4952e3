// What a plug-in writes to the trace facility of the host maker's support library (kelso): the
// host's log, where a plug-in says what its result codes cannot, such as why a file failed to
// open. The facility lives inside the plug-in and is set through the environment: KELSO_TRACE
// picks categories and levels, KELSO_TRACE_FILE the file its lines go to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // the lines stay there and nothing is captured.
  static std::unique_ptr<TraceCapture> Start();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The lines written since the last call (or the start).
  std::vector<TraceLine> Take();

 private:
  TraceCapture(int fd, int64_t offset, std::string temporary = {})
      : fd_(fd), offset_(offset), temporary_(std::move(temporary)) {}
  int fd_;
  int64_t offset_;
  std::string temporary_;  // a file of the capture's own, removed with it (Windows)
  std::string partial_;    // a line not yet ended
};

}  // namespace hostkit
