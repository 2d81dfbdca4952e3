// Opening a file: two readers on one path, the streams with the highest bitrates, the video
// output as 32-bit RGB with its geometry and timing (importer/open_video.cpp), the audio output as
// PCM. Each part is given only what it uses (importer/open_parts.h).
#include <limits>
#include <string>
#include <utility>

#include "audio/audio_output.h"
#include "importer/failure_trace.h"
#include "importer/geometry.h"
#include "importer/media_type_buffer.h"
#include "importer/open_parts.h"
#include "importer/reader_calls.h"
#include "importer/tarnwick.h"
#include "platform/tolk/tolk.h"
#include "wide/wide.h"

namespace Tarnwick {

namespace open {

ImportResult QueryOutput(IWMSyncReader& reader, int32_t output,
                         com::ComPtr<IWMOutputMediaProps>& props, uint32_t& count) {
  MediaTypeBuffer current;
  const auto number = static_cast<uint32_t>(output);
  if (FAILED(reader.GetOutputProps(number, props.ReleaseAndGetAddressOf())) || !props ||
      FAILED(reader.GetOutputFormatCount(number, &count)) || FAILED(current.Read(props.Get())))
    return kImportOutputQueryFailed;
  return kImportDone;
}

}  // namespace open

namespace {

template <class Suite>
bool Acquire(SuiteBroker* broker, const char* name, int32_t version, const Suite*& field) {
  const void* suite = nullptr;
  if (broker->AcquireSuite(name, version, &suite) < 0 || !suite) return false;
  field = static_cast<const Suite*>(suite);
  return true;
}

// Every later request goes through these four suites: without them the file cannot be served.
bool AcquireSuites(HostStdParms* parms, HostSuites& suites) {
  HostCallbacks* callbacks = parms ? parms->callbacks : nullptr;
  HostUtilities* utilities = callbacks ? callbacks->utilities : nullptr;
  SuiteBroker* broker =
      utilities && utilities->GetSuiteBroker ? utilities->GetSuiteBroker() : nullptr;
  if (!broker || !broker->AcquireSuite) return false;
  return Acquire(broker, kFrameCreatorSuiteName, kFrameCreatorSuiteVersion, suites.frameCreator) &&
         Acquire(broker, kFrameBufferSuiteName, kFrameBufferSuiteVersion, suites.frameBuffer) &&
         Acquire(broker, kFrameCacheSuiteName, kFrameCacheSuiteVersion, suites.frameCache) &&
         Acquire(broker, kTimeSuiteName, kTimeSuiteVersion, suites.time);
}

// Sets output `output` of the audio reader for `audio`'s stream and puts the reader where the
// handler's position stands (the one saved over a release). `lengthHns` is the presentation's
// length, 0 when the video gave none. Samples that cannot be converted answer 0 with kWithout:
// the file is served without its audio; kImportAudioOpenFailed comes with `why`.
enum class AudioStep { kDone, kWithout };
ImportResult SetAudioOutput(int32_t output, uint64_t& lengthHns, bool besideVideo,
                            AudioTrack& audio, AudioStep& step, std::string& why) {
  IWMSyncReader& reader = *audio.reader.Get();
  com::ComPtr<IWMOutputMediaProps> props;
  uint32_t count = 0;
  step = AudioStep::kDone;
  if (ImportResult r = open::QueryOutput(reader, output, props, count)) return r;
  switch (SetUpAudioOutput(&reader, static_cast<uint32_t>(output), props.Get(), count, audio.stream,
                           lengthHns, besideVideo, audio.handler, why)) {
    case AudioOutput::kReady:
      break;
    case AudioOutput::kNoWaveFormat:
      return kImportDone;  // the audio stays unconfigured, the reader open
    case AudioOutput::kNotConvertible:
      step = AudioStep::kWithout;
      return kImportDone;
    case AudioOutput::kNoDuration:
      return kImportNoDuration;
    case AudioOutput::kNotCarried:
      return kImportAudioOpenFailed;
    case AudioOutput::kQueryFailed:
      return kImportOutputQueryFailed;
    case AudioOutput::kFailed:
      return kImportFailed;
  }
  audio.sampleRate = static_cast<float>(audio.handler.sampleRate);

  const int64_t position = audio.savedPosition < 0 ? 0 : audio.savedPosition;
  audio.handler.nextPosition = position;
  const auto whole = static_cast<int64_t>(audio.sampleRate);
  const wide::I128 start = wide::I128(position) * wmsdk::kHnsPerSecond / whole;
  const auto clamped = static_cast<uint64_t>(
      start > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max() : start);
  if (FAILED(reader.SetRange(clamped, 0))) return kImportFailed;
  return kImportDone;
}

// One open's run over the parts, with the reason of a failure; each step answers 0 or the
// open's failure.
class Opener {
 public:
  Opener(Tarnwick& t, FileHandleRecord* handle, FileOpenRecord* open, const UTF16String& path)
      : t_(t), handle_(handle), open_(open), path_(path) {}

  // Why the open failed, in a user's words; empty when nobody said.
  const std::string& reason() const { return reason_; }

  ImportResult Run() {
    VideoTrack& video = t_.video;
    AudioTrack& audio = t_.audio;
    if (ImportResult r = OpenReaders()) return r;
    if (ImportResult r = ChooseStreams()) return r;
    if (choice_.videoOutput < 0) DropReader(video.reader);
    if (choice_.audioOutput < 0) DropReader(audio.reader);
    if (!video.reader && !audio.reader) return Fail(kImportNoStream, open::WhatItHolds(choice_));
    uint64_t lastSampleTime = 0;
    if (video.reader) {
      if (ImportResult r = OpenVideo(lastSampleTime)) {
        if (r != open::kNoPictures) return r;
        // A stream the header declares but the data never carries: the file is what else it
        // holds.
        DropReader(video.reader);
        video.stream = 0xFFFF;
        video.width = video.height = 0;
        video.pixelFormat = 0;
        video.aspectX = video.aspectY = 1;
        lastSampleTime = 0;
        if (!audio.reader)
          return Fail(kImportNoStream, "its video stream holds no pictures, and it has no audio");
      }
    }
    if (audio.reader) {
      AudioStep step = AudioStep::kDone;
      std::string why;
      const ImportResult r =
          SetAudioOutput(choice_.audioOutput, lastSampleTime, bool(video.reader), audio, step, why);
      if (r == kImportAudioOpenFailed) return Fail(r, why);
      if (r) return r;
      // No usable audio after all: the file is served as video only, when it has video.
      if (step == AudioStep::kWithout) {
        DropReader(audio.reader);
        if (!video.reader) return kImportNoStream;
      }
    }
    // Our reader says when, unread for a while, it lets its decoders go: the pictures the
    // place keeps go then too. A reader that cannot say keeps them.
    if (auto idle = Query<IWMReaderIdle>(video.reader.Get(), IID_IWMReaderIdle))
      idle->SetIdleListener(&video.place);
    video.cacheId = 0;
    video.cacheKey = open_->frameCacheKey;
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
    if (ImportResult r = OpenOne(t_.video.reader, kImportReaderCreateFailed)) return r;
    if (ImportResult r = OpenOne(t_.audio.reader, kImportAudioOpenFailed)) return r;
    IWMSyncReader* video = t_.video.reader.Get();
    handle_->fileHandle = video;
    uint32_t outputs = 0;
    if (FAILED(video->GetOutputCount(&outputs))) return kImportNoStream;
    profile_ = Query<IWMProfile>(video, IID_IWMProfile);
    if (!profile_ || FAILED(profile_->GetStreamCount(&choice_.streamCount))) return kImportNoStream;
    return kImportDone;
  }

  // Frame requests address frames by number: a stream that does not count its frames is
  // indexed, once in the object's life.
  ImportResult ChooseStreams() {
    IWMSyncReader& video = *t_.video.reader.Get();
    IWMSyncReader& audio = *t_.audio.reader.Get();
    t_.video.stream = 0xFFFF;
    t_.audio.stream = 0xFFFF;
    const ImportResult r = open::ChooseStreams(
        *profile_.Get(), video, audio,
        [&](uint16_t number) -> ImportResult {
          t_.video.stream = number;
          const uint64_t frames = open::IndexedFrames(video, number);
          if (t_.indexing.indexer || frames != 0) return kImportDone;
          return BuildFrameIndex(open_->path, path_, number, t_.indexing, video, audio);
        },
        choice_);
    t_.video.stream = choice_.videoStream;
    t_.audio.stream = choice_.audioStream;
    return r;
  }

  ImportResult OpenVideo(uint64_t& lastSampleTime) {
    VideoTrack& video = t_.video;
    IWMSyncReader& reader = *video.reader.Get();
    open::VideoOutput out;
    if (ImportResult r = open::SetVideoOutput(reader, choice_.videoOutput, out, video)) return r;
    open::ReadPixelAspect(reader, video.stream, video.aspectX, video.aspectY);
    if (ImportResult r = open::MeasureVideo(reader, video.stream, out.statedFrameDuration,
                                            video.rate, video.frameCount, lastSampleTime))
      return r;
    video.lastPictureTime = video.frameCount > 1 ? lastSampleTime : 0;
    return open::StartVideo(reader, choice_.videoOutput, out, *t_.suites.time, video);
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
  const UTF16String& path_;
  com::ComPtr<IWMProfile> profile_;
  open::StreamChoice choice_;
  std::string reason_;
};

}  // namespace

ImportResult Tarnwick::OpenFile(FileHandleRecord* handle, FileOpenRecord* open) {
  if (!handle || !open) return kImportFailed;
  // Readers left from an earlier open are let go as a release would, not leaked.
  if (video.reader || audio.reader) ReleaseReaders(0);
  if (!AcquireSuites(stdParms, suites)) return kImportFailed;
  if (!open->path) return kImportReaderCreateFailed;
  filePath = Tolk::MakeString(open->path);
  failure_trace::ClearReaderReason();
  try {
    Opener opener(*this, handle, open, filePath);
    const ImportResult result = opener.Run();
    if (result != kImportDone) failure_trace::Trace("Open", result, opener.reason());
    return result;
  } catch (...) {
    return kImportBadFormat;
  }
}

}  // namespace Tarnwick
