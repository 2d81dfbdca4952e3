// The embedding library over hostkit: one plug-in and one hostkit::Host per process, shared by
// every tarnwick::Host and kept while any Host or Media holds it. hostkit's failure injection and
// call records stay out of it (records are switched off: a long-lived host would keep them all).
#include "tarnwick/tarnwick.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/stream/stream_audio.h"
#include "audio/stream/stream_choice.h"
#include "engine/asf/describe.h"
#include "engine/playlist/chain.h"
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
// Audio passed over on the way to a read that starts further on, a block at a time.
constexpr uint32_t kSkipBlock = uint32_t(1) << 16;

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
  // The audio stream chosen instead of the plug-in's own (0: none), which the library reads
  // itself; its reader is made again after a release.
  uint16_t chosenStream = 0;
  std::unique_ptr<stream_audio::Reader> chosen;
  std::optional<AudioInfo> ownAudio;  // the plug-in's, to go back to
  // Both readers give audio in order only (the plug-in's starts again at 0 and otherwise goes
  // on, as a host's reads do): where each stands.
  int64_t pluginNext = 0, chosenNext = 0;
  std::optional<std::vector<AudioStream>> streams;  // listed once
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
  // A reader of audio stream `number` as the plug-in would read it; null with `refusal` and
  // `error` set when it cannot be read.
  std::unique_ptr<stream_audio::Reader> StreamReader(uint16_t number,
                                                     stream_audio::Reader::Refusal* refusal,
                                                     std::string* error) const {
    const auto& v = info.video;
    return stream_audio::Reader::Open(
        hostkit::PathToUtf16(file.path), number, v.has_value(),
        v ? stream_audio::VideoLength(v->frames, v->rate, v->scale) : 0, refusal, error);
  }
  std::unique_ptr<stream_audio::Reader> StreamReaderOrThrow(uint16_t number) const {
    stream_audio::Reader::Refusal refusal{};
    std::string error;
    auto reader = StreamReader(number, &refusal, &error);
    if (!reader) {
      const bool absent = refusal != stream_audio::Reader::Refusal::kUnreadable;
      throw Error(absent ? Status::stream : Status::plugin, "\"" + file.path + "\": " + error);
    }
    return reader;
  }
  // `n` sample frames from where the audio in use stands, with `mutex` held.
  std::vector<std::vector<float>> Pull(uint32_t n) {
    if (chosenStream == 0) {
      Ready();
      hostkit::AudioResult got = runtime->host->ReadAudio(file, pluginNext, n);
      if (got.result != kImportDone) {
        throw Failed(hostkit::Request::Audio, got.result,
                     "audio at sample frame " + std::to_string(pluginNext) + ": ");
      }
      pluginNext += n;
      return std::move(got.channels);
    }
    std::vector<std::vector<float>> out(chosen->channels(), std::vector<float>(n));
    std::vector<float*> buffers;
    for (auto& c : out) buffers.push_back(c.data());
    if (!chosen->Read(n, buffers.data())) {
      throw Error(Status::plugin, "\"" + file.path + "\": audio at sample frame " +
                                      std::to_string(chosenNext) +
                                      ": the reader gives no more samples of the stream");
    }
    chosenNext += n;
    return out;
  }
  // `count` sample frames from `start` (within the audio), with `mutex` held.
  std::vector<std::vector<float>> ReadAudio(int64_t start, uint32_t count) {
    if (closed) throw Error(Status::argument, "\"" + file.path + "\" is closed");
    if (chosenStream != 0 && !chosen) {
      chosen = StreamReaderOrThrow(chosenStream);
      chosenNext = 0;
    }
    int64_t& next = chosenStream ? chosenNext : pluginNext;
    if (start < next) {  // back to the start, and on from there
      if (chosen) chosen->Restart();
      next = 0;
    }
    while (next < start) Pull(uint32_t(std::min<int64_t>(kSkipBlock, start - next)));
    return Pull(count);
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

// The file whose header lists the streams: for a playlist, the media file its chain leads to,
// which the plug-in plays.
std::string HeaderPath(const std::string& path) {
  const auto chain = asxchain::MediaOf(hostkit::PathToUtf16(path));
  return chain.playlist && !chain.media.empty() ? hostkit::PathFromUtf16(chain.media) : path;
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
  open->ownAudio = open->info.audio;
  return Media(std::move(open));
}

Media Host::open(const std::string& path, const AudioChoice& audio) {
  Media media = open(path);
  media.choose_audio(audio);
  return media;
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
    throw Error(Status::argument, "frame " + std::to_string(n) +
                                      (n < 0 ? " is before the start" : " is past the end") +
                                      ": \"" + path() + "\" has " + std::to_string(video->frames) +
                                      " frames (0 to " + std::to_string(video->frames - 1) + ")");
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
                                      (start < 0 ? " is before the start" : " is past the end") +
                                      ": \"" + path() + "\" has " + std::to_string(audio->frames) +
                                      " sample frames");
  }
  if (count > detail::kMaxAudioRequest) {
    throw Error(Status::argument,
                "at most " + std::to_string(detail::kMaxAudioRequest) + " sample frames a request");
  }
  count = uint32_t(std::min<int64_t>(count, audio->frames - start));
  std::lock_guard lock(open_->mutex);
  return open_->ReadAudio(start, count);
}

std::vector<AudioStream> Media::audio_streams() {
  std::lock_guard lock(open_->mutex);
  detail::Open& o = *open_;
  if (o.closed) throw Error(Status::argument, "\"" + path() + "\" is closed");
  if (!o.streams) {
    asfinfo::Description header;
    std::string error;
    const std::string described = HeaderPath(path());
    if (!asfinfo::Describe(described, &header, &error)) {
      throw Error(Status::stream, "\"" + path() + "\": its streams cannot be listed (" + error +
                                      "); choose the stream by its number");
    }
    // Where the header states no bit rate, the plug-in's open measures it from the data.
    if (o.ownAudio &&
        std::any_of(header.streams.begin(), header.streams.end(),
                    [](const asfinfo::Stream& s) { return s.kind == "audio" && s.bitrate == 0; })) {
      asfinfo::DataScan data;
      asfinfo::ScanData(described, &header, &data, &error);
    }
    const auto own = o.ownAudio ? stream_choice::ChosenStream(header, "audio") : std::nullopt;
    std::vector<AudioStream> streams;
    for (const asfinfo::Stream& s : header.streams) {
      if (s.kind != "audio") continue;
      AudioStream a;
      a.number = s.number;
      a.language = s.language;
      if (!s.language.empty()) a.language_name = stream_choice::LanguageName(s.language);
      a.codec = s.codecName;
      a.codec_long_name = s.codecLongName;
      a.is_default = own && own->number == s.number;
      stream_audio::Reader::Refusal refusal{};
      if (const auto reader = o.StreamReader(s.number, &refusal, &a.error)) {
        a.channels = reader->channels();
        a.sample_rate = reader->sampleRate();
        a.frames = reader->frames();
      }
      streams.push_back(std::move(a));
    }
    o.streams = std::move(streams);
  }
  std::vector<AudioStream> out = *o.streams;
  for (AudioStream& a : out)
    a.is_chosen = o.chosenStream ? a.number == o.chosenStream : a.is_default;
  return out;
}

void Media::choose_audio(const AudioChoice& choice) {
  std::lock_guard lock(open_->mutex);
  detail::Open& o = *open_;
  if (o.closed) throw Error(Status::argument, "\"" + path() + "\" is closed");
  if (choice.stream != 0 && !choice.language.empty())
    throw Error(Status::argument,
                "a stream number and a language each choose the stream: give one");
  if (choice.stream == 0 && choice.language.empty()) {
    o.chosen.reset();
    o.chosenStream = 0;
    o.info.audio = o.ownAudio;
    return;
  }
  asfinfo::Description header;
  std::string error;
  const bool described = asfinfo::Describe(HeaderPath(path()), &header, &error);
  const stream_choice::Chosen chosen = stream_choice::ChooseAudio(
      path(), described ? &header : nullptr, error,
      {choice.stream ? std::to_string(choice.stream) : "", choice.language});
  switch (chosen.outcome) {
    case stream_choice::Chosen::Outcome::kChosen:
      break;
    case stream_choice::Chosen::Outcome::kMalformed:
      throw Error(Status::argument, "a choice of audio stream " + chosen.why);
    case stream_choice::Chosen::Outcome::kUnmet:
      throw Error(Status::stream, chosen.why);
  }
  auto reader = o.StreamReaderOrThrow(chosen.number);
  if (reader->channels() == 0 || reader->sampleRate() == 0 || reader->frames() < 0) {
    throw Error(Status::plugin, "\"" + path() + "\": stream " + std::to_string(chosen.number) +
                                    " gives no audio the library can read");
  }
  o.info.audio = AudioInfo{reader->channels(), reader->sampleRate(), reader->frames()};
  o.chosen = std::move(reader);
  o.chosenStream = chosen.number;
  o.chosenNext = 0;
}

void Media::close() {
  std::lock_guard lock(open_->mutex);
  if (open_->file.privateData != nullptr) open_->runtime->host->Close(open_->file);
  open_->chosen.reset();
  open_->closed = true;
}

void Media::release() {
  std::lock_guard lock(open_->mutex);
  if (open_->closed) return;
  open_->chosen.reset();  // made again, and read up to where it stood, by the next read
  if (open_->released) return;
  open_->runtime->host->Release(open_->file);
  open_->released = true;
}

}  // namespace tarnwick
