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

namespace {

struct Meaning {
  ImportResult result;
  const char* text;
  const char* withReason = nullptr;  // what stays of `text` when a reason says why; null: all
};

// What each result means, whatever the request.
constexpr Meaning kMeanings[] = {
    {kImportAudioStartPastEnd, "the audio start lies past the end of the audio"},
    {kImportBadFormat, "the video cannot be delivered as frames (no usable video format)"},
    {kImportUnsupported, "the plug-in declined the request"},
    {kImportProtected, "the file is protected (DRM) and cannot be opened"},
    {kImportNoDuration, "the file's length or frame timing cannot be found"},
    {kImportOutputQueryFailed, "the chosen stream's output format cannot be read"},
    {kImportReaderCreateFailed,
     "the file cannot be opened: it is not a Windows Media file, or it is damaged",
     "the file cannot be opened"},
    {kImportNoStream, "no usable video or audio stream"},
    {kImportAudioOpenFailed, "the file's audio cannot be opened"},
    {kImportNoAudioFrames, "the audio ended early: the reader gave no samples"},
    {kImportCannotCreate, "the plug-in cannot create its importer object"},
    {kImportBadIndex, "no such format"},
};

const char* GeneralFailure(Request request) {
  switch (request) {
    case Request::Open:
      return "the file cannot be read";
    case Request::Fetch:
      return "the frame cannot be decoded";
    case Request::Audio:
      return "the audio cannot be read";
    default:
      return "the request failed";
  }
}

std::string ExeDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, size_t(n))).parent_path().string();
}

}  // namespace

std::string ResultMessage(Request request, ImportResult result, const std::string& reason) {
  std::string text;
  if (result == kImportFailed) {
    text = GeneralFailure(request);
  } else {
    for (const auto& m : kMeanings) {
      if (m.result == result) text = reason.empty() || !m.withReason ? m.text : m.withReason;
    }
  }
  if (text.empty()) text = "the plug-in failed with an unknown result";
  if (!reason.empty()) text += ": " + reason;
  return text + " (result " + std::to_string(result) + ")";
}

namespace {

// The reason the plug-in traced for a failed request: "Open failed (result 31): <reason>".
std::string TracedReason(const std::vector<hostkit::TraceLine>& lines, const std::string& request,
                         ImportResult result) {
  const std::string prefix = request + " failed (result " + std::to_string(result) + "): ";
  std::string reason;
  for (const auto& line : lines) {
    if (line.level <= 1 && line.text.rfind(prefix, 0) == 0)
      reason = line.text.substr(prefix.size());
  }
  return reason;
}

}  // namespace

std::string PluginPath(const Options& options) {
  if (!options.plugin.empty()) return options.plugin;
  // The plug-in built beside the program: next to it or one folder up, else where it was built.
  const std::string dir = ExeDir();
  for (const std::string& candidate :
       {dir + "/" TARNWICK_PLUGIN_NAME, dir + "/../" TARNWICK_PLUGIN_NAME}) {
    if (!dir.empty() && access(candidate.c_str(), R_OK) == 0) {
      return std::filesystem::path(candidate).lexically_normal().string();
    }
  }
  return TARNWICK_DEFAULT_PLUGIN;
}

Session::Session(const Options& options) : trace_(hostkit::TraceCapture::Start()) {
  std::string error;
  plugin_ = hostkit::Plugin::Load(PluginPath(options), &error);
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
    openReason_ = trace_ ? TracedReason(trace_->Take(), "Open", r) : "";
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
