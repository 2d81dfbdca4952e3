// A reader that plays a script instead of decoding a file: streams, outputs, formats, attributes,
// samples and injected failures are plain data. Installed in place of the engine through the
// factory hooks, it logs every call and checks at teardown that every reference came back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wmsdk/wmsdk.h"

namespace scripted {

// Answers of the scripted reader when the script has no entry.
inline constexpr HRESULT kAttributeNotFound = static_cast<HRESULT>(0xC00D07F0);
inline constexpr HRESULT kBufferTooSmall = static_cast<HRESULT>(0xC00D07D5);
inline constexpr HRESULT kNotOpen = NS_E_INVALID_REQUEST;

// A media type: the record, then its format block (GetMediaType lays them out in one buffer).
struct MediaType {
  GUID majortype{};
  GUID subtype{};
  GUID formattype{};
  BOOL fixedSizeSamples = 0;
  BOOL temporalCompression = 0;
  uint32_t sampleSize = 0;
  std::vector<uint8_t> block;

  uint32_t ByteSize() const { return static_cast<uint32_t>(sizeof(WMMediaType) + block.size()); }
  // Reads a buffer laid out as GetMediaType writes it.
  static MediaType FromRecord(const WMMediaType& record);
  // The block as a video-information header or wave format (zero-filled past the block's end).
  VideoInfoHeader Video() const;
  WaveFormatExtensible Wave() const;
};

MediaType VideoInfoType(GUID subtype, int32_t width, int32_t height, int64_t avgTimePerFrame,
                        uint16_t bitCount = 32);
MediaType WaveType(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);
MediaType WaveExtensibleType(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t mask,
                             GUID subformat = KSDATAFORMAT_SUBTYPE_PCM);
// A compressed type of the given major type, with a format type nobody asks for.
MediaType OpaqueType(GUID major);

struct Sample {
  uint64_t time = 0;
  uint64_t duration = 0;
  std::vector<uint8_t> bytes;
  uint32_t flags = WM_SF_CLEANPOINT;
  HRESULT status = S_OK;  // GetNextSample's answer for this sample (a failure hands out none)
  std::optional<std::vector<uint8_t>> pixelAspect;  // the pixel-aspect property, when present
};

// `count` samples from `start`, `interval` apart, each `size` bytes of `fill`.
std::vector<Sample> EvenSamples(int count, uint64_t interval, uint64_t start = 0,
                                uint32_t size = 16, uint8_t fill = 0x5A);

struct Output {
  std::optional<GUID> type;        // GetType's answer; the stream's major type when empty
  MediaType current;               // GetOutputProps' media type
  std::vector<MediaType> formats;  // GetOutputFormat's offers
  uint32_t maxSampleSize = 65536;
};

struct Stream {
  uint16_t number = 1;
  GUID majorType = WMMEDIATYPE_Video;
  uint32_t bitrate = 1000000;
  WMStreamSelection selection = WMT_ON;
  HRESULT selectedResult = S_OK;  // GetStreamSelected's result
  Output output;
  std::vector<Sample> compressed;
  std::vector<Sample> decoded;
};

struct Attribute {
  uint16_t stream = 0;  // 0: the whole file
  std::u16string name;
  WMAttrType type = WMT_TYPE_QWORD;
  std::vector<uint8_t> value;
};
Attribute QwordAttribute(uint16_t stream, std::u16string name, uint64_t value);
Attribute DwordAttribute(uint16_t stream, std::u16string name, uint32_t value);

// An injected failure: method names are "Interface.Method", QueryInterface as
// "Interface.QI.Target" (see scripted_reader.cpp for the list). `reader` picks the reader by
// creation order (-1: any); `call` the n-th call of the method, 1-based, counted for that reader
// (or overall when `reader` is -1); 0 fails every call.
struct Failure {
  enum class Throw { kNone, kStandard, kNonStandard };
  std::string method;
  HRESULT hr = E_FAIL;
  int reader = -1;
  int call = 0;
  Throw throws = Throw::kNone;
  std::u16string reason;  // left as the thread's error description when not empty
};

struct IndexerScript {
  // Reports sent from the indexer's own thread after StartIndexing, in order.
  std::vector<WMStatus> reports{WMT_STARTED, WMT_INDEX_PROGRESS, WMT_CLOSED};
  int delayMs = 0;  // before each report
  // Once a closed report has gone out, readers answer these attributes as well (first match wins).
  std::vector<Attribute> attributesAfterIndex;
};

struct Script {
  std::vector<Stream> streams;  // outputs are numbered 0.. in this order
  std::vector<Attribute> attributes;
  std::vector<Failure> failures;
  IndexerScript indexer;
  std::optional<uint32_t> outputCount;  // GetOutputCount; the stream count when empty

  Stream* FindStream(uint16_t number);
  Script& Fail(std::string method, HRESULT hr = E_FAIL, int reader = -1, int call = 0);
  Script& Throw(std::string method, Failure::Throw kind, int reader = -1, int call = 0);
};

// Typical pieces: a video stream offering a YUV then an RGB32 format, and a PCM audio stream.
Stream VideoStream(uint16_t number, uint32_t bitrate, int32_t width = 320, int32_t height = 240,
                   int64_t avgTimePerFrame = 400000);
Stream AudioStream(uint16_t number, uint32_t bitrate, uint16_t channels = 2, uint32_t rate = 48000,
                   uint16_t bits = 16);
// Stream 1 video (320x240, 25 fps, 50 frames, "NumberOfFrames" 50) and stream 2 stereo audio at
// 48 kHz; "Duration" 2 s.
Script VideoAndAudio();

// What one reader saw, kept after the reader is gone.
struct ReaderRecord {
  int opens = 0;
  int closes = 0;
  bool open = false;
  std::vector<std::u16string> openPaths;
  std::vector<uint64_t> ranges;               // SetRange starts, in order
  std::map<uint16_t, bool> compressed;        // SetReadStreamSamples, last value per stream
  std::map<uint32_t, MediaType> outputProps;  // SetOutputProps, last value per output
  std::map<std::string, std::vector<uint8_t>> settings;  // SetOutputSetting "output:name"
  bool destroyed = false;
};

struct State;

// Installs itself as the factories for its lifetime. Its destructor fails the running test for
// every reference still out, and restores the engine.
class Harness {
 public:
  explicit Harness(Script script);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Script& script();  // may be changed between calls
  // Every call, one line each: "reader0.SetRange(0, 0)", "indexer0.Configure(1, 1, 1, null)".
  std::vector<std::string> Calls() const;
  int Count(const std::string& prefix) const;  // calls whose line starts with prefix
  std::string CallText() const;                // the log, one call per line
  int ReadersCreated() const;
  int IndexersCreated() const;
  ReaderRecord Reader(int index) const;
  // References handed out and not returned, one line per object ("" when none).
  std::string Outstanding() const;
  // The most samples alive at once since CountSamplesAfresh (or since the start): those the
  // reader's user holds and the one being handed out.
  int MostSamplesAlive() const;
  void CountSamplesAfresh();
  // Waits until the indexer threads have sent their reports.
  void JoinIndexers();
  // Set false to check Outstanding() yourself.
  void CheckAtTeardown(bool check);

 private:
  std::shared_ptr<State> state_;
  bool check_ = true;
};

std::string ToUtf8(const std::u16string& text);

}  // namespace scripted
