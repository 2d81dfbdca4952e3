#include "hostkit/trace_capture.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdio>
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

#ifdef _WIN32
int SetEnv(const char* name, const char* value) { return _putenv_s(name, value); }
void UnsetEnv(const char* name) { _putenv_s(name, ""); }
int ProcessId() { return _getpid(); }
int OpenTrace(const char* file) { return _open(file, _O_RDONLY | _O_CREAT | _O_BINARY, 0666); }
int64_t SeekEnd(int fd) { return _lseeki64(fd, 0, SEEK_END); }
void CloseTrace(int fd) { _close(fd); }
int64_t ReadTrace(int fd, char* buffer, size_t size, int64_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _read(fd, buffer, static_cast<unsigned>(size));
}
#else
int SetEnv(const char* name, const char* value) { return ::setenv(name, value, 1); }
void UnsetEnv(const char* name) { ::unsetenv(name); }
int ProcessId() { return ::getpid(); }
int OpenTrace(const char* file) { return ::open(file, O_RDONLY | O_CREAT | O_CLOEXEC, 0666); }
int64_t SeekEnd(int fd) { return ::lseek(fd, 0, SEEK_END); }
void CloseTrace(int fd) { ::close(fd); }
int64_t ReadTrace(int fd, char* buffer, size_t size, int64_t offset) {
  return ::pread(fd, buffer, size, offset);
}
#endif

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

std::unique_ptr<TraceCapture> TraceCapture::Start(bool copyToStderr) {
  // Settings that a host made in a parent process, for a capture of its own, are not the user's:
  // they name the parent's file by its /proc name, which here is another file or none.
  constexpr const char* kOwner = "HOSTKIT_TRACE_OWNER";
  const std::string self = std::to_string(ProcessId());
  if (const char* owner = std::getenv(kOwner); owner != nullptr && self != owner) {
    UnsetEnv("KELSO_TRACE");
    UnsetEnv("KELSO_TRACE_FILE");
    UnsetEnv(kOwner);
  }
  // Errors of every category, unless the user chose what to trace.
  const bool userSettings = std::getenv("KELSO_TRACE") != nullptr;
  if (!userSettings && SetEnv("KELSO_TRACE", "*:1") != 0) return nullptr;
  const char* file = std::getenv("KELSO_TRACE_FILE");
  if (file && *file) {
    const int fd = OpenTrace(file);
    const int64_t end = fd >= 0 ? SeekEnd(fd) : -1;
    if (end < 0) {
      if (fd >= 0) CloseTrace(fd);
      return nullptr;  // not there yet: the plug-in makes it, and the lines are the user's
    }
    return std::unique_ptr<TraceCapture>(new TraceCapture(fd, end));
  }
  if (userSettings && !copyToStderr) return nullptr;  // the user reads them on standard error
  std::unique_ptr<TraceCapture> capture;
#ifdef _WIN32
  // A temporary file of our own, removed when the capture ends.
  char folder[MAX_PATH + 1], name[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "kel", 0, name) == 0)
    return nullptr;
  const int fd = OpenTrace(name);
  if (fd < 0 || SetEnv("KELSO_TRACE_FILE", name) != 0 || SetEnv(kOwner, self.c_str()) != 0) {
    if (fd >= 0) CloseTrace(fd);
    DeleteFileA(name);
    return nullptr;
  }
  capture.reset(new TraceCapture(fd, 0, name));
#else
  // A file that is never on disk: the plug-in opens it again by its /proc name.
  const int fd = ::memfd_create("kelso-trace", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (::setenv("KELSO_TRACE_FILE", name.c_str(), 1) != 0 ||
      ::setenv(kOwner, self.c_str(), 1) != 0) {
    ::close(fd);
    return nullptr;
  }
  capture.reset(new TraceCapture(fd, 0));
#endif
  if (userSettings) capture->StartCopying();
  return capture;
}

void TraceCapture::StartCopying() {
  // A few copies a second keep the lines beside what the host says at the time.
  copier_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopSignal_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; }))
      CopyToStderr(false);
  });
}

void TraceCapture::CopyToStderr(bool all) {
  std::lock_guard<std::mutex> lock(copy_);
  copyPartial_ += ReadFrom(copied_);
  const size_t end = all ? copyPartial_.size() : copyPartial_.rfind('\n') + 1;
  if (end == 0 || end > copyPartial_.size()) return;
  std::fwrite(copyPartial_.data(), 1, end, stderr);
  std::fflush(stderr);
  copyPartial_.erase(0, end);
}

TraceCapture::~TraceCapture() {
  if (copier_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      stop_ = true;
    }
    stopSignal_.notify_one();
    copier_.join();
    CopyToStderr(true);
  }
  CloseTrace(fd_);
#ifdef _WIN32
  if (!temporary_.empty()) DeleteFileA(temporary_.c_str());
#endif
}

std::string TraceCapture::ReadFrom(int64_t& offset) {
  std::lock_guard<std::mutex> lock(read_);
  std::string text;
  char buffer[4096];
  for (;;) {
    const int64_t n = ReadTrace(fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    offset += n;
    text.append(buffer, size_t(n));
  }
  return text;
}

std::vector<TraceLine> TraceCapture::Take() {
  // What the host reads back has been shown first: a message made of it comes after its lines.
  if (copier_.joinable()) CopyToStderr(false);
  partial_ += ReadFrom(offset_);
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
