// Sequential playback and audio reading through xImportEntry on the real engine, against the
// `ffmpeg` program doing the same decode. Prints what each frame and block costs the plug-in:
// reader reads, seeks, copies and the plug-in's own allocations, and time as ratios.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "platform/vellum/vellum.h"
#include "platform/wmsdk/wmsdk.h"
#include "tests/media/media.h"

// ---- Allocations the plug-in makes itself: inside the entry, outside the engine and host ----

namespace {
// Set by CountedEntry around each call of the plug-in's entry, so that the benchmark's own
// allocations between calls are not counted.
std::atomic<bool> inPlugin{false};
// Kept per thread, so one thread inside the engine does not hide what another allocates.
thread_local int foreignDepth = 0;  // > 0 while the engine or the host runs
std::atomic<int64_t> pluginAllocations{0};

// Marks a scope as the engine's or the host's. It is a depth and not a flag because such scopes
// can nest: leaving an inner one must not end the outer one.
struct Foreign {
  Foreign() { ++foreignDepth; }
  ~Foreign() { --foreignDepth; }
};

// The common path of the replaced operators below. It takes memory from malloc, so counting cannot
// call itself, and asks for at least 1 byte because malloc(0) may return null, which operator new
// must not.
void* Allocate(size_t size) {
  if (inPlugin.load(std::memory_order_relaxed) && foreignDepth == 0)
    pluginAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replace the operators for the whole program; Allocate sorts out which calls count.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
// The nothrow form promises null instead of an exception, so the bad_alloc from Allocate ends
// here.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// Each form of new above gets its memory from malloc, so each form of delete must give it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// ---- The engine's reader, counted ----

class CountingReader final : public IWMSyncReader {
 public:
  // Takes over the caller's reference to `inner` without adding one; the last Release gives it
  // back.
  explicit CountingReader(IWMSyncReader* inner) : inner_(inner) {}
  // Shared by all counting readers and never reset, so Counts can read them without having a
  // reader, and a measurement is the difference of two readings.
  static inline std::atomic<int64_t> reads{0}, ranges{0};

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    Foreign f;
    // Answers for itself here, or the caller would get the inner reader and its reads would go
    // uncounted.
    if (iid == IID_IUnknown || iid == IID_IWMSyncReader) {
      AddRef();
      *out = static_cast<IWMSyncReader*>(this);
      return S_OK;
    }
    // Other interfaces come straight from the inner reader, so calls made through them are neither
    // counted nor marked as the engine's.
    return inner_->QueryInterface(iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const uint32_t left = --refs_;
    // The count is held in `left` because the object no longer exists when it is returned. The
    // mark covers the inner reader's teardown as well.
    if (left == 0) {
      Foreign f;
      inner_->Release();
      delete this;
    }
    return left;
  }
  HRESULT Open(const char16_t* path) override { return Pass(&IWMSyncReader::Open, path); }
  HRESULT Close() override { return Pass(&IWMSyncReader::Close); }
  HRESULT SetRange(uint64_t start, int64_t duration) override {
    // Counted before the call, so a SetRange that fails counts too.
    ranges.fetch_add(1);
    return Pass(&IWMSyncReader::SetRange, start, duration);
  }
  HRESULT GetNextSample(uint16_t stream, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                        uint32_t* flags, uint32_t* output, uint16_t* streamOut) override {
    // One call is one read whatever it returns, the end of the stream included.
    reads.fetch_add(1);
    return Pass(&IWMSyncReader::GetNextSample, stream, sample, time, duration, flags, output,
                streamOut);
  }
  HRESULT GetStreamSelected(uint16_t s, WMStreamSelection* v) override {
    return Pass(&IWMSyncReader::GetStreamSelected, s, v);
  }
  HRESULT SetReadStreamSamples(uint16_t s, BOOL c) override {
    return Pass(&IWMSyncReader::SetReadStreamSamples, s, c);
  }
  HRESULT SetOutputSetting(uint32_t o, const char16_t* n, WMAttrType t, const uint8_t* v,
                           uint16_t l) override {
    return Pass(&IWMSyncReader::SetOutputSetting, o, n, t, v, l);
  }
  HRESULT GetOutputCount(uint32_t* c) override { return Pass(&IWMSyncReader::GetOutputCount, c); }
  HRESULT GetOutputProps(uint32_t o, IWMOutputMediaProps** p) override {
    return Pass(&IWMSyncReader::GetOutputProps, o, p);
  }
  HRESULT SetOutputProps(uint32_t o, IWMOutputMediaProps* p) override {
    return Pass(&IWMSyncReader::SetOutputProps, o, p);
  }
  HRESULT GetOutputFormatCount(uint32_t o, uint32_t* c) override {
    return Pass(&IWMSyncReader::GetOutputFormatCount, o, c);
  }
  HRESULT GetOutputFormat(uint32_t o, uint32_t i, IWMOutputMediaProps** p) override {
    return Pass(&IWMSyncReader::GetOutputFormat, o, i, p);
  }
  HRESULT GetOutputNumberForStream(uint16_t s, uint32_t* o) override {
    return Pass(&IWMSyncReader::GetOutputNumberForStream, s, o);
  }
  HRESULT GetMaxOutputSampleSize(uint32_t o, uint32_t* m) override {
    return Pass(&IWMSyncReader::GetMaxOutputSampleSize, o, m);
  }

 private:
  // Forwards a call to the inner reader with the thread marked as being in the engine. The
  // method's parameter types and the arguments' types are deduced apart, so an argument may
  // convert to its parameter.
  template <class... P, class... A>
  HRESULT Pass(HRESULT (IWMSyncReader::*method)(P...), A... args) {
    Foreign f;
    return (inner_->*method)(args...);
  }
  IWMSyncReader* inner_;
  std::atomic<uint32_t> refs_{1};
};

// ---- The host's suites, marked as the host's ----

const FrameCreatorSuite* creator;
// The host's own tables, stored by AcquireWrapped when the plug-in acquires a suite. The wrappers
// below reach the host through them, so each must be stored before its wrapper is called.
const FrameBufferSuite* buffers;
const FrameCacheSuite* cache;
const TimeSuite* timing;
SuiteBroker* (*hostBroker)();

// Calls one function of a host table with the thread marked as being in the host. The member is a
// template argument, so each wrapper names its function at compile time.
template <auto Member, class Table, class... A>
int32_t Call(const Table* table, A... args) {
  Foreign f;
  return (table->*Member)(args...);
}
// The tables hold plain function pointers, so these lambdas can capture nothing and find the
// host's table in the globals above.
const FrameCreatorSuite kCreator{[](FrameHandle* s, int32_t k, uint32_t f, int32_t w, int32_t h,
                                    int32_t r1, int32_t r2, uint32_t x, uint32_t y) {
  return Call<&FrameCreatorSuite::MakeFrame>(creator, s, k, f, w, h, r1, r2, x, y);
}};
const FrameBufferSuite kBuffers{
    [](FrameHandle f) { return Call<&FrameBufferSuite::ReleaseFrame>(buffers, f); },
    [](FrameHandle f, int32_t k, char** a) {
      return Call<&FrameBufferSuite::FramePixelAddress>(buffers, f, k, a);
    },
    [](FrameHandle f, void* a) { return Call<&FrameBufferSuite::ProbeFrame>(buffers, f, a); },
    [](FrameHandle f, int32_t* s) {
      return Call<&FrameBufferSuite::FrameRowStride>(buffers, f, s);
    }};
const FrameCacheSuite kCache{
    [](uint32_t k, int32_t i, FrameHandle f, int32_t n, int32_t a, int32_t b) {
      return Call<&FrameCacheSuite::StoreCachedFrame>(cache, k, i, f, n, a, b);
    }};
const TimeSuite kTime{
    [](int64_t* t) { return Call<&TimeSuite::TicksPerSecond>(timing, t); },
    [](int32_t c, int64_t* t) { return Call<&TimeSuite::TicksForFrameRate>(timing, c, t); }};

// Asks the real broker, then swaps in the counting table for the four suites wrapped above. In
// each swap the host's pointer is saved before `*out` is overwritten; the comma fixes that order.
// Suites of other names are handed on as they are.
int32_t AcquireWrapped(const char* name, int32_t version, const void** out) {
  Foreign f;
  const int32_t r = hostBroker()->AcquireSuite(name, version, out);
  const std::string n = name;
  if (n == kFrameCreatorSuiteName)
    creator = static_cast<const FrameCreatorSuite*>(*out), *out = &kCreator;
  if (n == kFrameBufferSuiteName)
    buffers = static_cast<const FrameBufferSuite*>(*out), *out = &kBuffers;
  if (n == kFrameCacheSuiteName) cache = static_cast<const FrameCacheSuite*>(*out), *out = &kCache;
  if (n == kTimeSuiteName) timing = static_cast<const TimeSuite*>(*out), *out = &kTime;
  return r;
}
SuiteBroker wrappedBroker{&AcquireWrapped};
SuiteBroker* GetWrappedBroker() { return &wrappedBroker; }

// The entry the hostkit host calls in place of the plug-in's own. The flag is up just for the
// length of the call.
ImportResult CountedEntry(ImporterSelector s, HostStdParms* p, intptr_t a, intptr_t b) {
  inPlugin = true;
  const ImportResult r = xImportEntry(s, p, a, b);
  inPlugin = false;
  return r;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The time includes starting the program. A failed command is reported on stderr, but its time is
// still returned and used.
double TimeCommand(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  if (testmedia::Run(command) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Seconds(t0);
}

// A snapshot of running totals from the reader wrapper, the engine, the pixel library and the
// allocator. A cost is one snapshot minus an earlier one.
struct Counts {
  int64_t reads, ranges, seeks, copies, allocations;
  static Counts Now() {
    return {CountingReader::reads.load(), CountingReader::ranges.load(),
            wmsdk::engine::GetStats().seeks, vellum::testing::CopyCalls(),
            pluginAllocations.load()};
  }
  Counts operator-(const Counts& o) const {
    return {reads - o.reads, ranges - o.ranges, seeks - o.seeks, copies - o.copies,
            allocations - o.allocations};
  }
};

// Opens `path` on a fresh host whose suites and reader are counted.
struct Session {
  explicit Session(const std::string& path) : file(path) {
    // The order matters: the host's broker function is kept first, since AcquireWrapped calls it,
    // and replaced before Startup, so that suites acquired from then on are the wrapped ones.
    hostBroker = host.stdParms()->callbacks->utilities->GetSuiteBroker;
    host.stdParms()->callbacks->utilities->GetSuiteBroker = &GetWrappedBroker;
    host.Startup();
    ok = host.Open(file) == kImportDone && host.FileInfo(file) == kImportDone;
    if (!ok) std::fprintf(stderr, "cannot open %s\n", path.c_str());
  }
  ~Session() {
    // An open that failed may have left nothing to close, but the host is shut down either way.
    if (file.privateData) host.Close(file);
    host.Shutdown();
  }
  hostkit::Host host{&CountedEntry};
  hostkit::File file;
  bool ok = false;
};

// The processors the benchmark may run on (fewer than the machine's when it is pinned).
int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Takes a copy, since it sorts. An even count gives the upper of the two middle values: 1, 2, 3, 4
// gives 3. No values give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every frame in order; the first one may set things up, the rest must not. The playback and
// the two decodes it is measured against take turns, `rounds` times, so a busy machine loads
// them alike; ratios are the medians of each round's.
bool PlayVideo(const std::string& path, const char* what, int rounds) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  std::vector<double> toBgra, toFloor;
  Counts all{}, later{};
  int64_t frames = 0;
  int width = 0, height = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each round opens the file on a new host, so no round plays on from the one before.
    Session s(path);
    if (!s.ok) return false;
    // The duration counts `videoScale` units to a frame: 30030 at scale 1001 is 30 frames.
    frames = s.file.info.videoDuration / s.file.info.videoScale;
    width = s.file.info.width;
    height = s.file.info.height;
    // Taken after the open, whose reads and allocations are therefore left out.
    const Counts before = Counts::Now();
    Counts afterFirst{};
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t n = 0; n < frames; ++n) {
      hostkit::FetchResult r = s.host.FetchFrame(s.file, n);
      if (r.result != kImportDone) {
        std::fprintf(stderr, "frame %lld of %s failed: %d\n", (long long)n, name.c_str(), r.result);
        return false;
      }
      // Splits off the first frame's set-up, so that `later` shows the steady cost alone.
      if (n == 0) afterFirst = Counts::Now();
      s.host.DropCache(s.file.cacheKey);  // the host keeps what it needs; here, nothing
    }
    const double playback = Seconds(t0);
    // Overwritten in each round: the counts printed are the last round's, while the time ratios
    // are medians over all rounds.
    all = Counts::Now() - before;
    later = Counts::Now() - afterFirst;
    // Decodes and converts to BGRA, as near as ffmpeg comes to what a fetched frame costs.
    const double bgra =
        TimeCommand("ffmpeg -nostdin -v error -i '" + path +
                    "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt bgra -y /dev/null");
    // Decodes and throws the pictures away, without the conversion.
    const double floor =
        TimeCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v:0 -f null -");
    toBgra.push_back(playback / bgra);
    toFloor.push_back(playback / floor);
  }
  std::printf("video, sequential playback of %s (%s), %lld frames of %dx%d, %u cores:\n",
              name.c_str(), what, (long long)frames, width, height, Cores());
  std::printf("  reader reads per frame                          %.3f\n",
              double(all.reads) / double(frames));
  std::printf("  SetRange calls after the first frame            %lld\n", (long long)later.ranges);
  std::printf("  demuxer seeks after the first frame             %lld\n", (long long)later.seeks);
  std::printf("  pixel copies per frame                          %.3f\n",
              double(all.copies) / double(frames));
  // Divided by one frame less, because the first frame is not in `later`.
  std::printf("  plug-in allocations per frame after the first   %.3f\n",
              double(later.allocations) / double(frames - 1));
  std::printf("  time / ffmpeg decode to BGRA                    %.2f\n", Median(toBgra));
  std::printf("  time / ffmpeg decode only (the floor)           %.2f\n", Median(toFloor));
  return true;
}

// The whole audio stream in host-sized blocks.
bool ReadAllAudio(const char* name) {
  const std::string path = testmedia::Generated(name);
  Session s(path);
  if (!s.ok) return false;
  const uint32_t block = 4096;
  const int64_t total = s.file.info.audioFrames;
  const Counts before = Counts::Now();
  Counts afterFirst{};
  int64_t blocks = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Steps by whole blocks, so the last request may reach past the end: 10000 frames take 3 blocks,
  // at 0, 4096 and 8192.
  for (int64_t at = 0; at < total; at += block, ++blocks) {
    // A start of 0 rewinds and any other start carries on from the last request, so the 1 means
    // "go on" and not sample frame 1.
    hostkit::AudioResult r = s.host.ReadAudio(s.file, at == 0 ? 0 : 1, block);
    if (r.result != kImportDone) {
      std::fprintf(stderr, "audio at %lld of %s failed: %d\n", (long long)at, name, r.result);
      return false;
    }
    if (at == 0) afterFirst = Counts::Now();
  }
  const double reading = Seconds(t0);
  const Counts all = Counts::Now() - before;
  const Counts later = Counts::Now() - afterFirst;
  // Timed once, after the reading, so this ratio comes from a single run and not from a median.
  const double ffmpeg =
      TimeCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f f32le -y /dev/null");
  std::printf("audio of %s, %lld frames in %lld blocks of %u:\n", name, (long long)total,
              (long long)blocks, block);
  std::printf("  reader reads per block                          %.3f\n",
              double(all.reads) / double(blocks));
  std::printf("  SetRange calls (the rewind at start 0)          %lld\n", (long long)all.ranges);
  // The first block is left out of both the count and the divisor.
  std::printf("  plug-in allocations per block after the first   %.3f\n",
              double(later.allocations) / double(blocks - 1));
  std::printf("  time / ffmpeg decode to f32                     %.2f\n", reading / ffmpeg);
  return true;
}

}  // namespace

// With files named, plays each of them (sequential video only); otherwise the generated media.
int main(int argc, char** argv) {
  // Set before anything is opened, so that what is cached under this variable goes to a temporary
  // folder and not to the user's own cache.
  setenv("XDG_CACHE_HOME", testmedia::TempDir("bench-delivery-cache").c_str(), 1);
  // Must be in place before the first Session, because a reader made without the hook would not be
  // counted. The wrapper takes over the reference the engine hands out; on failure the caller gets
  // null and the engine's result.
  wmsdk::SetFactoryHooks({[](IWMSyncReader** out) {
                            IWMSyncReader* inner = nullptr;
                            const HRESULT hr = wmsdk::engine::CreateSyncReader(&inner);
                            *out = SUCCEEDED(hr) ? new CountingReader(inner) : nullptr;
                            return hr;
                          },
                          {}});
  bool ok = true;
  // Stops at the first file that fails, and the exit code is then 1.
  for (int i = 1; i < argc && ok; ++i) ok = PlayVideo(argv[i], "named", 3);
  if (argc < 2)
    ok =
        PlayVideo(testmedia::Generated(testmedia::kLong30sVideo), "evenly spaced from time 0", 3) &&
        PlayVideo(testmedia::Generated(testmedia::kLong30s), "video starts after the audio", 1) &&
        ReadAllAudio(testmedia::kLong30s);
  wmsdk::ClearFactoryHooks();
  return ok ? 0 : 1;
}
