// The pieces of the `tarnwick` program: a session on one file, result messages, image and
// sound output, progress, and one function per command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"
#include "hostkit/results.h"
#include "hostkit/trace_capture.h"

namespace tool {

// A file name (bytes, WTF-8 on Windows) as std::filesystem takes it: on Windows it must not pass
// through the ANSI code page, which holds few of the names a user can give.
inline std::filesystem::path FsPath(const std::string& name) {
#ifdef _WIN32
  const std::u16string wide = hostkit::PathToUtf16(name);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
#else
  return name;
#endif
}

// Exit statuses.
enum Exit : int {
  kExitOk = 0,
  kExitPlugin = 1,    // the plug-in refused or failed a request
  kExitUsage = 2,     // bad command line
  kExitLoad = 3,      // the plug-in library cannot be loaded
  kExitIo = 4,        // a file cannot be read or written
  kExitDamaged = 5,   // `check`: the file has lost data (damaged packets, decoder errors, a cut)
  kExitNoStream = 6,  // the stream or language asked for is not an audio stream of the file
};

// A failure with the exit status it ends the program with; main prints the message.
struct Failure : std::runtime_error {
  Failure(int code, const std::string& message, std::optional<ImportResult> why = std::nullopt)
      : std::runtime_error(message), exit(code), result(why) {}
  int exit;
  std::optional<ImportResult> result;  // the plug-in's result code, when it is the plug-in's
};

// What a result code means to a person, for the request named (hostkit/results.h).
using hostkit::Request;
using hostkit::ResultMessage;

struct Options {
  std::string plugin;  // empty: the one built beside the program
  bool progress = true;
  bool verbose = false;  // say which plug-in is loaded, and from where
};

// The plug-in loaded and started; a file opened through it. Closes and shuts down when it goes.
class Session {
 public:
  explicit Session(const Options& options);
  ~Session();
  hostkit::Host& host() { return *host_; }
  const std::string& pluginPath() const { return plugin_->path(); }
  // Opens the file and asks what it holds; a Failure with the plug-in's reason otherwise.
  hostkit::File& Open(const std::string& path);
  // Like Open, but answers the open's result instead of throwing on it.
  ImportResult TryOpen(const std::string& path);
  hostkit::File& file() { return *file_; }
  // What to say of a failed open of `path`: the result's meaning, with the plug-in's reason.
  std::string OpenFailure(const std::string& path, ImportResult result) const;
  // The plug-in's trace lines since the open (or the last call); none when it is not captured.
  std::vector<hostkit::TraceLine> TakeTrace() {
    return trace_ ? trace_->Take() : std::vector<hostkit::TraceLine>{};
  }

 private:
  std::unique_ptr<hostkit::TraceCapture> trace_;  // before the plug-in: it must see the settings
  std::string openReason_;
  std::unique_ptr<hostkit::Plugin> plugin_;
  std::unique_ptr<hostkit::Host> host_;
  std::unique_ptr<hostkit::File> file_;
  bool started_ = false;
};

// Frame memory the program's cache may hold: under two frames of 2160p BGRA (31.6 MiB each).
inline constexpr size_t kCacheBytes = size_t(48) << 20;

// The plug-in path to load for these options.
// The plug-in to load: --plugin, else $TARNWICK_PLUGIN, else the installed one beside the
// program, else the build tree's; `source` says which. A Failure when there is none.
std::string PluginPath(const Options& options, std::string* source = nullptr);

// Facts of an open file as the host reads them from its FileInfoRecord.
struct VideoFacts {
  int32_t width, height;
  uint32_t aspectX, aspectY, rate, scale;
  int64_t frames, ticksPerFrame;
  double fps() const { return scale ? double(rate) / scale : 0; }
  double FrameSeconds(int64_t n) const { return rate ? double(n) * scale / rate : 0; }
};
struct AudioFacts {
  uint32_t channels;
  float sampleRate;
  uint32_t sampleType;
  int64_t frames;
};
std::optional<VideoFacts> Video(const hostkit::File& file);
// The video facts, or a Failure when the file has no video whose frames can be asked for.
VideoFacts RequireVideo(const hostkit::File& file);
std::optional<AudioFacts> Audio(const hostkit::File& file);
const char* SampleTypeName(uint32_t type);
// The sample type as ffprobe names sample formats ("s16", "flt"), "unknown" for another code.
const char* SampleFormatName(uint32_t type);

// A progress bar on standard error, drawn only when it is a terminal: as wide as the terminal,
// with the time left, and wiped when it goes.
class Progress {
 public:
  Progress(const std::string& what, int64_t total, bool enabled);
  ~Progress();
  void Update(int64_t done);
  // The line drawn for `done` after `elapsedMs`, fitted to a terminal `columns` wide.
  std::string Line(int64_t done, int64_t elapsedMs, int columns) const;

 private:
  std::string what_;
  int64_t total_;
  bool on_;
  int64_t lastDrawn_ = -1;
  int64_t lastMs_ = 0;
  int64_t startMs_ = -1;
};

// Bytes of frames and their pictures the PNG workers hold at most (one job at least): a 2160p
// picture gets six workers, an 8192x8192 one a single worker.
inline constexpr size_t kPngWorkBytes = size_t(512) << 20;

// A host frame, upright, as an RGB PNG file's bytes: the rows with the "up" filter, deflated by
// libdeflate at this level. Chosen by measurement against the `ffmpeg` program's PNG export of 150
// frames of 720p (bench/host), on a clean test picture and on one with grain: zlib at level 4 with
// the same filter took 17 and 15 ms a frame, libdeflate at level 5 12 and 5 ms, for files 5% and
// 1% smaller (level 6 is under 1% smaller and a third slower on grain; levels 1 to 4 are up
// to 7% larger on grain). Its files are 1.05x and 0.91x the size of ffmpeg's.
inline constexpr int kPngLevel = 5;
// IDAT chunks of at most this many bytes: a chunk's length must stay below 2^31.
inline constexpr size_t kPngChunkBytes = size_t(1) << 30;
std::vector<uint8_t> EncodePng(const hostkit::Frame& frame);
// The same of a picture in memory, top row first, BGRA, `stride` bytes from one row to the next.
std::vector<uint8_t> EncodePng(const uint8_t* bgra, int32_t width, int32_t height, size_t stride);

// Frame numbers of a file: parsed from "--at" and "--range" (numbers, or times that name the
// slot they fall in), then put in the fetch order.
std::vector<int64_t> ParseFrameList(const std::string& at, const std::string& range,
                                    const VideoFacts& video);
// One frame number, or a time as the slot it names; `what` names the option for a message.
int64_t ParseSlot(const std::string& text, const char* what, const VideoFacts& video);
enum class Order { Sequential, Random, Reverse };
std::vector<int64_t> FetchOrder(std::vector<int64_t> frames, Order order, uint64_t seed);

// A failure as the `error` object of JSON output: code (the plug-in's result, null when the
// failure is not the plug-in's), string, exit_status. PrintJson writes JSON on standard output.
nlohmann::ordered_json ErrorJson(const Failure& failure);
void PrintJson(const nlohmann::ordered_json& json);
void PrintJsonError(const Failure& failure);  // {"error": {...}} alone

// Commands.
int Info(const Options& options, const std::string& file, bool json);
int Formats(const Options& options);
int Version(const Options& options);
int Check(const Options& options, const std::string& file, bool json);
int At(const Options& options, const std::string& file, const std::vector<std::string>& times,
       bool json);
struct FramesArgs {
  std::string file, at, range, out, raw;
  Order order = Order::Sequential;
  uint64_t seed = 1;
};
int Frames(const Options& options, const FramesArgs& args);
// The audio stream to export instead of the plug-in's own: by the file's stream number or by
// language (an ISO 639 code, a tag such as "fr-fr", or the language's English name).
struct AudioChoice {
  std::string stream, language;  // empty: not chosen
};
int AudioOut(const Options& options, const std::string& file, const std::string& wav,
             const std::string& raw, uint32_t block, const AudioChoice& choice = {});
int Sheet(const Options& options, const std::string& file, const std::string& png, int columns,
          int rows);

class OutputFile;
// A contact sheet as it is drawn, by the system's own means (cairo; GDI on Windows), its
// background painted when it is made. Places are in pixels from the top left; text stands on
// its baseline.
class SheetCanvas {
 public:
  virtual ~SheetCanvas() = default;
  virtual void Title(const std::string& text, double x, double y) = 0;
  // A picture, top row first, BGRA, `width` x `height`, scaled into the tile at (x, y).
  virtual void Picture(const uint8_t* bgra, int32_t width, int32_t height, double x, double y,
                       int tileWidth, int tileHeight) = 0;
  virtual void Label(const std::string& text, double x, double y) = 0;
  // The sheet as a PNG file's bytes into `out`; a Failure when it cannot be drawn or written.
  virtual void Write(OutputFile& out) = 0;
};
// A Failure (exit 4) when a sheet of this size cannot be made.
std::unique_ptr<SheetCanvas> MakeSheetCanvas(int width, int height);

}  // namespace tool
