// The host side of the importer ABI as a library: records, the suite broker and its four suites,
// reference-counted frame buffers, the frame cache and the host's time ticks, plus helpers that
// drive one plug-in through xImportEntry. Used by the `tarnwick` program and by the tests.
//
// Suites are plain C function tables without a context argument, so one Host is current per
// process at a time; its suites answer for it. Every suite call is recorded, and any suite
// function can be made to fail on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "host/host.h"

namespace hostkit {

// ---- Time ----

inline constexpr int64_t kTicksPerSecond = 705'600'000;

// Ticks of one frame for a host frame-rate code (1, 4, 7); nullopt for a code the host lacks.
std::optional<int64_t> TicksForRateCode(int32_t code);
// Ticks per frame at rate / scale frames per second, truncated; 0 when rate or scale is 0.
int64_t TicksPerFrame(uint32_t rate, uint32_t scale);
// The time at which the host asks for frame n: half a frame into frame n's tick interval, so
// that the plug-in's own (truncated) ticks per frame never lands on n - 1. Exact in 128 bits.
int64_t FrameTime(int64_t n, uint32_t rate, uint32_t scale);

// ---- File names (utf16.cpp) ----

// File names are bytes: UTF-8 becomes UTF-16, and every byte that is not part of valid UTF-8
// travels as a lone surrogate U+DC80..U+DCFF, so any name a user can give reaches the reader.
// On Windows the bytes are WTF-8 of the UTF-16 name (lone surrogates in three bytes).
std::u16string PathToUtf16(const std::string& path);
// The other way, for names the system gives as UTF-16 (Windows' command line and folders): the
// name's WTF-8, so that PathToUtf16 gives back the same units, lone surrogates included.
std::string PathFromUtf16(std::u16string_view name);

// ---- Suite calls ----

enum class Fn {
  GetSuiteBroker,
  AcquireSuite,
  MakeFrame,
  ReleaseFrame,
  FramePixelAddress,
  ProbeFrame,
  FrameRowStride,
  StoreCachedFrame,
  TicksPerSecond,
  TicksForFrameRate,
  kCount,
};
const char* FnName(Fn fn);

// One recorded call. Frame handles are recorded as the frame's serial number (0 for a null or
// unknown handle); AcquireSuite's suite name is in `name`.
struct SuiteCall {
  Fn fn;
  std::string name;
  std::vector<int64_t> args;
  int32_t result = 0;
};

// ---- Frames ----

// A BGRA frame buffer. Rows are kept in the order the plug-in copies them (the engine's bottom
// row first), `stride` bytes apart; Upright() turns them into a tight top-down picture.
class Frame {
 public:
  // `pixels` holds stride x height bytes; `filled`: every byte was set to the pad pattern.
  Frame(uint64_t serial, int32_t width, int32_t height, int32_t stride, uint32_t pixelFormat,
        uint32_t aspectX, uint32_t aspectY, std::unique_ptr<uint8_t[]> pixels, bool filled);
  uint64_t serial() const { return serial_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t stride() const { return stride_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  uint32_t aspectX() const { return aspectX_; }
  uint32_t aspectY() const { return aspectY_; }
  int refs() const { return refs_; }
  uint8_t* data() { return pixels_.get(); }
  const uint8_t* data() const { return pixels_.get(); }
  size_t bytes() const { return size_t(stride_) * size_t(height_); }
  // Row i in memory order (row 0 is the first the plug-in writes: the bottom of the picture).
  const uint8_t* row(int32_t i) const { return pixels_.get() + size_t(i) * size_t(stride_); }
  // Tight top-down BGRA, width x height x 4 bytes (into `out`, reusing its storage).
  std::vector<uint8_t> Upright() const;
  void Upright(std::vector<uint8_t>& out) const;
  // True when no byte between the end of a row and the next row's start was written. Only a
  // host that fills its frames (SetFillFrames) can tell: false for a frame it did not fill.
  bool PaddingUntouched() const;
  HostFrame* handle() { return reinterpret_cast<HostFrame*>(this); }

 private:
  friend class Host;
  static constexpr uint8_t kPadByte = 0xA5;
  uint64_t serial_;
  int32_t width_, height_, stride_;
  uint32_t pixelFormat_, aspectX_, aspectY_;
  int refs_ = 1;      // all references: the plug-in's and the host's
  int hostRefs_ = 0;  // those the host holds (cache entries, FrameRefs)
  std::unique_ptr<uint8_t[]> pixels_;
  bool filled_;
};

// Frame memory for reuse: a playback makes one frame after another of one size, and fresh
// memory costs a page fault per page. Keeps a few released buffers, within a byte bound.
class FramePool {
 public:
  std::unique_ptr<uint8_t[]> Take(size_t bytes);
  void Give(std::unique_ptr<uint8_t[]> buffer, size_t bytes);
  size_t HeldBytes() const { return heldBytes_; }

 private:
  static constexpr size_t kMaxBuffers = 8;
  static constexpr size_t kMaxBytes = size_t(64) << 20;  // one buffer is kept whatever its size
  std::vector<std::pair<size_t, std::unique_ptr<uint8_t[]>>> free_;
  size_t heldBytes_ = 0;
};

class Host;

// Holds one host reference to a frame and gives it back when it goes. Must not outlive its
// Host.
class FrameRef {
 public:
  FrameRef() = default;
  FrameRef(Host* host, Frame* frame) : host_(host), frame_(frame) {}
  FrameRef(FrameRef&& other) noexcept { *this = std::move(other); }
  FrameRef& operator=(FrameRef&& other) noexcept;
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;
  ~FrameRef() { reset(); }
  Frame* get() const { return frame_; }
  Frame* operator->() const { return frame_; }
  explicit operator bool() const { return frame_ != nullptr; }
  void reset();

 private:
  Host* host_ = nullptr;
  Frame* frame_ = nullptr;
};

// ---- Files and requests ----

// What the host keeps about one file it has opened through the plug-in.
struct File {
  explicit File(std::string p) : path(std::move(p)) {}
  std::string path;
  void* privateData = nullptr;  // the plug-in's object, handed back with every request
  void* fileHandle = nullptr;   // what the open wrote into the FileHandleRecord
  uint32_t cacheKey = 0;        // the host's frame-cache key for this file
  bool haveInfo = false;
  FileInfoRecord info{};  // the last kSelFileInfo answer
};

struct FetchResult {
  ImportResult result = kImportUnsupported;
  int64_t time = 0;  // the host time asked for
  FrameRef frame;    // what the plug-in left in the request's slot: the host's
};

struct AudioResult {
  ImportResult result = kImportUnsupported;
  std::vector<std::vector<float>> channels;  // frames wanted each; untouched elements keep fill
  bool overrun = false;  // the plug-in wrote past a buffer's end (guard elements changed)
};

// ---- The host ----

class Host {
 public:
  explicit Host(ImportEntryFn fn);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* Current();

  ImportEntryFn entry() const { return entry_; }
  HostStdParms* stdParms() { return &stdParms_; }
  // A raw entry call with the host's HostStdParms.
  ImportResult Call(ImporterSelector selector, intptr_t param1, intptr_t param2);

  // Frame buffers get rows `bytes` longer than width x 4 (to prove the copy honours the stride).
  void SetRowPadding(int32_t bytes);
  // Every new frame is filled with a known pattern first, so that what the plug-in never wrote,
  // or wrote past a row's end, shows (Frame::PaddingUntouched). Off by default: it costs a pass
  // over every frame's memory.
  void SetFillFrames(bool fill);
  // GetSuiteBroker answers null while the broker is withheld.
  void WithholdBroker(bool withhold);
  // AcquireSuite fails for this suite name (and leaves the plug-in's field null).
  void WithholdSuite(const std::string& name);
  // After `skip` calls of fn that succeed, the next `count` calls (-1: every one) fail with
  // `status` and do nothing else (MakeFrame then leaves a null handle in the slot).
  void Inject(Fn fn, int32_t status, int skip = 0, int count = 1);
  void ClearInjections();

  // Every suite call is kept for Calls() unless this is off (a long-lived host keeps none).
  void SetRecordCalls(bool record);
  std::vector<SuiteCall> Calls() const;
  std::vector<SuiteCall> Calls(Fn fn) const;
  size_t CountCalls(Fn fn) const;
  void ClearCalls();
  // Misuse seen by the host (an unknown handle, a frame released once too often, ...).
  std::vector<std::string> Problems() const;
  size_t LiveFrames() const;
  uint64_t FramesMade() const;

  // The frame cache, by key, id and frame number. With a limit in bytes of frame memory, storing
  // past it lets go of the frames stored longest ago, down to the newest one (a host cannot keep
  // every frame of a long file, nor many of a large one); 0: no limit. A frame made counts
  // against the limit too: the frames stored longest ago go first to make room for it, so a
  // cache of one large frame hands its memory on to the next rather than holding two.
  void SetCacheByteLimit(size_t bytes);
  size_t CacheBytes() const;
  const Frame* Cached(uint32_t key, int32_t id, int32_t frameNumber) const;
  std::vector<int32_t> CachedNumbers(uint32_t key, int32_t id = 0) const;
  size_t CacheSize() const;
  void DropCache(uint32_t key);

  // ---- Helpers: one selector each ----
  ImportResult Startup(StartupRecord* record = nullptr);
  ImportResult Shutdown();
  ImportResult DescribeFormat(int32_t index, FormatDescriptionRecord* record);
  // kSelOpenFile: a new object when file.privateData is null, else a reopen of that object.
  ImportResult Open(File& file);
  ImportResult FileInfo(File& file);
  ImportResult FrameSize(File& file, int32_t* width, int32_t* height);
  ImportResult PixelFormat(File& file, int32_t index, uint32_t* format);
  // Frame n at FrameTime(n) with the rate and scale of the file's last kSelFileInfo (asked
  // for first when the host has none).
  FetchResult FetchFrame(File& file, int64_t n);
  FetchResult FetchAt(File& file, int64_t time);
  // channels: buffers handed over (default: the channel count kSelFileInfo told).
  AudioResult ReadAudio(File& file, int64_t start, uint32_t frames, int channels = -1,
                        float fill = 0.0f);
  ImportResult Release(File& file);
  // kSelCloseFile; the object is gone afterwards and the file's cached frames are let go.
  ImportResult Close(File& file);

  // For the suites (C callbacks); not for tests.
  struct Suites;
  friend struct Suites;
  friend class FrameRef;

 private:
  Frame* Lookup(FrameHandle handle, Fn fn);  // null (and a problem noted) when unknown
  // Moves one reference from the plug-in to the host (or takes a new one when the plug-in has
  // none left to give).
  Frame* Adopt(FrameHandle handle);
  void Unref(Frame* frame);   // drops a host reference
  void Forget(Frame* frame);  // the last reference went: its memory back to the pool
  // Lets go of the frames stored longest ago while the cache, with `coming` bytes of a frame
  // about to be made, is past its limit; with none coming the newest stays.
  void TrimCache(size_t coming = 0);
  // Counts the call and tells whether an injected failure applies; status in *status.
  bool Injected(Fn fn, int32_t* status);
  void Record(SuiteCall call);
  void Problem(std::string text);

  ImportEntryFn entry_;
  HostUtilities utilities_{};
  HostCallbacks callbacks_{};
  HostStdParms stdParms_{};
  uint32_t nextCacheKey_ = 0x7A00;

  mutable std::recursive_mutex mu_;
  int32_t rowPadding_ = 0;
  bool fillFrames_ = false;
  bool recordCalls_ = true;
  bool brokerWithheld_ = false;
  std::vector<std::string> withheldSuites_;
  struct Injection {
    Fn fn;
    int32_t status;
    int skip;
    int count;
  };
  std::vector<Injection> injections_;
  std::vector<SuiteCall> calls_;
  std::vector<std::string> problems_;
  uint64_t nextSerial_ = 1;
  FramePool pool_;  // outlives the frames (declared before them)
  std::unordered_map<const Frame*, std::unique_ptr<Frame>> frames_;
  struct CacheEntry {
    Frame* frame;
    uint64_t stored;  // when, in store order
  };
  std::map<std::tuple<uint32_t, int32_t, int32_t>, CacheEntry> cache_;
  size_t cacheLimit_ = 0;  // bytes
  size_t cacheBytes_ = 0;
  uint64_t storeCount_ = 0;
};

// ---- Loading a plug-in ----

// A plug-in library opened with dlopen; only xImportEntry is looked up.
class Plugin {
 public:
  // Null with a message in *error when the library or its entry cannot be found. Unless
  // `unload` is set the library stays mapped after the Plugin goes (its detach then runs at
  // exit): the memory its static data holds stays reachable, so leak checkers see only leaks.
  static std::unique_ptr<Plugin> Load(const std::string& path, std::string* error,
                                      bool unload = false);
  ~Plugin();
  ImportEntryFn entry() const { return entry_; }
  const std::string& path() const { return path_; }

 private:
  Plugin(void* handle, ImportEntryFn fn, std::string path)
      : handle_(handle), entry_(fn), path_(std::move(path)) {}
  void* handle_;
  ImportEntryFn entry_;
  std::string path_;
};

// Which plug-in a host loads when it is not told: the first of `given` (the caller's own choice,
// a command line's --plugin), $TARNWICK_PLUGIN, then the first of `candidates` that can be read
// (the caller's installed place and build-tree place, relative to where it lives). Nothing, with
// `error` naming every place looked at, when none is there.
struct PluginChoice {
  std::string path;
  std::string source;  // "--plugin", "TARNWICK_PLUGIN", or "found beside the program"
};
std::optional<PluginChoice> ChoosePlugin(const std::string& given, const std::string& givenName,
                                         const std::vector<std::string>& candidates,
                                         const std::string& foundText, std::string* error);

// The folder of the program (/proc/self/exe), and of the loaded image that holds `address`.
std::string ProgramDir();
std::string ImageDir(const void* address);

// The FFmpeg libraries loaded in this process (the plug-in brings them in) with their versions,
// and FFmpeg's release as libavutil tells it; empty before a plug-in is loaded.
struct LinkedLibrary {
  std::string name;     // "libavcodec"
  std::string version;  // "59.37.100"
  std::string path;
};
struct FfmpegInfo {
  std::string release;  // "5.1.9-0+deb12u1"
  std::vector<LinkedLibrary> libraries;
};
FfmpegInfo LoadedFfmpeg();

}  // namespace hostkit
