// The video half of an open: the output as 32-bit RGB, the pixel aspect, the rate and frame
// count, and the reader left at the start for the first frame request.
#include <cstring>
#include <mutex>
#include <optional>

#include "importer/media_type_buffer.h"
#include "importer/open_parts.h"
#include "importer/reader_calls.h"
#include "importer/video_probe.h"

namespace Tarnwick::open {
namespace {

// Bounds on what a reader may claim before we allocate for it.
constexpr int64_t kMaxFrameBytes = int64_t{1} << 31;

// Whether the video stream gives a sample when read from its start.
bool GivesSamples(IWMSyncReader& reader, uint16_t stream) {
  com::ComPtr<INSSBuffer> sample;
  uint64_t time = 0;
  return SUCCEEDED(reader.SetRange(0, 0)) && SUCCEEDED(reader.SetReadStreamSamples(stream, 1)) &&
         SUCCEEDED(NextSample(&reader, stream, sample, time)) && sample;
}

// The file's whole length, 0 when it states none.
uint64_t FileLength(IWMSyncReader& reader) {
  uint64_t length = 0;
  auto header = Query<IWMHeaderInfo>(&reader, IID_IWMHeaderInfo);
  if (!header || FAILED(ReadAttribute(header.Get(), 0, u"Duration", WMT_TYPE_QWORD, &length, 8)))
    return 0;
  return length;
}

}  // namespace

uint64_t IndexedFrames(IWMSyncReader& reader, uint16_t stream) {
  uint64_t frames = 0;
  auto header = Query<IWMHeaderInfo>(&reader, IID_IWMHeaderInfo);
  if (!header ||
      FAILED(ReadAttribute(header.Get(), stream, u"NumberOfFrames", WMT_TYPE_QWORD, &frames, 8)))
    return 0;
  return frames;
}

ImportResult SetVideoOutput(IWMSyncReader& reader, int32_t output, VideoOutput& out,
                            VideoTrack& video) {
  uint32_t count = 0;
  if (ImportResult r = QueryOutput(reader, output, out.props, count)) return r;
  ChosenFormat chosen;
  if (FAILED(ChooseFormat(
          &reader, static_cast<uint32_t>(output), count,
          [](MediaTypeBuffer& m) { return m.Is(WMFORMAT_VideoInfo, WMMEDIASUBTYPE_RGB32); },
          chosen)))
    return kImportOutputQueryFailed;
  // Frames are copied as 32-bit pixels: any other layout would be read past its end.
  const uint8_t* block = chosen.matched ? chosen.media.Block(sizeof(VideoInfoHeader)) : nullptr;
  if (!block) return kImportBadFormat;
  VideoInfoHeader info{};
  std::memcpy(&info, block, sizeof info);
  out.statedFrameDuration = info.AvgTimePerFrame;
  const int32_t width = info.bmiHeader.biWidth;
  const int32_t height = info.bmiHeader.biHeight;
  if (width <= 0 || height <= 0 || int64_t{4} * width * height > kMaxFrameBytes)
    return kImportBadFormat;
  video.pixelFormat = kPixelFormatBGRA;
  video.width = width;
  video.height = height;
  if (FAILED(out.props->SetMediaType(chosen.media.type()))) return kImportOutputQueryFailed;
  return kImportDone;
}

void ReadPixelAspect(IWMSyncReader& reader, uint16_t stream, uint32_t& aspectX, uint32_t& aspectY) {
  bool fromAttributes = false;
  if (auto header = Query<IWMHeaderInfo>(&reader, IID_IWMHeaderInfo)) {
    // The two terms count only as a pair.
    uint32_t x = 0, y = 0;
    if (SUCCEEDED(ReadAttribute(header.Get(), stream, u"AspectRatioX", WMT_TYPE_DWORD, &x, 4)) &&
        SUCCEEDED(ReadAttribute(header.Get(), stream, u"AspectRatioY", WMT_TYPE_DWORD, &y, 4))) {
      aspectX = x;
      aspectY = y;
      fromAttributes = true;
    }
  }
  if (!fromAttributes) probe::ReadSampleAspect(&reader, stream, aspectX, aspectY);
  if (aspectX == 0) aspectX = 1;
  if (aspectY == 0) aspectY = 1;
}

ImportResult MeasureVideo(IWMSyncReader& reader, uint16_t stream, int64_t statedFrameDuration,
                          geometry::FrameRate& rateOut, int32_t& frameCount,
                          uint64_t& lastSampleTime) {
  // A stated duration that would make the rate 0 or absurd is estimated instead.
  std::optional<geometry::FrameRate> rate = geometry::RateForFrameDuration(statedFrameDuration);
  geometry::SampleEstimate seen;
  std::optional<int32_t> count;
  if (!rate) {
    const HRESULT hr = probe::EstimateFrameDuration(&reader, stream, seen);
    if (seen.samples == 0) return GivesSamples(reader, stream) ? kImportNoDuration : kNoPictures;
    if (seen.samples == 1) {
      count = 1;
    } else if (FAILED(hr) || seen.average > static_cast<uint64_t>(geometry::kMaxFrameDuration) ||
               !geometry::PlausibleFrameDuration(static_cast<int64_t>(seen.average))) {
      return kImportNoDuration;
    }
  }
  if (!count) {
    if (FAILED(probe::FindLastSampleTime(&reader, stream, lastSampleTime)) &&
        FAILED(probe::FindLastSampleTime(&reader, stream, lastSampleTime)))
      return GivesSamples(reader, stream) ? kImportNoDuration : kNoPictures;
    if (!rate) rate = geometry::EstimatedRate(seen, IndexedFrames(reader, stream), lastSampleTime);
    if (!rate) return kImportNoDuration;
    count = geometry::FrameCount(*rate, lastSampleTime);
    if (!count) return kImportNoDuration;
  }
  if (*count == 1) {
    // One picture (or all of them inside the first slot): one slot, on screen for the file's
    // length; the audio lasts that length, not up to the picture's own time.
    const uint64_t length = FileLength(reader);
    rate = geometry::RateForOnePicture(length);
    if (!rate) return kImportNoDuration;
    lastSampleTime = length != 0 ? length : geometry::FrameStartTime(1, *rate);
  }
  rateOut = *rate;
  frameCount = *count;
  return kImportDone;
}

ImportResult StartVideo(IWMSyncReader& reader, int32_t output, const VideoOutput& out,
                        const TimeSuite& time, VideoTrack& video) {
  if (FAILED(reader.SetRange(0, 0))) return kImportFailed;
  {
    std::lock_guard hold(video.place.busy);
    video.place.Positioned(0);
  }
  video.lastFrameNumber = -1;
  if (FAILED(reader.SetReadStreamSamples(video.stream, 0))) return kImportFailed;
  reader.SetOutputProps(static_cast<uint32_t>(output), out.props.Get());
  const auto ticks = geometry::TicksPerFrame(time, video.rate);
  if (!ticks) return kImportFailed;
  video.ticksPerFrame = *ticks;
  return kImportDone;
}

}  // namespace Tarnwick::open
