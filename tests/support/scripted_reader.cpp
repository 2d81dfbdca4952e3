// The scripted reader. Method names for failures:
//   Factory.CreateSyncReader, Factory.CreateIndexer
//   SyncReader.{Open, Close, SetRange, GetNextSample, GetStreamSelected, SetReadStreamSamples,
//     SetOutputSetting, GetOutputCount, GetOutputProps, SetOutputProps, GetOutputFormatCount,
//     GetOutputFormat, GetOutputNumberForStream, GetMaxOutputSampleSize}
//   SyncReader.QI.Profile, SyncReader.QI.HeaderInfo
//   Profile.{GetStreamCount, GetStream}, StreamConfig.{GetStreamNumber, GetBitrate}
//   OutputProps.{GetType, GetMediaType, SetMediaType}, HeaderInfo.GetAttributeByName
//   Sample.{GetBufferAndLength, GetProperty}, Sample.QI.Buffer3
//   Indexer.{StartIndexing, Configure}, Indexer.QI.Indexer2
// Objects count their calls against the reader that made them; indexer methods against the
// indexer's own creation number.
#include "tests/support/scripted_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace scripted {

namespace {

// Turns a known GUID into a short name for the call log and falls back to the GUID's own text. The
// names end up in log lines, so renaming one changes what a test can match.
std::string GuidName(const GUID& g) {
  static const std::pair<GUID, const char*> kNames[] = {
      {WMMEDIATYPE_Video, "Video"},
      {WMMEDIATYPE_Audio, "Audio"},
      {WMMEDIATYPE_Script, "Script"},
      {WMMEDIATYPE_Image, "Image"},
      {WMMEDIASUBTYPE_RGB32, "RGB32"},
      {WMMEDIASUBTYPE_RGB24, "RGB24"},
      {WMMEDIASUBTYPE_PCM, "PCM"},
      {WMMEDIASUBTYPE_IEEE_FLOAT, "Float"},
      {WMFORMAT_VideoInfo, "VideoInfo"},
      {WMFORMAT_WaveFormatEx, "WaveFormatEx"},
      {IID_IWMProfile, "IWMProfile"},
      {IID_IWMHeaderInfo, "IWMHeaderInfo"},
      {IID_INSSBuffer3, "INSSBuffer3"},
      {IID_IWMIndexer2, "IWMIndexer2"},
      {WM_SampleExtensionGUID_PixelAspectRatio, "PixelAspectRatio"},
  };
  for (const auto& [guid, name] : kNames)
    if (guid == g) return name;
  return com::GuidToString(g);
}

// Gives major type, subtype and format type in that order, for example "Video/RGB32/VideoInfo".
std::string Describe(const MediaType& t) {
  return GuidName(t.majortype) + "/" + GuidName(t.subtype) + "/" + GuidName(t.formattype);
}

// Replaces the vector's content with the raw bytes of the value, in the machine's own byte order.
// T has to be trivially copyable, since the bytes are later read back with memcpy.
template <class T>
void Put(std::vector<uint8_t>& bytes, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  bytes.assign(p, p + sizeof(T));
}

}  // namespace

// ---- Media types ----

MediaType MediaType::FromRecord(const WMMediaType& record) {
  MediaType t;
  t.majortype = record.majortype;
  t.subtype = record.subtype;
  t.formattype = record.formattype;
  t.fixedSizeSamples = record.bFixedSizeSamples;
  t.temporalCompression = record.bTemporalCompression;
  t.sampleSize = record.lSampleSize;
  // The format block is copied, so the result does not depend on the caller's record staying
  // alive. It stays empty unless both the pointer and the count are set.
  if (record.pbFormat && record.cbFormat)
    t.block.assign(record.pbFormat, record.pbFormat + record.cbFormat);
  return t;
}

// Reads the block as a video header without trusting its length: a shorter block leaves the
// remaining fields zero, and a longer one is cut at the header's size.
VideoInfoHeader MediaType::Video() const {
  VideoInfoHeader v{};
  std::memcpy(&v, block.data(), std::min(block.size(), sizeof v));
  return v;
}

// A plain WaveFormatEx block is shorter than this struct, so for such a type the extensible fields
// read as zero.
WaveFormatExtensible MediaType::Wave() const {
  WaveFormatExtensible w{};
  std::memcpy(&w, block.data(), std::min(block.size(), sizeof w));
  return w;
}

MediaType VideoInfoType(GUID subtype, int32_t width, int32_t height, int64_t avgTimePerFrame,
                        uint16_t bitCount) {
  VideoInfoHeader v{};
  v.rcSource = {0, 0, width, height};
  v.rcTarget = v.rcSource;
  v.AvgTimePerFrame = avgTimePerFrame;
  v.bmiHeader.biSize = sizeof(BitmapInfoHeader);
  v.bmiHeader.biWidth = width;
  v.bmiHeader.biHeight = height;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = bitCount;
  // Multiplies in 64 bits before narrowing. 320 by 240 at 32 bits gives 320 * 240 * 4 = 307200
  // bytes; at 16 bits it gives 153600. The same number becomes the type's sample size.
  v.bmiHeader.biSizeImage = static_cast<uint32_t>(int64_t{width} * height * (bitCount / 8));
  MediaType t;
  t.majortype = WMMEDIATYPE_Video;
  t.subtype = subtype;
  t.formattype = WMFORMAT_VideoInfo;
  t.fixedSizeSamples = 1;
  t.sampleSize = v.bmiHeader.biSizeImage;
  Put(t.block, v);
  return t;
}

MediaType WaveType(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  WaveFormatEx w{};
  w.wFormatTag = tag;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.wBitsPerSample = bits;
  // Two channels of 16 bits give a block of 2 * 16 / 8 = 4 bytes, and at 48000 frames a second
  // that makes 192000 bytes a second.
  w.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  MediaType t;
  t.majortype = WMMEDIATYPE_Audio;
  // Any tag other than IEEE float is given the PCM subtype, the extensible tag included;
  // WaveExtensibleType replaces the subtype afterwards.
  t.subtype = tag == WAVE_FORMAT_IEEE_FLOAT ? WMMEDIASUBTYPE_IEEE_FLOAT : WMMEDIASUBTYPE_PCM;
  t.formattype = WMFORMAT_WaveFormatEx;
  t.fixedSizeSamples = 1;
  t.sampleSize = w.nBlockAlign;
  Put(t.block, w);
  return t;
}

MediaType WaveExtensibleType(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t mask,
                             GUID subformat) {
  // WaveType works out the block align and byte rate; its plain header is then lifted out of the
  // block and placed at the front of the larger struct, which replaces the block as a whole.
  MediaType t = WaveType(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
  WaveFormatExtensible x{};
  std::memcpy(&x.Format, t.block.data(), sizeof x.Format);
  // cbSize counts the bytes that follow the plain header, not the size of the full struct.
  x.Format.cbSize = sizeof x - sizeof x.Format;
  x.wValidBitsPerSample = bits;
  x.dwChannelMask = mask;
  x.SubFormat = subformat;
  t.subtype = subformat;
  Put(t.block, x);
  return t;
}

// A type whose subtype and format GUIDs are not in the name table, with a block of eight zero
// bytes, for code that must cope with a stream it cannot interpret.
MediaType OpaqueType(GUID major) {
  MediaType t;
  t.majortype = major;
  t.subtype = com::Guid("00000000-0000-0000-0000-0000DEADBEEF");
  t.formattype = com::Guid("00000000-0000-0000-0000-00000000F00D");
  t.block.assign(8, 0);
  return t;
}

// Lays samples end to end: each starts where the one before it stops. With an interval of 400000
// and start 0, sample 2 covers 800000 up to 1200000. Status, flags and pixel aspect keep their
// defaults.
std::vector<Sample> EvenSamples(int count, uint64_t interval, uint64_t start, uint32_t size,
                                uint8_t fill) {
  std::vector<Sample> samples;
  for (int i = 0; i < count; ++i) {
    Sample s;
    s.time = start + static_cast<uint64_t>(i) * interval;
    s.duration = interval;
    s.bytes.assign(size, fill);
    samples.push_back(std::move(s));
  }
  return samples;
}

Attribute QwordAttribute(uint16_t stream, std::u16string name, uint64_t value) {
  Attribute a{stream, std::move(name), WMT_TYPE_QWORD, {}};
  Put(a.value, value);
  return a;
}

Attribute DwordAttribute(uint16_t stream, std::u16string name, uint32_t value) {
  Attribute a{stream, std::move(name), WMT_TYPE_DWORD, {}};
  Put(a.value, value);
  return a;
}

// Looks up by stream number, not by position; the first match wins if a number occurs twice. The
// pointer leads into the vector, so it is good only until the streams are changed. It takes no
// lock, so readers call it with the state's mutex held.
Stream* Script::FindStream(uint16_t number) {
  for (Stream& s : streams)
    if (s.number == number) return &s;
  return nullptr;
}

// Adds a failure and returns the script, so calls can be chained. A negative reader means any
// owner, and call 0 means every call; State::Enter applies both. Entries are tried in the order
// added, and the first that fits decides.
Script& Script::Fail(std::string method, HRESULT hr, int reader, int call) {
  failures.push_back({std::move(method), hr, reader, call, Failure::Throw::kNone});
  return *this;
}

Script& Script::Throw(std::string method, Failure::Throw kind, int reader, int call) {
  // Enter throws before it can return the E_FAIL given here, so that code matters only if the kind
  // is kNone.
  failures.push_back({std::move(method), E_FAIL, reader, call, kind});
  return *this;
}

Stream VideoStream(uint16_t number, uint32_t bitrate, int32_t width, int32_t height,
                   int64_t avgTimePerFrame) {
  Stream s;
  s.number = number;
  s.majorType = WMMEDIATYPE_Video;
  s.bitrate = bitrate;
  MediaType yuv = VideoInfoType(com::Guid("32595559-0000-0010-8000-00AA00389B71"), width, height,
                                avgTimePerFrame, 16);
  s.output.current = yuv;
  s.output.formats = {yuv, VideoInfoType(WMMEDIASUBTYPE_RGB32, width, height, avgTimePerFrame)};
  // Four bytes a pixel is the room the RGB32 format needs, and it also covers the 16-bit format
  // that is current at first.
  s.output.maxSampleSize = static_cast<uint32_t>(int64_t{width} * height * 4);
  return s;
}

Stream AudioStream(uint16_t number, uint32_t bitrate, uint16_t channels, uint32_t rate,
                   uint16_t bits) {
  Stream s;
  s.number = number;
  s.majorType = WMMEDIATYPE_Audio;
  s.bitrate = bitrate;
  MediaType pcm = WaveType(WAVE_FORMAT_PCM, channels, rate, bits);
  s.output.current = pcm;
  s.output.formats = {pcm, WaveType(WAVE_FORMAT_IEEE_FLOAT, channels, rate, 32)};
  // Room for a tenth of a second in the float format, the larger of the two: 48000 / 10 * 2 * 4 =
  // 38400 bytes. The division comes first, so a rate that is not a multiple of 10 is rounded down.
  s.output.maxSampleSize = rate / 10 * channels * 4;
  return s;
}

// Builds a script whose parts agree with each other: 50 video samples of 400000 and 20 audio
// samples of 1000000 both end at 20000000, which is the Duration attribute, and NumberOfFrames is
// the 50. Change one of these and the others have to follow.
Script VideoAndAudio() {
  Script script;
  Stream video = VideoStream(1, 500000);
  video.compressed = EvenSamples(50, 400000);
  video.decoded = EvenSamples(50, 400000, 0, 320 * 240 * 4);
  Stream audio = AudioStream(2, 128000);
  audio.compressed = EvenSamples(20, 1000000);
  // A tenth of a second at 48000 frames a second, with two channels of two bytes: 4800 * 2 * 2 =
  // 19200 bytes.
  audio.decoded = EvenSamples(20, 1000000, 0, 48000 / 10 * 2 * 2);
  script.streams = {video, audio};
  script.attributes = {QwordAttribute(0, u"Duration", 20000000),
                       QwordAttribute(1, u"NumberOfFrames", 50)};
  return script;
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // An escape takes six characters and the terminating zero, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// ---- Shared state ----

class Tracked;

// What the harness and the objects it hands out share through shared_ptr, so an object that
// outlives the harness can still log and unregister. The mutex is not recursive: Enter, Log, Join
// and the constructor and destructor of Tracked take it, so none of them may run while the caller
// holds it.
struct State {
  std::mutex mutex;
  Script script;
  std::vector<std::string> log;
  std::map<std::string, int> callsOverall;
  // Keyed by method and owner number; the factory calls use owner -1.
  std::map<std::pair<std::string, int>, int> callsPerOwner;
  std::set<Tracked*> live;
  int liveSamples = 0;
  int mostSamples = 0;  // alive at once, since the count was last reset
  std::vector<ReaderRecord> readers;
  int indexersCreated = 0;
  // Set when an indexer reports WMT_CLOSED. It belongs to the shared state, so from then on the
  // header of every reader sees the attributes added by indexing.
  bool indexed = false;
  std::map<int, std::thread> threads;  // indexer number -> its reporting thread

  // Logs the call, counts it, and answers the injected failure (or throws it).
  HRESULT Enter(const std::string& method, int owner, const std::string& line) {
    Failure::Throw throws = Failure::Throw::kNone;
    HRESULT hr = S_OK;
    std::u16string reason;
    {
      std::lock_guard lock(mutex);
      log.push_back(line);
      int overall = ++callsOverall[method];
      // Both counts go up before a failure is looked for, so a call that fails is counted and
      // logged too.
      int mine = ++callsPerOwner[{method, owner}];
      for (const Failure& f : script.failures) {
        if (f.method != method || (f.reader >= 0 && f.reader != owner)) continue;
        // A failure tied to one reader counts that reader's calls; otherwise calls from all owners
        // count together. With reader 1 and call 2, the second call by reader 1 fails, however
        // often reader 0 made the same call before it.
        int n = f.reader >= 0 ? mine : overall;
        if (f.call != 0 && f.call != n) continue;
        hr = f.hr;
        throws = f.throws;
        reason = f.reason;
        break;
      }
    }
    // Runs after the lock is released, as do the throws below, so the code reached from here is
    // free to use the state.
    if (!reason.empty()) com::SetErrorDescription(reason);
    if (throws == Failure::Throw::kStandard) throw std::runtime_error("scripted: " + line);
    if (throws == Failure::Throw::kNonStandard) throw 42;
    return hr;
  }

  void Log(const std::string& line) {
    std::lock_guard lock(mutex);
    log.push_back(line);
  }

  // Waits for one indexer's reporting thread. The thread is moved out and erased under the lock,
  // so a second Join for the same number finds nothing and returns at once.
  void Join(int indexer) {
    std::thread t;
    {
      std::lock_guard lock(mutex);
      auto it = threads.find(indexer);
      if (it == threads.end()) return;
      t = std::move(it->second);
      threads.erase(it);
    }
    // Joined without the lock, because the reporting thread takes the same mutex for each report
    // and would otherwise never finish.
    if (t.joinable()) t.join();
  }

  void JoinAll() {
    // The numbers are collected first, since Join locks the mutex itself and erases from the map
    // this loop would be walking.
    std::vector<int> numbers;
    {
      std::lock_guard lock(mutex);
      for (auto& [n, t] : threads) numbers.push_back(n);
    }
    for (int n : numbers) Join(n);
  }
};

// Every object handed out: registered while alive, so teardown can name what was kept.
class Tracked {
 public:
  Tracked(std::shared_ptr<State> state, std::string name, int owner)
      : state_(std::move(state)), name_(std::move(name)), owner_(owner) {
    std::lock_guard lock(state_->mutex);
    state_->live.insert(this);
  }
  virtual ~Tracked() {
    std::lock_guard lock(state_->mutex);
    state_->live.erase(this);
  }
  const std::string& name() const { return name_; }
  int32_t refs() const { return refs_.load(); }

 protected:
  HRESULT Enter(const std::string& method, const std::string& args) {
    // "SyncReader.QI.Profile" logs as "reader0.QueryInterface(IWMProfile)".
    std::string shown = method.find(".QI.") != std::string::npos ? std::string(".QueryInterface")
                                                                 : method.substr(method.rfind('.'));
    return state_->Enter(method, owner_, name_ + shown + "(" + args + ")");
  }
  // The count starts at 0, so a new object belongs to nobody until HandOut takes the first
  // reference.
  uint32_t AddRefImpl() { return static_cast<uint32_t>(++refs_); }
  uint32_t ReleaseImpl() {
    int32_t n = --refs_;
    if (n == 0) delete this;
    // Answers from the local copy, because the object and its counter may be gone after the
    // delete.
    return static_cast<uint32_t>(n);
  }
  // QueryInterface on interfaces this object implements; `failName` names the injectable failure
  // for `special`.
  template <class Self>
  HRESULT QueryImpl(Self* self, REFIID iid, void** out, std::initializer_list<IID> iids,
                    const char* failName = nullptr, const IID* special = nullptr) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The injectable interface is logged and may fail before the list is searched; queries for the
    // other interfaces leave no trace in the log. The out pointer is already null by then, so a
    // failed query never leaves an old value behind.
    if (failName && special && iid == *special) {
      HRESULT hr = Enter(failName, GuidName(iid));
      if (FAILED(hr)) return hr;
    }
    for (const IID& known : iids) {
      if (known == iid) {
        // The object's own address is stored as the interface pointer, so the interface has to be
        // the first base of a class that uses this helper.
        self->AddRef();
        *out = self;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }

  std::shared_ptr<State> state_;
  std::string name_;
  int owner_;

 private:
  std::atomic<int32_t> refs_{0};
};

// Each class repeats these overrides because Tracked does not derive from the COM interfaces and
// so cannot implement their AddRef and Release itself.
#define SCRIPTED_REFCOUNT                                            \
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); } \
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

namespace {

// Takes the reference that the caller of the API will own and has to release. The object's
// constructor locks the state, so call this with the mutex free.
template <class T>
T* HandOut(T* object) {
  object->AddRef();
  return object;
}

// Holds the stream's number and bitrate as they were when the profile was asked, so later changes
// to the script do not reach a config already handed out.
class StreamConfig final : public IWMStreamConfig, public Tracked {
 public:
  StreamConfig(std::shared_ptr<State> s, std::string name, int owner, uint16_t number,
               uint32_t bitrate)
      : Tracked(std::move(s), std::move(name), owner), number_(number), bitrate_(bitrate) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return QueryImpl(this, iid, out, {IID_IUnknown, IID_IWMStreamConfig});
  }
  SCRIPTED_REFCOUNT
  HRESULT GetStreamNumber(uint16_t* number) override {
    // The pattern used by the scripted methods: log and count first, then the injected failure,
    // then the argument checks. An injected failure therefore wins over a null pointer.
    HRESULT hr = Enter("StreamConfig.GetStreamNumber", "");
    if (FAILED(hr)) return hr;
    if (!number) return E_POINTER;
    *number = number_;
    return S_OK;
  }
  HRESULT GetBitrate(uint32_t* bitrate) override {
    HRESULT hr = Enter("StreamConfig.GetBitrate", "");
    if (FAILED(hr)) return hr;
    if (!bitrate) return E_POINTER;
    *bitrate = bitrate_;
    return S_OK;
  }

 private:
  uint16_t number_;
  uint32_t bitrate_;
};

class Profile final : public IWMProfile, public Tracked {
 public:
  using Tracked::Tracked;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return QueryImpl(this, iid, out, {IID_IUnknown, IID_IWMProfile});
  }
  SCRIPTED_REFCOUNT
  HRESULT GetStreamCount(uint32_t* count) override {
    HRESULT hr = Enter("Profile.GetStreamCount", "");
    if (FAILED(hr)) return hr;
    if (!count) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    *count = static_cast<uint32_t>(state_->script.streams.size());
    return S_OK;
  }
  HRESULT GetStream(uint32_t index, IWMStreamConfig** config) override {
    HRESULT hr = Enter("Profile.GetStream", std::to_string(index));
    if (FAILED(hr)) return hr;
    if (!config) return E_POINTER;
    *config = nullptr;
    // The values are copied out in a locked block of their own, because creating the StreamConfig
    // below locks the mutex again.
    uint16_t number;
    uint32_t bitrate;
    {
      std::lock_guard lock(state_->mutex);
      if (index >= state_->script.streams.size()) return E_INVALIDARG;
      number = state_->script.streams[index].number;
      bitrate = state_->script.streams[index].bitrate;
    }
    *config = HandOut(new StreamConfig(state_, name_ + ".stream" + std::to_string(index), owner_,
                                       number, bitrate));
    return S_OK;
  }
};

class OutputProps final : public IWMOutputMediaProps, public Tracked {
 public:
  OutputProps(std::shared_ptr<State> s, std::string name, int owner, GUID type, MediaType media)
      : Tracked(std::move(s), std::move(name), owner), type_(type), media_(std::move(media)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return QueryImpl(this, iid, out, {IID_IUnknown, IID_IWMOutputMediaProps});
  }
  SCRIPTED_REFCOUNT
  HRESULT GetType(GUID* type) override {
    HRESULT hr = Enter("OutputProps.GetType", "");
    if (FAILED(hr)) return hr;
    if (!type) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  // Follows the two-step protocol: with a null type it answers the size needed, and with a buffer
  // it fills it. The log shows the size the caller offered, or "null" for the size query.
  HRESULT GetMediaType(WMMediaType* type, uint32_t* size) override {
    HRESULT hr =
        Enter("OutputProps.GetMediaType", type ? std::to_string(size ? *size : 0) : "null");
    if (FAILED(hr)) return hr;
    if (!size) return E_POINTER;
    uint32_t needed = media_.ByteSize();
    if (!type) {
      *size = needed;
      return S_OK;
    }
    // The offered size is left as it was; a caller learns the needed size by asking with a null
    // type.
    if (*size < needed) return kBufferTooSmall;
    WMMediaType record{};
    record.majortype = media_.majortype;
    record.subtype = media_.subtype;
    record.bFixedSizeSamples = media_.fixedSizeSamples;
    record.bTemporalCompression = media_.temporalCompression;
    record.lSampleSize = media_.sampleSize;
    record.formattype = media_.formattype;
    record.cbFormat = static_cast<uint32_t>(media_.block.size());
    // The format block goes directly behind the record in the caller's own buffer, so the pointer
    // lives as long as that buffer and nothing has to be freed separately.
    record.pbFormat = reinterpret_cast<uint8_t*>(type) + sizeof(WMMediaType);
    std::memcpy(type, &record, sizeof record);
    if (!media_.block.empty())
      std::memcpy(record.pbFormat, media_.block.data(), media_.block.size());
    *size = needed;
    return S_OK;
  }
  HRESULT SetMediaType(WMMediaType* type) override {
    HRESULT hr = Enter("OutputProps.SetMediaType",
                       type ? Describe(MediaType::FromRecord(*type)) : std::string("null"));
    if (FAILED(hr)) return hr;
    if (!type) return E_POINTER;
    // Changes this object alone. The reader learns of the new type when the object is passed to
    // SetOutputProps.
    media_ = MediaType::FromRecord(*type);
    return S_OK;
  }
  const MediaType& media() const { return media_; }

 private:
  GUID type_;
  MediaType media_;
};

class HeaderInfo final : public IWMHeaderInfo, public Tracked {
 public:
  using Tracked::Tracked;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return QueryImpl(this, iid, out, {IID_IUnknown, IID_IWMHeaderInfo});
  }
  SCRIPTED_REFCOUNT
  HRESULT GetAttributeByName(uint16_t* stream, const char16_t* name, WMAttrType* type,
                             uint8_t* value, uint16_t* length) override {
    std::u16string attr = name ? name : u"";
    HRESULT hr = Enter("HeaderInfo.GetAttributeByName",
                       std::to_string(stream ? *stream : 0) + ", " + ToUtf8(attr) + ", " +
                           (value ? std::to_string(length ? *length : 0) : std::string("null")));
    if (FAILED(hr)) return hr;
    if (!stream || !name || !type || !length) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    const Attribute* found = nullptr;
    auto find = [&](const std::vector<Attribute>& list) {
      for (const Attribute& a : list)
        if (!found && a.stream == *stream && a.name == attr) found = &a;
    };
    // Searched first, and the lambda keeps the first match, so an attribute added by indexing
    // hides one with the same stream and name from the original list.
    if (state_->indexed) find(state_->script.indexer.attributesAfterIndex);
    find(state_->script.attributes);
    if (!found) return kAttributeNotFound;
    auto needed = static_cast<uint16_t>(found->value.size());
    *type = found->type;
    if (!value) {
      *length = needed;
      return S_OK;
    }
    if (*length < needed) return kBufferTooSmall;
    std::memcpy(value, found->value.data(), needed);
    *length = needed;
    return S_OK;
  }
};

class SampleBuffer final : public INSSBuffer3, public Tracked {
 public:
  SampleBuffer(std::shared_ptr<State> s, std::string name, int owner, Sample sample)
      : Tracked(std::move(s), std::move(name), owner), sample_(std::move(sample)) {
    std::lock_guard lock(state_->mutex);
    // Raises the peak when this sample makes a new one: with two alive and a peak of 2, the third
    // sets both to 3. Destroying a sample lowers the live count but leaves the peak.
    state_->mostSamples = std::max(state_->mostSamples, ++state_->liveSamples);
  }
  ~SampleBuffer() override {
    std::lock_guard lock(state_->mutex);
    --state_->liveSamples;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return QueryImpl(this, iid, out, {IID_IUnknown, IID_INSSBuffer, IID_INSSBuffer3},
                     "Sample.QI.Buffer3", &IID_INSSBuffer3);
  }
  SCRIPTED_REFCOUNT
  HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) override {
    HRESULT hr = Enter("Sample.GetBufferAndLength", "");
    if (FAILED(hr)) return hr;
    if (!buffer || !length) return E_POINTER;
    *buffer = sample_.bytes.data();
    *length = static_cast<uint32_t>(sample_.bytes.size());
    return S_OK;
  }
  HRESULT GetProperty(GUID id, void* buffer, uint32_t* size) override {
    HRESULT hr = Enter(
        "Sample.GetProperty",
        GuidName(id) + ", " + (buffer ? std::to_string(size ? *size : 0) : std::string("null")));
    if (FAILED(hr)) return hr;
    if (!size) return E_POINTER;
    // Pixel aspect ratio is the one property known here; a sample scripted without it answers as
    // if the property did not exist.
    if (!(id == WM_SampleExtensionGUID_PixelAspectRatio) || !sample_.pixelAspect)
      return kAttributeNotFound;
    const auto& bytes = *sample_.pixelAspect;
    auto needed = static_cast<uint32_t>(bytes.size());
    if (!buffer) {
      *size = needed;
      return S_OK;
    }
    if (*size < needed) return kBufferTooSmall;
    std::memcpy(buffer, bytes.data(), needed);
    *size = needed;
    return S_OK;
  }

 private:
  Sample sample_;
};

class SyncReader final : public IWMSyncReader, public Tracked {
 public:
  // The index names the object in the log and, as owner_, selects its entry in the state's reader
  // list. The factory hook adds that entry before it constructs the reader.
  SyncReader(std::shared_ptr<State> s, int index)
      : Tracked(std::move(s), "reader" + std::to_string(index), index) {}
  ~SyncReader() override {
    std::lock_guard lock(state_->mutex);
    // The record stays in the list after the reader is gone, so a test can still ask what the
    // reader did and whether it was destroyed.
    state_->readers[owner_].destroyed = true;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IWMSyncReader) {
      AddRef();
      *out = static_cast<IWMSyncReader*>(this);
      return S_OK;
    }
    if (iid == IID_IWMProfile) {
      HRESULT hr = Enter("SyncReader.QI.Profile", "IWMProfile");
      if (FAILED(hr)) return hr;
      *out = static_cast<IWMProfile*>(HandOut(new Profile(state_, name_ + ".profile", owner_)));
      // The profile is a separate object with its own reference count and log name, so releasing
      // it does not release the reader. The same goes for the header object below, and a repeated
      // query makes a new one.
      return S_OK;
    }
    if (iid == IID_IWMHeaderInfo) {
      HRESULT hr = Enter("SyncReader.QI.HeaderInfo", "IWMHeaderInfo");
      if (FAILED(hr)) return hr;
      *out =
          static_cast<IWMHeaderInfo*>(HandOut(new HeaderInfo(state_, name_ + ".header", owner_)));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  SCRIPTED_REFCOUNT

  HRESULT Open(const char16_t* path) override {
    std::u16string p = path ? path : u"";
    HRESULT hr = Enter("SyncReader.Open", ToUtf8(p));
    std::lock_guard lock(state_->mutex);
    ReaderRecord& r = record();
    // Attempts are recorded before the failure is answered, so opens and openPaths include calls
    // that failed, while open changes on success alone.
    ++r.opens;
    r.openPaths.push_back(p);
    if (FAILED(hr)) return hr;
    if (!path) return E_POINTER;
    r.open = true;
    rangeStart_ = 0;
    // Dropping the cursors puts each stream back to decoded samples, read from the start.
    cursors_.clear();
    return S_OK;
  }
  HRESULT Close() override {
    HRESULT hr = Enter("SyncReader.Close", "");
    std::lock_guard lock(state_->mutex);
    ReaderRecord& r = record();
    // Counts attempts, including one that fails by injection or because the reader is not open.
    ++r.closes;
    if (FAILED(hr)) return hr;
    if (!r.open) return kNotOpen;
    r.open = false;
    return S_OK;
  }
  HRESULT SetRange(uint64_t start, int64_t duration) override {
    HRESULT hr =
        Enter("SyncReader.SetRange", std::to_string(start) + ", " + std::to_string(duration));
    if (FAILED(hr)) return hr;
    std::lock_guard lock(state_->mutex);
    if (!record().open) return kNotOpen;
    // Only the start is kept; the duration appears in the log and does not end the samples early.
    record().ranges.push_back(start);
    rangeStart_ = start;
    // Moves the cursors that exist already. A stream not used so far takes up rangeStart_ when
    // cursor() first creates its entry.
    for (auto& [stream, cursor] : cursors_) Position(stream, cursor);
    return S_OK;
  }
  HRESULT GetNextSample(uint16_t stream, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                        uint32_t* flags, uint32_t* output, uint16_t* streamOut) override {
    HRESULT hr = Enter("SyncReader.GetNextSample", std::to_string(stream));
    if (sample) *sample = nullptr;
    if (FAILED(hr)) return hr;
    if (!sample) return E_POINTER;
    Sample next;
    uint32_t outputNumber = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (!record().open) return kNotOpen;
      const Stream* s = state_->script.FindStream(stream);
      if (!s) return E_INVALIDARG;
      Cursor& c = cursor(stream);
      const std::vector<Sample>& list = c.compressed ? s->compressed : s->decoded;
      if (c.next >= list.size()) return NS_E_NO_MORE_SAMPLES;
      // The sample is copied and the cursor moved on under the lock, while the buffer object is
      // created after it, because its constructor takes the same lock.
      next = list[c.next++];
      outputNumber = OutputOf(stream);
    }
    // The cursor has already passed this sample, so a scripted sample error is reported once and
    // the next call goes on with the following sample. Time, duration and flags are left
    // untouched.
    if (FAILED(next.status)) return next.status;
    if (time) *time = next.time;
    if (duration) *duration = next.duration;
    if (flags) *flags = next.flags;
    if (output) *output = outputNumber;
    if (streamOut) *streamOut = stream;
    // Built before the sample is moved into the buffer object, giving names such as
    // "reader0.sample(1@400000)" that tell a kept sample apart at teardown.
    std::string name =
        name_ + ".sample(" + std::to_string(stream) + "@" + std::to_string(next.time) + ")";
    *sample = HandOut(new SampleBuffer(state_, std::move(name), owner_, std::move(next)));
    return S_OK;
  }
  HRESULT GetStreamSelected(uint16_t stream, WMStreamSelection* selection) override {
    HRESULT hr = Enter("SyncReader.GetStreamSelected", std::to_string(stream));
    if (FAILED(hr)) return hr;
    if (!selection) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    if (!record().open) return kNotOpen;
    const Stream* s = state_->script.FindStream(stream);
    if (!s) return E_INVALIDARG;
    *selection = s->selection;
    // The scripted result is returned after the selection has been written, so a test can pair a
    // value with an unusual code.
    return s->selectedResult;
  }
  HRESULT SetReadStreamSamples(uint16_t stream, BOOL compressed) override {
    HRESULT hr = Enter("SyncReader.SetReadStreamSamples",
                       std::to_string(stream) + ", " + std::to_string(compressed));
    if (FAILED(hr)) return hr;
    std::lock_guard lock(state_->mutex);
    if (!record().open) return kNotOpen;
    if (!state_->script.FindStream(stream)) return E_INVALIDARG;
    record().compressed[stream] = compressed != 0;
    Cursor& c = cursor(stream);
    c.compressed = compressed != 0;
    // The two lists have different sample counts and intervals, so an index into one means nothing
    // in the other; the place is found again from the range start, not from where reading had got
    // to.
    Position(stream, c);
    return S_OK;
  }
  HRESULT SetOutputSetting(uint32_t output, const char16_t* name, WMAttrType type,
                           const uint8_t* value, uint16_t length) override {
    std::u16string setting = name ? name : u"";
    std::string shown;
    // A four-byte value is logged as a number whatever its declared type; other lengths, or a null
    // value, are logged as a byte count.
    if (value && length == 4) {
      uint32_t v;
      std::memcpy(&v, value, 4);
      shown = std::to_string(v);
    } else {
      shown = std::to_string(length) + " bytes";
    }
    HRESULT hr =
        Enter("SyncReader.SetOutputSetting", std::to_string(output) + ", " + ToUtf8(setting) +
                                                 ", " + std::to_string(type) + ", " + shown);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(state_->mutex);
    if (!record().open) return kNotOpen;
    // Keyed by output and name, such as "0:" followed by the name, so setting it again replaces
    // the earlier bytes. A null value is stored as an empty vector.
    record().settings[std::to_string(output) + ":" + ToUtf8(setting)] =
        value ? std::vector<uint8_t>(value, value + length) : std::vector<uint8_t>{};
    return S_OK;
  }
  HRESULT GetOutputCount(uint32_t* count) override {
    HRESULT hr = Enter("SyncReader.GetOutputCount", "");
    if (FAILED(hr)) return hr;
    if (!count) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    if (!record().open) return kNotOpen;
    *count =
        state_->script.outputCount.value_or(static_cast<uint32_t>(state_->script.streams.size()));
    return S_OK;
  }
  HRESULT GetOutputProps(uint32_t output, IWMOutputMediaProps** props) override {
    HRESULT hr = Enter("SyncReader.GetOutputProps", std::to_string(output));
    // -1 asks for the current format instead of one from the list.
    return MakeProps(hr, output, -1, props);
  }
  HRESULT SetOutputProps(uint32_t output, IWMOutputMediaProps* props) override {
    HRESULT hr = Enter("SyncReader.SetOutputProps", std::to_string(output));
    if (FAILED(hr)) return hr;
    // Props not made by this class, and a null pointer, give a null cast and are refused, since
    // media() can be read from our own type alone.
    auto* ours = dynamic_cast<OutputProps*>(props);
    if (!ours) return E_INVALIDARG;
    std::lock_guard lock(state_->mutex);
    if (!record().open) return kNotOpen;
    if (output >= state_->script.streams.size()) return E_INVALIDARG;
    // Kept in the reader's record for tests to inspect. The script is not changed, so
    // GetOutputProps goes on answering the scripted current type.
    record().outputProps[output] = ours->media();
    return S_OK;
  }
  HRESULT GetOutputFormatCount(uint32_t output, uint32_t* count) override {
    return AnswerForOutput("SyncReader.GetOutputFormatCount", output, count,
                           [](const Output& o) { return static_cast<uint32_t>(o.formats.size()); });
  }
  HRESULT GetOutputFormat(uint32_t output, uint32_t index, IWMOutputMediaProps** props) override {
    HRESULT hr =
        Enter("SyncReader.GetOutputFormat", std::to_string(output) + ", " + std::to_string(index));
    // A uint32_t index fits in int64_t without turning negative, so it cannot be mistaken for the
    // -1 that means the current format.
    return MakeProps(hr, output, static_cast<int64_t>(index), props);
  }
  HRESULT GetOutputNumberForStream(uint16_t stream, uint32_t* output) override {
    HRESULT hr = Enter("SyncReader.GetOutputNumberForStream", std::to_string(stream));
    if (FAILED(hr)) return hr;
    if (!output) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    if (!record().open) return kNotOpen;
    if (!state_->script.FindStream(stream)) return E_INVALIDARG;
    *output = OutputOf(stream);
    return S_OK;
  }
  HRESULT GetMaxOutputSampleSize(uint32_t output, uint32_t* max) override {
    return AnswerForOutput("SyncReader.GetMaxOutputSampleSize", output, max,
                           [](const Output& o) { return o.maxSampleSize; });
  }

 private:
  struct Cursor {
    bool compressed = false;
    size_t next = 0;
  };

  // Needs the mutex held while the reference is in use: creating another reader grows the vector
  // and may move the records.
  ReaderRecord& record() { return state_->readers[owner_]; }

  // A value of one output's script.
  template <class T, class Get>
  HRESULT AnswerForOutput(const char* method, uint32_t output, T* out, Get get) {
    HRESULT hr = Enter(method, std::to_string(output));
    if (FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    if (!record().open) return kNotOpen;
    if (output >= state_->script.streams.size()) return E_INVALIDARG;
    *out = get(state_->script.streams[output].output);
    return S_OK;
  }

  // Creates a stream's cursor on first use, in decoded mode, and places it at the current range
  // start. Needs the mutex held.
  Cursor& cursor(uint16_t stream) {
    auto [it, fresh] = cursors_.try_emplace(stream);
    if (fresh) Position(stream, it->second);
    return it->second;
  }

  // An output's number is the position of its stream in the script: streams numbered 1 and 2 have
  // outputs 0 and 1. An unknown stream would give 0, so callers check FindStream first.
  uint32_t OutputOf(uint16_t stream) const {
    const auto& streams = state_->script.streams;
    for (size_t i = 0; i < streams.size(); ++i)
      if (streams[i].number == stream) return static_cast<uint32_t>(i);
    return 0;
  }

  // Decoded: the sample whose interval holds the range start (or the first after it).
  // Compressed: the last clean point at or before it, else the first sample from it.
  void Position(uint16_t stream, Cursor& c) {
    const Stream* s = state_->script.FindStream(stream);
    if (!s) return;
    const std::vector<Sample>& list = c.compressed ? s->compressed : s->decoded;
    const uint64_t t = rangeStart_;
    // Stands if nothing below fits, as with a range start past the last sample; GetNextSample then
    // reports that there are no more samples.
    c.next = list.size();
    if (c.compressed) {
      // Walks backwards so that the latest clean point wins; the test decrements i before the body
      // runs, which keeps the unsigned index from wrapping on an empty list.
      for (size_t i = list.size(); i-- > 0;) {
        if (list[i].time <= t && (list[i].flags & WM_SF_CLEANPOINT)) {
          c.next = i;
          return;
        }
      }
    }
    for (size_t i = 0; i < list.size(); ++i) {
      const Sample& x = list[i];
      // With samples every 400000 and a range start of 1000000, decoded reading picks sample 2,
      // which covers 800000 up to 1200000. Compressed reading without an earlier clean point picks
      // sample 3, at 1200000.
      if (x.time >= t || (!c.compressed && x.time + x.duration > t)) {
        c.next = i;
        return;
      }
    }
  }

  // Takes the result of the caller's Enter, so that the out pointer is cleared even when a failure
  // was injected. A negative format selects the current type, any other the entry at that index.
  HRESULT MakeProps(HRESULT hr, uint32_t output, int64_t format, IWMOutputMediaProps** props) {
    if (props) *props = nullptr;
    if (FAILED(hr)) return hr;
    if (!props) return E_POINTER;
    GUID type;
    MediaType media;
    {
      std::lock_guard lock(state_->mutex);
      if (!record().open) return kNotOpen;
      if (output >= state_->script.streams.size()) return E_INVALIDARG;
      const Stream& s = state_->script.streams[output];
      // The script may report a type that differs from the stream's major type; otherwise the two
      // agree.
      type = s.output.type.value_or(s.majorType);
      if (format < 0) {
        media = s.output.current;
      } else {
        if (static_cast<size_t>(format) >= s.output.formats.size()) return E_INVALIDARG;
        media = s.output.formats[static_cast<size_t>(format)];
      }
    }
    std::string name = name_ + ".output" + std::to_string(output) +
                       (format < 0 ? std::string(".props") : ".format" + std::to_string(format));
    *props = HandOut(new OutputProps(state_, std::move(name), owner_, type, std::move(media)));
    return S_OK;
  }

  uint64_t rangeStart_ = 0;
  std::map<uint16_t, Cursor> cursors_;
};

class Indexer final : public IWMIndexer2, public Tracked {
 public:
  Indexer(std::shared_ptr<State> s, int index)
      : Tracked(std::move(s), "indexer" + std::to_string(index), index) {}
  // Waits for the reporting thread, so releasing the last reference may block until the planned
  // reports are delivered.
  ~Indexer() override { state_->Join(owner_); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return QueryImpl(this, iid, out, {IID_IUnknown, IID_IWMIndexer, IID_IWMIndexer2},
                     "Indexer.QI.Indexer2", &IID_IWMIndexer2);
  }
  SCRIPTED_REFCOUNT
  HRESULT Configure(uint16_t stream, WMIndexerType type, void* interval, void* indexType) override {
    std::string shownInterval = "null";
    if (interval) {
      uint32_t v;
      // An interval is read as four bytes and an index type as two, so callers must pass pointers
      // to values of at least those sizes. They are logged and not stored.
      std::memcpy(&v, interval, 4);
      shownInterval = std::to_string(v);
    }
    std::string shownType = "null";
    if (indexType) {
      uint16_t v;
      std::memcpy(&v, indexType, 2);
      shownType = std::to_string(v);
    }
    return Enter("Indexer.Configure", std::to_string(stream) + ", " + std::to_string(type) + ", " +
                                          shownInterval + ", " + shownType);
  }
  HRESULT StartIndexing(const char16_t* path, IWMStatusCallback* callback, void* context) override {
    HRESULT hr = Enter("Indexer.StartIndexing",
                       ToUtf8(path ? path : u"") + (context ? ", context" : ", null"));
    if (FAILED(hr)) return hr;
    if (!path || !callback) return E_POINTER;
    IndexerScript plan;
    {
      std::lock_guard lock(state_->mutex);
      // The plan is copied, so changing the script later does not affect a run that has started.
      plan = state_->script.indexer;
      // An entry stays in the map until it is joined, even after its thread has finished, so a
      // second start on the same indexer is refused until then.
      if (state_->threads.count(owner_)) return NS_E_INVALID_REQUEST;
    }
    // Keeps the callback alive for the thread, which releases it after the last report.
    callback->AddRef();
    std::thread t([state = state_, name = name_, plan, callback, context] {
      for (WMStatus status : plan.reports) {
        if (plan.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
        {
          std::lock_guard lock(state->mutex);
          // Set before the callback hears of it, so a client that reopens the file on WMT_CLOSED
          // already finds the attributes added by indexing.
          if (status == WMT_CLOSED) state->indexed = true;
          state->log.push_back(name + ".report(" + std::to_string(status) + ")");
        }
        // Called without the lock, since the callback may call back into readers or other objects
        // that lock the state. WMT_ERROR carries E_FAIL; other reports carry S_OK.
        callback->OnStatus(status, status == WMT_ERROR ? E_FAIL : S_OK, WMT_TYPE_DWORD, nullptr,
                           context);
      }
      callback->Release();
    });
    std::lock_guard lock(state_->mutex);
    state_->threads[owner_] = std::move(t);
    return S_OK;
  }
};

}  // namespace

// ---- Harness ----

Harness::Harness(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  // The hooks hold the state weakly, so they do not keep it alive; a creation after the state is
  // gone answers E_UNEXPECTED.
  std::weak_ptr<State> weak = state_;
  wmsdk::FactoryHooks hooks;
  hooks.createSyncReader = [weak](IWMSyncReader** out) -> HRESULT {
    auto state = weak.lock();
    if (!state) return E_UNEXPECTED;
    // The owner is -1, so a factory failure tied to a particular reader number never matches; the
    // numbered call is counted over all creations.
    HRESULT hr = state->Enter("Factory.CreateSyncReader", -1, "WMCreateSyncReader()");
    if (FAILED(hr)) return hr;
    int index;
    {
      std::lock_guard lock(state->mutex);
      // Numbers follow the order of successful creations: if the first attempt fails, the next one
      // that works is still reader 0. The lock is released before the reader is constructed,
      // because its constructor takes it.
      index = static_cast<int>(state->readers.size());
      state->readers.emplace_back();
    }
    *out = HandOut(new SyncReader(state, index));
    return S_OK;
  };
  hooks.createIndexer = [weak](IWMIndexer** out) -> HRESULT {
    auto state = weak.lock();
    if (!state) return E_UNEXPECTED;
    HRESULT hr = state->Enter("Factory.CreateIndexer", -1, "WMCreateIndexer()");
    if (FAILED(hr)) return hr;
    int index;
    {
      std::lock_guard lock(state->mutex);
      index = state->indexersCreated++;
    }
    *out = HandOut(new Indexer(state, index));
    return S_OK;
  };
  wmsdk::SetFactoryHooks(std::move(hooks));
}

Harness::~Harness() {
  // The order matters: first no new objects can be made, then the reporting threads end and return
  // their callback references, and only then is the list of remaining objects read.
  wmsdk::ClearFactoryHooks();
  state_->JoinAll();
  std::string left = Outstanding();
  if (check_ && !left.empty()) ADD_FAILURE() << "references not returned:\n" << left;
}

Script& Harness::script() { return state_->script; }

std::vector<std::string> Harness::Calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Compares the beginning of each log line, so "reader1" also counts lines of reader10, while
// "reader1." does not.
int Harness::Count(const std::string& prefix) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(
      std::count_if(state_->log.begin(), state_->log.end(),
                    [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::string Harness::CallText() const {
  std::string text;
  // Calls() locks and copies the log, so this method must not hold the mutex itself.
  for (const std::string& line : Calls()) text += line + "\n";
  return text;
}

int Harness::ReadersCreated() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->readers.size());
}

int Harness::IndexersCreated() const {
  std::lock_guard lock(state_->mutex);
  return state_->indexersCreated;
}

ReaderRecord Harness::Reader(int index) const {
  std::lock_guard lock(state_->mutex);
  // A number that was never handed out gives a default record instead of an error. The result is a
  // copy and does not follow later calls.
  if (index < 0 || static_cast<size_t>(index) >= state_->readers.size()) return {};
  return state_->readers[static_cast<size_t>(index)];
}

int Harness::MostSamplesAlive() const {
  std::lock_guard lock(state_->mutex);
  return state_->mostSamples;
}

void Harness::CountSamplesAfresh() {
  std::lock_guard lock(state_->mutex);
  // Starts from the samples still alive, not from zero: with a peak of 5 and 3 still held, the new
  // peak is 3.
  state_->mostSamples = state_->liveSamples;
}

std::string Harness::Outstanding() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> lines;
  for (Tracked* t : state_->live)
    lines.push_back(t->name() + " holds " + std::to_string(t->refs()));
  // The set is ordered by address, which differs between runs; sorting the lines, such as "reader0
  // holds 1", makes the text repeatable.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// Lets a test wait until the reports have been delivered before it looks at the log or the
// callback's state.
void Harness::JoinIndexers() { state_->JoinAll(); }

void Harness::CheckAtTeardown(bool check) { check_ = check; }

}  // namespace scripted
