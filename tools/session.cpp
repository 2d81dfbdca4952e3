// Loading the plug-in, opening a file through it, and what its answers mean.
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <io.h>
#include <sys/stat.h>
#else
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/tarnwick.h"

namespace tool {

std::string PluginPath(const Options& options, std::string* source) {
  // Installed, the plug-in is in the library folder beside the program's; in the build tree it
  // is one folder up.
  const std::string dir = hostkit::ProgramDir();
  std::vector<std::string> candidates;
  if (!dir.empty()) {
    candidates = {dir + "/" TARNWICK_PLUGIN_FROM_BIN, dir + "/" TARNWICK_PLUGIN_NAME,
                  dir + "/../" TARNWICK_PLUGIN_NAME};
  }
  std::string error;
  auto choice =
      hostkit::ChoosePlugin(options.plugin, "--plugin", candidates, "beside the program", &error);
  if (!choice) throw Failure(kExitLoad, error);
  if (source) *source = choice->source;
  return choice->path;
}

Session::Session(const Options& options) : trace_(hostkit::TraceCapture::Start(true)) {
  std::string error, source;
  const std::string path = PluginPath(options, &source);
  if (options.verbose)
    std::fprintf(stderr, "tarnwick: plug-in %s (%s)\n", path.c_str(), source.c_str());
  plugin_ = hostkit::Plugin::Load(path, &error);
  // Say where the name came from: a TARNWICK_PLUGIN left in the environment is easily forgotten.
  if (!plugin_) throw Failure(kExitLoad, error + " (" + source + ")");
  host_ = std::make_unique<hostkit::Host>(plugin_->entry());
  // The program asks the plug-in for every frame it wants; the cache only has to hold the few
  // the plug-in decodes on the way, not the whole file: a bound in bytes keeps a dozen frames of
  // 720p and one of 2160p.
  host_->SetCacheByteLimit(kCacheBytes);
  const ImportResult r = host_->Startup();
  if (r != kImportDone) {
    throw Failure(kExitPlugin, "the plug-in did not start: " + ResultMessage(Request::Info, r));
  }
  started_ = true;
}

// The file is closed before the plug-in is shut down. The test is on privateData and not on the
// result of the open, so a failed open that left data behind is closed too.
Session::~Session() {
  if (file_ && file_->privateData != nullptr) host_->Close(*file_);
  if (started_) host_->Shutdown();
}

ImportResult Session::TryOpen(const std::string& path) {
  // Say plainly when the file itself is the problem, before the plug-in guesses at it.
  std::error_code ec;
  if (path == "-" && !std::filesystem::exists(FsPath(path), ec))
    throw Failure(kExitUsage,
                  "the input cannot be standard input (\"-\"): the plug-in opens a file by its "
                  "name and seeks in it; name the file");
#ifdef _WIN32
  const std::wstring wide = FsPath(path).wstring();
  struct _stat64 st;
  if (_wstat64(wide.c_str(), &st) != 0) {
    throw Failure(kExitIo, "cannot read \"" + path + "\": " + std::strerror(errno));
  }
  if (st.st_mode & _S_IFDIR) throw Failure(kExitIo, "\"" + path + "\" is a folder, not a file");
  if (_waccess(wide.c_str(), 4) != 0) {
    throw Failure(kExitIo, "cannot read \"" + path + "\": " + std::strerror(errno));
  }
#else
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    throw Failure(kExitIo, "cannot read \"" + path + "\": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw Failure(kExitIo, "\"" + path + "\" is a folder, not a file");
  if (access(path.c_str(), R_OK) != 0) {
    throw Failure(kExitIo, "cannot read \"" + path + "\": " + std::strerror(errno));
  }
#endif
  file_ = std::make_unique<hostkit::File>(path);
  if (trace_) trace_->Take();  // what came before is not about this open
  const ImportResult r = host_->Open(*file_);
  if (r != kImportDone) {
    openReason_ = trace_ ? hostkit::TracedReason(trace_->Take(), "Open", r) : "";
    return r;
  }
  const ImportResult info = host_->FileInfo(*file_);
  if (info != kImportDone) {
    throw Failure(kExitPlugin, "\"" + path + "\": " + ResultMessage(Request::Info, info));
  }
  return r;
}

hostkit::File& Session::Open(const std::string& path) {
  const ImportResult r = TryOpen(path);
  if (r != kImportDone) throw Failure(kExitPlugin, OpenFailure(path, r), r);
  return *file_;
}

// Uses the reason left by the last TryOpen, so it is meant to be called right after that one
// failed.
std::string Session::OpenFailure(const std::string& path, ImportResult result) const {
  return "\"" + path + "\": " + ResultMessage(Request::Open, result, openReason_);
}

// Empty when the information was not fetched or the file has no video, so callers need only this
// one test.
std::optional<VideoFacts> Video(const hostkit::File& file) {
  const FileInfoRecord& i = file.info;
  if (!file.haveInfo || !i.hasVideo) return std::nullopt;
  VideoFacts v{};
  v.width = i.width;
  v.height = i.height;
  v.aspectX = i.pixelAspectX;
  v.aspectY = i.pixelAspectY;
  v.rate = i.videoRate;
  v.scale = i.videoScale;
  // The duration counts in units of 1/rate second, and a frame lasts `scale` of them: 300300 at
  // scale 1001 is 300 frames. A part of a frame at the end is dropped, and a scale of 0 gives 0
  // frames rather than a division by zero.
  v.frames = v.scale ? int64_t(i.videoDuration) / v.scale : 0;
  v.ticksPerFrame = hostkit::TicksPerFrame(v.rate, v.scale);
  return v;
}

std::optional<AudioFacts> Audio(const hostkit::File& file) {
  const FileInfoRecord& i = file.info;
  if (!file.haveInfo || !i.hasAudio) return std::nullopt;
  AudioFacts a{};
  a.channels = i.audioChannels;
  a.sampleRate = i.audioSampleRate;
  a.sampleType = i.audioSampleType;
  a.frames = i.audioFrames;
  return a;
}

const char* SampleTypeName(uint32_t type) {
  switch (type) {
    case kSampleUInt8:
      return "8-bit unsigned integer";
    case kSampleInt16:
      return "16-bit integer";
    case kSampleInt24:
      return "24-bit integer";
    case kSampleInt32:
      return "32-bit integer";
    case kSampleFloat32:
      return "32-bit float";
    case kSampleFloat64:
      return "64-bit float";
    default:
      return "unknown";
  }
}

const char* SampleFormatName(uint32_t type) {
  switch (type) {
    case kSampleUInt8:
      return "u8";
    case kSampleInt16:
      return "s16";
    case kSampleInt24:
      return "s24";
    case kSampleInt32:
      return "s32";
    case kSampleFloat32:
      return "flt";
    case kSampleFloat64:
      return "dbl";
    default:
      return "unknown";
  }
}

namespace {
// The steady clock does not jump when the system time is set, so the interval between redraws
// stays right.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

namespace {

#ifdef _WIN32
// A console that takes the terminal's control sequences (Windows 10 on), asked for once.
bool ProgressTerminal() {
  static const bool on = [] {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return _isatty(_fileno(stderr)) && GetConsoleMode(err, &mode) &&
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }();
  return on;
}
#else
bool ProgressTerminal() { return isatty(STDERR_FILENO); }
#endif

}  // namespace

Progress::Progress(const std::string& what, int64_t total, bool enabled)
    : what_(what), total_(total), on_(enabled && total > 0 && ProgressTerminal()) {}

Progress::~Progress() {
  // Goes back to the start of the line and erases it, so that later messages do not run into the
  // bar. Nothing is sent if no bar was drawn.
  if (on_ && lastDrawn_ >= 0) std::fprintf(stderr, "\r\033[K");
}

namespace {

// Columns of the terminal on standard error, read at each redraw so that a resized window is
// followed; 80 when it does not say.
int TerminalColumns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
#else
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

std::string Remaining(int64_t ms) {
  const int64_t s = (ms + 999) / 1000;
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld left", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld left", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  return text;
}

}  // namespace

std::string Progress::Line(int64_t done, int64_t elapsedMs, int columns) const {
  // "what [#####.....]  42% 123/456 0:12 left", one column short of the width so that the
  // cursor never wraps (a wrapped line leaves its first half behind at the next redraw).
  std::string tail = " " + std::to_string(done * 100 / total_) + "% " + std::to_string(done) + "/" +
                     std::to_string(total_);
  if (done > 0 && done < total_ && elapsedMs >= 1000)
    tail += " " + Remaining(elapsedMs * (total_ - done) / done);
  const int room = columns - 1 - int(what_.size()) - int(tail.size()) - 3;
  std::string line = what_;
  if (room >= 5) {
    const int width = std::min(room, 40);
    std::string bar(size_t(done * width / total_), '#');
    bar.resize(size_t(width), '.');
    line += " [" + bar + "]";
  }
  line += tail;
  if (int(line.size()) > columns - 1) line.resize(size_t(std::max(columns - 1, 0)));
  return line;
}

void Progress::Update(int64_t done) {
  if (!on_) return;
  const int64_t now = NowMs();
  if (startMs_ < 0) startMs_ = now;
  if (done < total_ && now - lastMs_ < 100) return;  // a few redraws a second are enough
  lastMs_ = now;
  std::fprintf(stderr, "\r\033[K%s", Line(done, now - startMs_, TerminalColumns()).c_str());
  std::fflush(stderr);
  lastDrawn_ = done;
}

}  // namespace tool
