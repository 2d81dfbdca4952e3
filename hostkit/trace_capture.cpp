#include "hostkit/trace_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace hostkit {
namespace {

// The next "<...> " field of `line`, consumed; nullopt when the line does not go on with one.
std::optional<std::string_view> Field(std::string_view& line) {
  if (line.empty() || line.front() != '<') return std::nullopt;
  const size_t close = line.find("> ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view field = line.substr(1, close - 1);
  line.remove_prefix(close + 2);
  return field;
}

}  // namespace

std::optional<TraceLine> ParseTraceLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto thread = Field(line);
  const auto category = Field(line);
  const auto level = Field(line);
  if (!thread || !category || !level) return std::nullopt;
  TraceLine parsed;
  const auto [end, error] =
      std::from_chars(level->data(), level->data() + level->size(), parsed.level);
  if (error != std::errc() || end != level->data() + level->size()) return std::nullopt;
  parsed.category = std::string(*category);
  parsed.text = std::string(line);
  return parsed;
}

std::unique_ptr<TraceCapture> TraceCapture::Start() {
  // Settings that a host made in a parent process, for a capture of its own, are not the user's:
  // they name the parent's file by its /proc name, which here is another file or none.
  constexpr const char* kOwner = "HOSTKIT_TRACE_OWNER";
  const std::string self = std::to_string(::getpid());
  if (const char* owner = std::getenv(kOwner); owner != nullptr && self != owner) {
    ::unsetenv("KELSO_TRACE");
    ::unsetenv("KELSO_TRACE_FILE");
    ::unsetenv(kOwner);
  }
  // Errors of every category, unless the user chose what to trace.
  const bool userSettings = std::getenv("KELSO_TRACE") != nullptr;
  if (!userSettings && ::setenv("KELSO_TRACE", "*:1", 1) != 0) return nullptr;
  const char* file = std::getenv("KELSO_TRACE_FILE");
  if (file && *file) {
    const int fd = ::open(file, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    const off_t end = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    if (end < 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;  // not there yet: the plug-in makes it, and the lines are the user's
    }
    return std::unique_ptr<TraceCapture>(new TraceCapture(fd, end));
  }
  if (userSettings) return nullptr;  // the user reads them on standard error
  // A file that is never on disk: the plug-in opens it again by its /proc name.
  const int fd = ::memfd_create("kelso-trace", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (::setenv("KELSO_TRACE_FILE", name.c_str(), 1) != 0 ||
      ::setenv(kOwner, self.c_str(), 1) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TraceCapture>(new TraceCapture(fd, 0));
}

TraceCapture::~TraceCapture() { ::close(fd_); }

std::vector<TraceLine> TraceCapture::Take() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset_);
    if (n <= 0) break;
    offset_ += n;
    partial_.append(buffer, size_t(n));
  }
  std::vector<TraceLine> lines;
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto line = ParseTraceLine(std::string_view(partial_).substr(start, nl - start)))
      lines.push_back(std::move(*line));
  }
  partial_.erase(0, start);
  return lines;
}

}  // namespace hostkit
