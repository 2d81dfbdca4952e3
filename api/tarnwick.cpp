// The embedding library over hostkit: one plug-in and one hostkit::Host per process, shared by
// every tarnwick::Host and kept while any Host or Media holds it. hostkit's failure injection and
// call records stay out of it (records are switched off: a long-lived host would keep them all).
#include "tarnwick/tarnwick.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "hostkit/hostkit.h"
#include "hostkit/results.h"
#include "hostkit/trace_capture.h"
#include "resources/resource_reader.h"

namespace tarnwick {

using Status = Error::Status;

const char* version() { return TARNWICK_VERSION; }

namespace detail {

// Frames the plug-in stores on the way to the one asked for: a bound in bytes shared by all open
// files, as the program's (a dozen frames of 720p); a caller asks for each frame it wants.
constexpr size_t kCacheBytes = size_t(64) << 20;
// One audio request at most: 2^24 sample frames (six minutes at 48 kHz, 64 MiB a channel).
constexpr uint32_t kMaxAudioRequest = uint32_t(1) << 24;

struct Runtime {
  std::string path;
  hostkit::Plugin* plugin = nullptr;  // the process's; never unloaded
  std::unique_ptr<hostkit::Host> host;
  std::mutex openMutex;  // one open at a time: its reason is read from the shared trace
  ~Runtime() {
    if (host) host->Shutdown();
  }
};

namespace {

std::mutex gMutex;
std::weak_ptr<Runtime> gRuntime;
// Loaded once per process: the plug-in's static state outlives its hosts, and the trace it
// writes must be read from the capture it started with.
hostkit::TraceCapture* gTrace = nullptr;
std::unique_ptr<hostkit::Plugin>* gPlugin = nullptr;

hostkit::TraceCapture* Trace() { return gTrace; }

std::string ChoosePath(const std::string& given) {
  // Installed, the plug-in is in a folder under the library's own; built, one folder up.
  const std::string dir = hostkit::ImageDir(reinterpret_cast<const void*>(&version));
  std::vector<std::string> candidates;
  if (!dir.empty()) {
    candidates = {dir + "/tarnwick/tarnwick-importer.so", dir + "/../tarnwick-importer.so"};
  }
  std::string error;
  auto choice = hostkit::ChoosePlugin(given, "given", candidates, "beside the library", &error);
  if (!choice) throw Error(Status::load, error);
  return choice->path;
}

}  // namespace

std::shared_ptr<Runtime> Acquire(const std::string& given) {
  const std::string path = ChoosePath(given);
  std::lock_guard lock(gMutex);
  if (auto running = gRuntime.lock()) {
    if (running->path != path) {
      throw Error(Status::load, "cannot load plug-in \"" + path + "\": this process runs \"" +
                                    running->path + "\", and a process loads one plug-in");
    }
    return running;
  }
  if (gPlugin == nullptr) {
    if (gTrace == nullptr) gTrace = hostkit::TraceCapture::Start().release();  // before the load
    std::string error;
    auto plugin = hostkit::Plugin::Load(path, &error);
    if (!plugin) throw Error(Status::load, error);
    gPlugin = new std::unique_ptr<hostkit::Plugin>(std::move(plugin));
  } else if ((*gPlugin)->path() != path) {
    throw Error(Status::load, "cannot load plug-in \"" + path + "\": this process has loaded \"" +
                                  (*gPlugin)->path() + "\", and a process loads one plug-in");
  }
  auto runtime = std::make_shared<Runtime>();
  runtime->path = path;
  runtime->plugin = gPlugin->get();
  runtime->host = std::make_unique<hostkit::Host>(runtime->plugin->entry());
  runtime->host->SetRecordCalls(false);
  runtime->host->SetCacheByteLimit(kCacheBytes);
  const ImportResult r = runtime->host->Startup();
  if (r != kImportDone) {
    runtime->host.reset();  // not started: nothing to shut down
    throw Error(Status::load,
                "the plug-in did not start: " + hostkit::ResultMessage(hostkit::Request::Info, r),
                r);
  }
  gRuntime = runtime;
  return runtime;
}

Picture Upright(const hostkit::Frame& frame) {
  Picture p;
  p.width = frame.width();
  p.height = frame.height();
  p.stride = p.width * 4;
  p.pixel_aspect_x = frame.aspectX();
  p.pixel_aspect_y = frame.aspectY();
  frame.Upright(p.pixels);
  return p;
}

struct Open {
  std::shared_ptr<Runtime> runtime;
  hostkit::File file;
  Info info;
  std::mutex mutex;  // one call at a time per file, as the plug-in needs
  Open(std::shared_ptr<Runtime> r, const std::string& path) : runtime(std::move(r)), file(path) {}
  ~Open() {
    if (file.privateData != nullptr) runtime->host->Close(file);
  }
  bool released = false;  // the readers were let go: the next read opens the file again
  bool closed = false;
  // kSelOpenFile, new or again after a release; with the runtime's open lock held.
  void OpenOrThrow() {
    hostkit::TraceCapture* trace = Trace();
    if (trace) trace->Take();  // what came before is not about this open
    const ImportResult r = runtime->host->Open(file);
    if (r != kImportDone) {
      const std::string reason = trace ? hostkit::TracedReason(trace->Take(), "Open", r) : "";
      throw Error(
          Status::plugin,
          "\"" + file.path + "\": " + hostkit::ResultMessage(hostkit::Request::Open, r, reason), r,
          reason);
    }
    released = false;
  }
  // With `mutex` held: the readers back after a release.
  void Ready() {
    if (closed) throw Error(Status::argument, "\"" + file.path + "\" is closed");
    if (!released) return;
    std::lock_guard lock(runtime->openMutex);
    OpenOrThrow();
  }
  // The frame at host time `ticks`, upright; `what` names it in a failure.
  Picture FetchAt(int64_t ticks, const std::string& what) {
    std::lock_guard lock(mutex);
    Ready();
    hostkit::FetchResult got = runtime->host->FetchAt(file, ticks);
    if (got.result != kImportDone || !got.frame) {
      throw Failed(hostkit::Request::Fetch, got.result == kImportDone ? kImportFailed : got.result,
                   what);
    }
    return Upright(*got.frame.get());
  }
  Error Failed(hostkit::Request request, ImportResult result, const std::string& what) const {
    return Error(Status::plugin,
                 "\"" + file.path + "\": " + what + hostkit::ResultMessage(request, result),
                 result);
  }
};

}  // namespace detail

namespace {

// Says plainly when the file itself is the problem, before the plug-in guesses at it.
void CheckReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Error(Status::io, "cannot read \"" + path + "\": " + std::strerror(errno));
  }
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (folder) throw Error(Status::io, "\"" + path + "\" is a folder, not a file");
}

Info Describe(const FileInfoRecord& r) {
  Info info;
  if (r.hasVideo) {
    const uint32_t scale = r.videoScale;  // packed fields: copied, not bound
    info.video = VideoInfo{.width = r.width,
                           .height = r.height,
                           .pixel_aspect_x = r.pixelAspectX,
                           .pixel_aspect_y = r.pixelAspectY,
                           .rate = r.videoRate,
                           .scale = scale,
                           .frames = scale ? int64_t(r.videoDuration) / scale : 0};
  }
  if (r.hasAudio) {
    info.audio = AudioInfo{.channels = r.audioChannels,
                           .sample_rate = uint32_t(std::lround(r.audioSampleRate)),
                           .frames = r.audioFrames};
  }
  return info;
}

}  // namespace

Host::Host(const std::string& plugin) : runtime_(detail::Acquire(plugin)) {}
Host::~Host() = default;
Host::Host(Host&&) noexcept = default;
Host& Host::operator=(Host&&) noexcept = default;

const std::string& Host::plugin_path() const { return runtime_->path; }

std::string Host::plugin_version() const { return resources::DescribeVersion(runtime_->path); }

Media Host::open(const std::string& path) {
  CheckReadable(path);
  auto open = std::make_unique<detail::Open>(runtime_, path);
  hostkit::Host& host = *runtime_->host;
  std::lock_guard lock(runtime_->openMutex);
  // Whatever object a failed open left is closed when `open` goes.
  open->OpenOrThrow();
  const ImportResult info = host.FileInfo(open->file);
  if (info != kImportDone) throw open->Failed(hostkit::Request::Info, info, "");
  open->info = Describe(open->file.info);
  return Media(std::move(open));
}

Media::Media(std::unique_ptr<detail::Open> open) : open_(std::move(open)) {}
Media::~Media() = default;
Media::Media(Media&&) noexcept = default;
Media& Media::operator=(Media&&) noexcept = default;

const std::string& Media::path() const { return open_->file.path; }
const Info& Media::info() const { return open_->info; }

Picture Media::frame(int64_t n) {
  const auto& video = open_->info.video;
  if (!video) throw Error(Status::argument, "\"" + path() + "\" has no video");
  if (n < 0 || n >= video->frames) {
    throw Error(Status::argument, "frame " + std::to_string(n) + " is past the end: \"" + path() +
                                      "\" has " + std::to_string(video->frames) + " frames");
  }
  return open_->FetchAt(hostkit::FrameTime(n, video->rate, video->scale),
                        "frame " + std::to_string(n) + ": ");
}

Picture Media::frame_at(double seconds) {
  const auto& video = open_->info.video;
  if (!video) throw Error(Status::argument, "\"" + path() + "\" has no video");
  if (!(seconds >= 0) || !(seconds < video->seconds())) {
    throw Error(Status::argument, "no frame at " + std::to_string(seconds) + " s: the video of \"" +
                                      path() + "\" lasts " + std::to_string(video->seconds()) +
                                      " s");
  }
  return open_->FetchAt(std::llround(seconds * double(hostkit::kTicksPerSecond)),
                        "the frame at " + std::to_string(seconds) + " s: ");
}

std::vector<std::vector<float>> Media::audio(int64_t start, uint32_t count) {
  const auto& audio = open_->info.audio;
  if (!audio) throw Error(Status::argument, "\"" + path() + "\" has no audio");
  if (start < 0 || start >= audio->frames) {
    throw Error(Status::argument, "audio from sample frame " + std::to_string(start) +
                                      " is past the end: \"" + path() + "\" has " +
                                      std::to_string(audio->frames));
  }
  if (count > detail::kMaxAudioRequest) {
    throw Error(Status::argument,
                "at most " + std::to_string(detail::kMaxAudioRequest) + " sample frames a request");
  }
  count = uint32_t(std::min<int64_t>(count, audio->frames - start));
  std::lock_guard lock(open_->mutex);
  open_->Ready();
  hostkit::AudioResult got = open_->runtime->host->ReadAudio(open_->file, start, count);
  if (got.result != kImportDone) {
    throw open_->Failed(hostkit::Request::Audio, got.result,
                        "audio at sample frame " + std::to_string(start) + ": ");
  }
  return std::move(got.channels);
}

void Media::close() {
  std::lock_guard lock(open_->mutex);
  if (open_->file.privateData != nullptr) open_->runtime->host->Close(open_->file);
  open_->closed = true;
}

void Media::release() {
  std::lock_guard lock(open_->mutex);
  if (open_->released || open_->closed) return;
  open_->runtime->host->Release(open_->file);
  open_->released = true;
}

}  // namespace tarnwick
