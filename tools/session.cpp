// Loading the plug-in, opening a file through it, and what its answers mean.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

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

Session::Session(const Options& options) : trace_(hostkit::TraceCapture::Start()) {
  std::string error, source;
  const std::string path = PluginPath(options, &source);
  if (options.verbose)
    std::fprintf(stderr, "tarnwick: plug-in %s (%s)\n", path.c_str(), source.c_str());
  plugin_ = hostkit::Plugin::Load(path, &error);
  if (!plugin_) throw Failure(kExitLoad, error);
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

Session::~Session() {
  if (file_ && file_->privateData != nullptr) host_->Close(*file_);
  if (started_) host_->Shutdown();
}

ImportResult Session::TryOpen(const std::string& path) {
  // Say plainly when the file itself is the problem, before the plug-in guesses at it.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    throw Failure(kExitIo, "cannot read \"" + path + "\": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw Failure(kExitIo, "\"" + path + "\" is a folder, not a file");
  if (access(path.c_str(), R_OK) != 0) {
    throw Failure(kExitIo, "cannot read \"" + path + "\": " + std::strerror(errno));
  }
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

std::string Session::OpenFailure(const std::string& path, ImportResult result) const {
  return "\"" + path + "\": " + ResultMessage(Request::Open, result, openReason_);
}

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
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Progress::Progress(const std::string& what, int64_t total, bool enabled)
    : what_(what), total_(total), on_(enabled && total > 0 && isatty(STDERR_FILENO)) {}

Progress::~Progress() {
  if (on_ && lastDrawn_ >= 0) std::fprintf(stderr, "\r\033[K");
}

void Progress::Update(int64_t done) {
  if (!on_) return;
  const int64_t now = NowMs();
  if (done < total_ && now - lastMs_ < 100) return;  // a few redraws a second are enough
  lastMs_ = now;
  constexpr int kWidth = 30;
  const int filled = int(done * kWidth / total_);
  std::string bar(size_t(filled), '#');
  bar.resize(kWidth, '.');
  std::fprintf(stderr, "\r%s [%s] %3d%% %lld/%lld", what_.c_str(), bar.c_str(),
               int(done * 100 / total_), static_cast<long long>(done),
               static_cast<long long>(total_));
  std::fflush(stderr);
  lastDrawn_ = done;
}

}  // namespace tool
