// Opening a file: two readers on one path, the streams with the highest bitrates, the video
// output as 32-bit RGB with its geometry and timing, the audio output as PCM.
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_output.h"
#include "importer/failure_trace.h"
#include "importer/geometry.h"
#include "importer/media_type_buffer.h"
#include "importer/reader_calls.h"
#include "importer/tarnwick.h"
#include "platform/tolk/tolk.h"
#include "wide/wide.h"

namespace Tarnwick {

namespace {

// Bounds on what a reader may claim before we allocate for it.
constexpr int64_t kMaxFrameBytes = int64_t{1} << 31;

template <class Suite>
bool Acquire(SuiteBroker* broker, const char* name, int32_t version, const Suite*& field) {
  const void* suite = nullptr;
  if (broker->AcquireSuite(name, version, &suite) < 0 || !suite) return false;
  field = static_cast<const Suite*>(suite);
  return true;
}

// Every later request goes through these four suites: without them the file cannot be served.
bool AcquireSuites(Tarnwick& t) {
  HostStdParms* parms = t.stdParms;
  HostCallbacks* callbacks = parms ? parms->callbacks : nullptr;
  HostUtilities* utilities = callbacks ? callbacks->utilities : nullptr;
  SuiteBroker* broker =
      utilities && utilities->GetSuiteBroker ? utilities->GetSuiteBroker() : nullptr;
  if (!broker || !broker->AcquireSuite) return false;
  return Acquire(broker, kFrameCreatorSuiteName, kFrameCreatorSuiteVersion, t.frameCreatorSuite) &&
         Acquire(broker, kFrameBufferSuiteName, kFrameBufferSuiteVersion, t.frameBufferSuite) &&
         Acquire(broker, kFrameCacheSuiteName, kFrameCacheSuiteVersion, t.frameCacheSuite) &&
         Acquire(broker, kTimeSuiteName, kTimeSuiteVersion, t.timeSuite);
}

// One open's working state; each step answers 0 or the open's failure.
class Opener {
 public:
  Opener(Tarnwick& t, FileHandleRecord* handle, FileOpenRecord* open)
      : t_(t), handle_(handle), open_(open) {}

  // Why the open failed, in a user's words; empty when nobody said.
  const std::string& reason() const { return reason_; }

  ImportResult Run() {
    if (ImportResult r = OpenReaders()) return r;
    if (ImportResult r = ChooseStreams()) return r;
    if (bestVideoOutput_ < 0) DropReader(t_.videoReader);
    if (bestAudioOutput_ < 0) DropReader(t_.audioReader);
    if (!t_.videoReader && !t_.audioReader) return Fail(kImportNoStream, WhatItHolds());
    lastSampleTime_ = 0;
    if (t_.videoReader) {
      if (ImportResult r = SetVideoOutput()) return r;
      if (ImportResult r = MeasureVideo()) {
        if (r != kNoPictures) return r;
        // A stream the header declares but the data never carries: the file is what else it
        // holds.
        DropVideo();
        if (!t_.audioReader)
          return Fail(kImportNoStream, "its video stream holds no pictures, and it has no audio");
      }
    }
    if (t_.audioReader) {
      if (ImportResult r = SetAudioOutput()) return r;
    }
    // Our reader says when, unread for a while, it lets its decoders go: the pictures the
    // place keeps go then too. A reader that cannot say keeps them.
    if (auto idle = Query<IWMReaderIdle>(t_.videoReader.Get(), IID_IWMReaderIdle))
      idle->SetIdleListener(&t_.videoPlace);
    t_.frameCacheId = 0;
    t_.frameCacheKey = open_->frameCacheKey;
    return kImportDone;
  }

 private:
  ImportResult OpenOne(com::ComPtr<IWMSyncReader>& reader, ImportResult openFailed) {
    if (FAILED(WMCreateSyncReader(nullptr, 0, reader.ReleaseAndGetAddressOf())) || !reader) {
      *reader.ReleaseAndGetAddressOf() = nullptr;  // a failed creation hands out nothing to own
      return kImportReaderCreateFailed;
    }
    HRESULT hr = reader->Open(open_->path);
    if (hr == NS_E_PROTECTED_CONTENT) return FailFromReader(kImportProtected);
    return FAILED(hr) ? FailFromReader(openFailed) : kImportDone;
  }

  ImportResult OpenReaders() {
    if (ImportResult r = OpenOne(t_.videoReader, kImportReaderCreateFailed)) return r;
    if (ImportResult r = OpenOne(t_.audioReader, kImportAudioOpenFailed)) return r;
    handle_->fileHandle = t_.videoReader.Get();
    uint32_t outputs = 0;
    if (FAILED(t_.videoReader->GetOutputCount(&outputs))) return kImportNoStream;
    profile_ = Query<IWMProfile>(t_.videoReader.Get(), IID_IWMProfile);
    if (!profile_ || FAILED(profile_->GetStreamCount(&streamCount_))) return kImportNoStream;
    return kImportDone;
  }

  ImportResult ChooseStreams() {
    t_.videoStreamNumber = 0xFFFF;
    t_.audioStreamNumber = 0xFFFF;
    for (uint32_t i = 0; i < streamCount_; ++i) {
      com::ComPtr<IWMStreamConfig> config;
      uint32_t bitrate = 0, output = 0;
      uint16_t number = 0;
      com::ComPtr<IWMOutputMediaProps> props;
      if (FAILED(profile_->GetStream(i, config.ReleaseAndGetAddressOf())) || !config ||
          FAILED(config->GetBitrate(&bitrate)) || FAILED(config->GetStreamNumber(&number)) ||
          FAILED(t_.videoReader->GetOutputNumberForStream(number, &output)) ||
          FAILED(t_.videoReader->GetOutputProps(output, props.ReleaseAndGetAddressOf())) || !props)
        return kImportNoStream;
      GUID major{};
      // A stream whose kind cannot be told is passed over.
      if (FAILED(props->GetType(&major))) continue;
      kinds_.push_back(major);
      if (major == WMMEDIATYPE_Video) {
        if (bitrate > bestVideoBitrate_) {
          bestVideoOutput_ = static_cast<int32_t>(output);
          t_.videoStreamNumber = number;
          bestVideoBitrate_ = bitrate;
          if (ImportResult r = IndexIfUncounted(number)) return r;
        }
      } else if (major == WMMEDIATYPE_Audio) {
        WMStreamSelection selection = WMT_OFF;
        if (t_.audioReader->GetStreamSelected(number, &selection) == S_OK && selection != WMT_OFF &&
            bitrate > bestAudioBitrate_) {
          // Both readers number their outputs alike.
          bestAudioOutput_ = static_cast<int32_t>(output);
          t_.audioStreamNumber = number;
          bestAudioBitrate_ = bitrate;
        }
      }
    }
    return kImportDone;
  }

  // The streams of a file that has none to play, in words.
  std::string WhatItHolds() const {
    if (streamCount_ == 0) return "the file lists no streams";
    std::string list;
    for (const GUID& major : kinds_) {
      const char* kind = major == WMMEDIATYPE_Video    ? "video without a bitrate"
                         : major == WMMEDIATYPE_Audio  ? "audio that is off or has no bitrate"
                         : major == WMMEDIATYPE_Image  ? "a still image"
                         : major == WMMEDIATYPE_Script ? "script commands"
                                                       : "data of another kind";
      list += (list.empty() ? "" : ", ") + std::string(kind);
    }
    return list.empty() ? "no stream says what it holds" : "it holds only " + list;
  }

  // Frame requests address frames by number: a stream that does not count its frames is
  // indexed, once in the object's life.
  ImportResult IndexIfUncounted(uint16_t number) {
    const uint64_t frames = IndexedFrames(number);
    if (t_.indexer || frames != 0) return kImportDone;
    return t_.BuildFrameIndex(open_);
  }

  // Frames the index counted in `stream`, 0 when there is no index.
  uint64_t IndexedFrames(uint16_t stream) {
    uint64_t frames = 0;
    auto header = Query<IWMHeaderInfo>(t_.videoReader.Get(), IID_IWMHeaderInfo);
    if (!header ||
        FAILED(ReadAttribute(header.Get(), stream, u"NumberOfFrames", WMT_TYPE_QWORD, &frames, 8)))
      return 0;
    return frames;
  }

  // MeasureVideo's word for a video stream that gives no sample at all (not a host result).
  static constexpr ImportResult kNoPictures = ImportResult(-1);

  void DropVideo() {
    DropReader(t_.videoReader);
    t_.videoStreamNumber = 0xFFFF;
    t_.frameWidth = t_.frameHeight = 0;
    t_.pixelFormat = 0;
    t_.pixelAspectX = t_.pixelAspectY = 1;
    lastSampleTime_ = 0;
  }

  // Whether the video stream gives a sample when read from its start.
  bool GivesSamples(uint16_t stream) {
    com::ComPtr<INSSBuffer> sample;
    uint64_t time = 0;
    return SUCCEEDED(t_.videoReader->SetRange(0, 0)) &&
           SUCCEEDED(t_.videoReader->SetReadStreamSamples(stream, 1)) &&
           SUCCEEDED(NextSample(t_.videoReader.Get(), stream, sample, time)) && sample;
  }

  // The file's whole length, 0 when it states none.
  uint64_t FileLength() {
    uint64_t length = 0;
    auto header = Query<IWMHeaderInfo>(t_.videoReader.Get(), IID_IWMHeaderInfo);
    if (!header || FAILED(ReadAttribute(header.Get(), 0, u"Duration", WMT_TYPE_QWORD, &length, 8)))
      return 0;
    return length;
  }

  // Properties, format count and current type of an output: every one must answer.
  static ImportResult QueryOutput(IWMSyncReader* reader, int32_t output,
                                  com::ComPtr<IWMOutputMediaProps>& props, uint32_t& count) {
    MediaTypeBuffer current;
    const auto number = static_cast<uint32_t>(output);
    if (FAILED(reader->GetOutputProps(number, props.ReleaseAndGetAddressOf())) || !props ||
        FAILED(reader->GetOutputFormatCount(number, &count)) || FAILED(current.Read(props.Get())))
      return kImportOutputQueryFailed;
    return kImportDone;
  }

  ImportResult SetVideoOutput() {
    uint32_t count = 0;
    if (ImportResult r = QueryOutput(t_.videoReader.Get(), bestVideoOutput_, videoProps_, count))
      return r;
    ChosenFormat chosen;
    if (FAILED(ChooseFormat(
            t_.videoReader.Get(), static_cast<uint32_t>(bestVideoOutput_), count,
            [](MediaTypeBuffer& m) { return m.Is(WMFORMAT_VideoInfo, WMMEDIASUBTYPE_RGB32); },
            chosen)))
      return kImportOutputQueryFailed;
    // Frames are copied as 32-bit pixels: any other layout would be read past its end.
    const uint8_t* block = chosen.matched ? chosen.media.Block(sizeof(VideoInfoHeader)) : nullptr;
    if (!block) return kImportBadFormat;
    std::memcpy(&videoInfo_, block, sizeof videoInfo_);
    const int32_t width = videoInfo_.bmiHeader.biWidth;
    const int32_t height = videoInfo_.bmiHeader.biHeight;
    if (width <= 0 || height <= 0 || int64_t{4} * width * height > kMaxFrameBytes)
      return kImportBadFormat;
    t_.pixelFormat = kPixelFormatBGRA;
    t_.frameWidth = width;
    t_.frameHeight = height;
    if (FAILED(videoProps_->SetMediaType(chosen.media.type()))) return kImportOutputQueryFailed;
    return kImportDone;
  }

  void ReadPixelAspect() {
    const uint16_t stream = t_.videoStreamNumber;
    bool fromAttributes = false;
    if (auto header = Query<IWMHeaderInfo>(t_.videoReader.Get(), IID_IWMHeaderInfo)) {
      // The two terms count only as a pair.
      uint32_t x = 0, y = 0;
      if (SUCCEEDED(ReadAttribute(header.Get(), stream, u"AspectRatioX", WMT_TYPE_DWORD, &x, 4)) &&
          SUCCEEDED(ReadAttribute(header.Get(), stream, u"AspectRatioY", WMT_TYPE_DWORD, &y, 4))) {
        t_.pixelAspectX = x;
        t_.pixelAspectY = y;
        fromAttributes = true;
      }
    }
    if (!fromAttributes) t_.ReadSampleAspect(stream, t_.pixelAspectX, t_.pixelAspectY);
    if (t_.pixelAspectX == 0) t_.pixelAspectX = 1;
    if (t_.pixelAspectY == 0) t_.pixelAspectY = 1;
  }

  ImportResult MeasureVideo() {
    const uint16_t stream = t_.videoStreamNumber;
    ReadPixelAspect();

    // A stated duration that would make the rate 0 or absurd is estimated instead.
    std::optional<geometry::FrameRate> rate =
        geometry::RateForFrameDuration(videoInfo_.AvgTimePerFrame);
    geometry::SampleEstimate seen;
    std::optional<int32_t> count;
    if (!rate) {
      const HRESULT hr = t_.EstimateFrameDuration(stream, seen);
      if (seen.samples == 0) return GivesSamples(stream) ? kImportNoDuration : kNoPictures;
      if (seen.samples == 1) {
        count = 1;
      } else if (FAILED(hr) || seen.average > static_cast<uint64_t>(geometry::kMaxFrameDuration) ||
                 !geometry::PlausibleFrameDuration(static_cast<int64_t>(seen.average))) {
        return kImportNoDuration;
      }
    }
    if (!count) {
      if (FAILED(t_.FindLastSampleTime(stream, lastSampleTime_)) &&
          FAILED(t_.FindLastSampleTime(stream, lastSampleTime_)))
        return GivesSamples(stream) ? kImportNoDuration : kNoPictures;
      if (!rate) rate = geometry::EstimatedRate(seen, IndexedFrames(stream), lastSampleTime_);
      if (!rate) return kImportNoDuration;
      count = geometry::FrameCount(*rate, lastSampleTime_);
      if (!count) return kImportNoDuration;
    }
    if (*count == 1) {
      // One picture (or all of them inside the first slot): one slot, on screen for the file's
      // length; the audio lasts that length, not up to the picture's own time.
      const uint64_t length = FileLength();
      rate = geometry::RateForOnePicture(length);
      if (!rate) return kImportNoDuration;
      lastSampleTime_ = length != 0 ? length : geometry::FrameStartTime(1, *rate);
    }
    t_.frameRate = *rate;
    t_.frameCount = *count;

    if (FAILED(t_.videoReader->SetRange(0, 0))) return kImportFailed;
    {
      std::lock_guard hold(t_.videoPlace.busy);
      t_.videoPlace.Positioned(0);
    }
    t_.lastFrameNumber = -1;
    if (FAILED(t_.videoReader->SetReadStreamSamples(stream, 0))) return kImportFailed;
    t_.videoReader->SetOutputProps(static_cast<uint32_t>(bestVideoOutput_), videoProps_.Get());
    const auto ticks = geometry::TicksPerFrame(*t_.timeSuite, t_.frameRate);
    if (!ticks) return kImportFailed;
    t_.ticksPerFrame = *ticks;
    return kImportDone;
  }

  // No usable audio after all: the file is served as video only, when it has video.
  ImportResult WithoutAudio() {
    DropReader(t_.audioReader);
    return t_.videoReader ? kImportDone : kImportNoStream;
  }

  ImportResult SetAudioOutput() {
    IWMSyncReader* reader = t_.audioReader.Get();
    com::ComPtr<IWMOutputMediaProps> props;
    uint32_t count = 0;
    if (ImportResult r = QueryOutput(reader, bestAudioOutput_, props, count)) return r;
    std::string why;
    switch (SetUpAudioOutput(reader, static_cast<uint32_t>(bestAudioOutput_), props.Get(), count,
                             t_.audioStreamNumber, lastSampleTime_, bool(t_.videoReader), t_.audio,
                             why)) {
      case AudioOutput::kReady:
        break;
      case AudioOutput::kNoWaveFormat:
        return kImportDone;  // the audio stays unconfigured, the reader open
      case AudioOutput::kNotConvertible:
        return WithoutAudio();
      case AudioOutput::kNoDuration:
        return kImportNoDuration;
      case AudioOutput::kNotCarried:
        return Fail(kImportAudioOpenFailed, why);
      case AudioOutput::kQueryFailed:
        return kImportOutputQueryFailed;
      case AudioOutput::kFailed:
        return kImportFailed;
    }
    t_.audioSampleRate = static_cast<float>(t_.audio.sampleRate);

    const int64_t position = t_.savedAudioPosition < 0 ? 0 : t_.savedAudioPosition;
    t_.audio.nextPosition = position;
    const auto whole = static_cast<int64_t>(t_.audioSampleRate);
    const wide::I128 start = wide::I128(position) * wmsdk::kHnsPerSecond / whole;
    const auto clamped = static_cast<uint64_t>(
        start > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max() : start);
    if (FAILED(reader->SetRange(clamped, 0))) return kImportFailed;
    return kImportDone;
  }

  // A failure with its reason: the plug-in's own words, or those the failed reader call left.
  ImportResult Fail(ImportResult result, std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
    return result;
  }
  ImportResult FailFromReader(ImportResult result) {
    return Fail(result, failure_trace::TakeReaderReason());
  }

  Tarnwick& t_;
  FileHandleRecord* handle_;
  FileOpenRecord* open_;
  com::ComPtr<IWMProfile> profile_;
  uint32_t streamCount_ = 0;
  int32_t bestVideoOutput_ = -1;
  int32_t bestAudioOutput_ = -1;
  uint32_t bestVideoBitrate_ = 0;
  uint32_t bestAudioBitrate_ = 0;
  uint64_t lastSampleTime_ = 0;
  com::ComPtr<IWMOutputMediaProps> videoProps_;
  VideoInfoHeader videoInfo_{};
  std::vector<GUID> kinds_;  // major types of the streams, in profile order
  std::string reason_;
};

}  // namespace

ImportResult Tarnwick::OpenFile(FileHandleRecord* handle, FileOpenRecord* open) {
  if (!handle || !open) return kImportFailed;
  // Readers left from an earlier open are let go as a release would, not leaked.
  if (videoReader || audioReader) ReleaseReaders(0);
  if (!AcquireSuites(*this)) return kImportFailed;
  if (!open->path) return kImportReaderCreateFailed;
  filePath = Tolk::MakeString(open->path);
  failure_trace::ClearReaderReason();
  try {
    Opener opener(*this, handle, open);
    const ImportResult result = opener.Run();
    if (result != kImportDone) failure_trace::Trace("Open", result, opener.reason());
    return result;
  } catch (...) {
    return kImportBadFormat;
  }
}

}  // namespace Tarnwick
