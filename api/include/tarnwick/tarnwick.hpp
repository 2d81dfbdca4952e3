// tarnwick: open Windows Media files (.wmv, .wma, .asf, .asx) from a program of your own, as a
// video-editing host sees them through the tarnwick importer plug-in: what a file holds, its
// frames as BGRA pictures, its audio as 32-bit floats, and why a file cannot be opened.
//
//   tarnwick::Host host;                        // loads and starts the plug-in
//   tarnwick::Media clip = host.open("a.wmv");  // tarnwick::Error says why it cannot
//   tarnwick::Picture p = clip.frame(10);       // top-down BGRA, p.stride bytes a row
//   auto samples = clip.audio(0, 48000);        // one vector of floats per channel
//   clip.choose_audio({0, "German"});           // another audio stream (audio_streams())
//
// Hosts and files: any number of Host objects and files may be open at once. Hosts share the
// process's one plug-in (its entry has no per-host context, so a process loads one plug-in
// library: a Host asking for another one while the first is loaded gets Error::Status::load).
// Threads: a Media may be used from any thread, one call at a time (calls on one Media are
// serialised); calls on different Media run at the same time. Opens are serialised, since the
// plug-in says why an open failed through one trace shared by the process.
// The plug-in says why an open failed through its trace, which it configures from the
// environment: the first Host sets KELSO_TRACE and KELSO_TRACE_FILE (and HOSTKIT_TRACE_OWNER)
// when they are not set, so make it before starting threads that read the environment. A
// tarnwick program or library started in a child process sets them afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#define TARNWICK_API __attribute__((visibility("default")))

namespace tarnwick {

// The library's version (major.minor.patch).
TARNWICK_API const char* version();

// What went wrong. what() is a whole sentence ("\"a.wmv\": the file cannot be opened: the
// playlist's entry is a remote address, and only local files are opened (result 31)").
class TARNWICK_API Error : public std::runtime_error {
 public:
  enum class Status {
    plugin = 1,    // the plug-in refused or failed the request (result() says how)
    argument = 2,  // a frame, time or audio range the file does not have
    load = 3,      // no plug-in, or it cannot be loaded or started
    io = 4,        // the file cannot be read
    stream = 6,    // the file has no audio stream of the number or language asked for
  };
  Error(Status status, const std::string& message, int32_t result = 0, std::string reason = {})
      : std::runtime_error(message), status_(status), result_(result), reason_(std::move(reason)) {}
  Status status() const { return status_; }
  // The plug-in's result code (0 when the plug-in was not asked).
  int32_t result() const { return result_; }
  // The plug-in's own words for why, when it gave them ("the file is empty"); else empty.
  const std::string& reason() const { return reason_; }

 private:
  Status status_;
  int32_t result_;
  std::string reason_;
};

struct VideoInfo {
  int32_t width = 0, height = 0;
  uint32_t pixel_aspect_x = 1, pixel_aspect_y = 1;
  // Frames per second as a fraction: rate / scale (2500 / 100 is 25 fps).
  uint32_t rate = 0, scale = 0;
  // Frame slots at that rate over the file's length; frame n shows what is on screen at
  // n x scale / rate seconds, so a picture that lasts longer fills several slots.
  int64_t frames = 0;
  double frames_per_second() const { return scale ? double(rate) / double(scale) : 0.0; }
  double seconds() const { return rate ? double(frames) * double(scale) / double(rate) : 0.0; }
};

struct AudioInfo {
  uint32_t channels = 0;     // up to 6; speakers beyond are mixed into the nearest
  uint32_t sample_rate = 0;  // sample frames per second
  int64_t frames = 0;        // sample frames in the file
  double seconds() const { return sample_rate ? double(frames) / double(sample_rate) : 0.0; }
};

struct Info {
  std::optional<VideoInfo> video;
  std::optional<AudioInfo> audio;  // of the audio stream read: the plug-in's own, or the chosen
};

// One audio stream of a file, as Media::audio_streams() lists it.
struct AudioStream {
  uint16_t number = 0;          // the file's own (1 to 127), as `tarnwick info` shows it after #
  std::string language;         // the file's tag for it ("fr", "pt-br"); empty when none
  std::string language_name;    // its English name ("French"); the tag when it is not known
  std::string codec;            // FFmpeg's short name ("wmav2"), as `tarnwick info` shows it
  std::string codec_long_name;  // and its long name ("Windows Media Audio 2")
  // What reading it delivers, as AudioInfo says it once it is chosen; 0 when it cannot be read.
  uint32_t channels = 0, sample_rate = 0;
  int64_t frames = 0;       // sample frames
  bool is_default = false;  // the plug-in's own: read until another is chosen
  bool is_chosen = false;   // the one audio() reads now
  std::string error;        // why it cannot be read; empty when it can
};

// Which audio stream to read: by the file's stream number, or by language (an ISO 639 code,
// "fre", "fra" or "fr", a tag such as "pt-br", or the English name, "French"; of several
// streams in one language, the one the plug-in's own rule would take). Neither: the plug-in's
// own stream. Both: Error::Status::argument.
struct AudioChoice {
  uint32_t stream = 0;
  std::string language;
};

// One picture: width x height pixels of B, G, R, A bytes (alpha opaque), top row first, rows
// `stride` bytes apart.
struct Picture {
  int32_t width = 0, height = 0, stride = 0;
  uint32_t pixel_aspect_x = 1, pixel_aspect_y = 1;
  std::vector<uint8_t> pixels;  // stride x height bytes
  const uint8_t* row(int32_t y) const { return pixels.data() + size_t(y) * size_t(stride); }
};

namespace detail {
struct Runtime;
struct Open;
}  // namespace detail

class Media;

class TARNWICK_API Host {
 public:
  // Loads and starts the plug-in: `plugin` when given, else $TARNWICK_PLUGIN, else the one
  // installed beside this library (<libdir>/tarnwick/tarnwick-importer.so). Error::Status::load
  // when it cannot.
  explicit Host(const std::string& plugin = {});
  ~Host();
  Host(Host&&) noexcept;
  Host& operator=(Host&&) noexcept;
  // The plug-in library loaded.
  const std::string& plugin_path() const;
  // Its version record, "1.1.0.0 (Windows Media importer)".
  std::string plugin_version() const;
  // Opens a file through the plug-in and asks what it holds.
  Media open(const std::string& path);
  // The same, reading the audio stream `audio` chooses (Media::choose_audio); a choice the file
  // cannot meet is an Error, and nothing stays open.
  Media open(const std::string& path, const AudioChoice& audio);

 private:
  std::shared_ptr<detail::Runtime> runtime_;
};

// An open file. It keeps the plug-in running while it lives, even past its Host. A Media moved
// from may only be assigned to or destroyed.
class TARNWICK_API Media {
 public:
  ~Media();
  Media(Media&&) noexcept;
  Media& operator=(Media&&) noexcept;
  const std::string& path() const;
  const Info& info() const;
  // Frame n, 0 <= n < info().video->frames. Frames are pictured where the host places them: in
  // samples/sample.wmv, whose video starts at 46 ms, frames 0 and 1 are the same picture.
  Picture frame(int64_t n);
  // The frame on screen at `seconds` from the start (0 <= seconds < the video's length).
  Picture frame_at(double seconds);
  // `count` sample frames from sample frame `start`, one vector per channel (fewer when the
  // audio ends first). Error::Status::argument for a start past the end. The audio is decoded
  // in order: a read that goes on from where the last one ended is quick; one elsewhere decodes
  // what lies between (going back, from the start).
  std::vector<std::vector<float>> audio(int64_t start, uint32_t count);
  // The file's audio streams, in the order of its header (as `tarnwick info` lists them).
  // A playlist's are those of the media file its chain leads to.
  std::vector<AudioStream> audio_streams();
  // Reads the audio stream `choice` names from now on, from its start: info().audio says what it
  // holds. The library reads it itself, through the same reader and with the plug-in's own audio
  // code, to the length the plug-in would give it (as `tarnwick audio --stream N` or
  // `--language LANG` writes it). Error::Status::stream, in the program's words, when the file has
  // no audio stream of that number or language (and the audio read stays as it was);
  // Error::Status::argument for a number above 127. An empty choice goes back to the plug-in's own.
  void choose_audio(const AudioChoice& choice);
  // Lets go of the file's readers (decoders, open file) until the next frame or audio asked. A
  // chosen audio stream's reader goes too: its next read decodes it again from its start.
  void release();
  // Closes the file now rather than when the Media goes; reads after it are
  // Error::Status::argument.
  void close();

 private:
  friend class Host;
  explicit Media(std::unique_ptr<detail::Open> open);
  std::unique_ptr<detail::Open> open_;
};

}  // namespace tarnwick
