#include "importer/geometry.h"

#include <vector>

#include "importer/reader_calls.h"
#include "importer/tarnwick.h"

namespace Tarnwick {

namespace geometry {

double FrameRate(int64_t frameDuration) {
  const auto hundredths = static_cast<int32_t>(1000000000.0 / static_cast<double>(frameDuration));
  return hundredths * 0.01;
}

std::optional<int32_t> FrameCount(double frameRate, uint64_t lastSampleTime) {
  const double frames = frameRate * static_cast<double>(lastSampleTime) / 10000000.0;
  // The count is t + 1 in a signed 32-bit value: t must stay below 2^31 - 1.
  if (!(frames <= 2147483646.0)) return std::nullopt;
  return static_cast<int32_t>(frames + 0.5) + 1;
}

std::optional<int64_t> TicksPerFrame(const TimeSuite& suite, double frameRate) {
  // The host's own codes for the NTSC family are exact where a division is not.
  int32_t code = 0;
  if (frameRate == 29.97)
    code = kFrameRate2997;
  else if (frameRate == 59.96)
    code = kFrameRate5994;
  else if (frameRate == 23.98)
    code = kFrameRate23976;
  if (code != 0 && suite.TicksForFrameRate) {
    int64_t ticks = 0;
    suite.TicksForFrameRate(code, &ticks);
    if (ticks > 0) return ticks;
  }
  int64_t perSecond = 0;
  if (suite.TicksPerSecond) suite.TicksPerSecond(&perSecond);
  const double ticks = static_cast<double>(perSecond) / frameRate;
  if (!(ticks >= 1.0 && ticks < 9.0e18)) return std::nullopt;
  return static_cast<int64_t>(ticks);
}

}  // namespace geometry

namespace {

// A pixel-aspect property longer than this is not a pixel aspect.
constexpr uint32_t kMaxPropertySize = 4096;

}  // namespace

HRESULT Tarnwick::ReadSampleAspect(uint16_t stream, uint32_t& aspectX, uint32_t& aspectY) {
  HRESULT hr = videoReader->SetRange(0, 0);
  if (FAILED(hr)) return hr;
  hr = videoReader->SetReadStreamSamples(stream, 1);
  if (FAILED(hr)) return hr;
  com::ComPtr<INSSBuffer> sample;
  uint64_t time = 0;
  if (FAILED(NextSample(videoReader, stream, sample, time)) || !sample) return S_OK;
  auto extended = Query<INSSBuffer3>(sample.Get(), IID_INSSBuffer3);
  if (!extended) return S_OK;
  uint32_t size = 0;
  if (FAILED(extended->GetProperty(WM_SampleExtensionGUID_PixelAspectRatio, nullptr, &size)) ||
      size > kMaxPropertySize)
    return S_OK;
  std::vector<uint8_t> bytes(size + 1, 0);
  if (SUCCEEDED(
          extended->GetProperty(WM_SampleExtensionGUID_PixelAspectRatio, bytes.data(), &size)) &&
      size >= 2 && size <= kMaxPropertySize) {
    aspectX = bytes[0];
    aspectY = bytes[1];
  }
  return S_OK;
}

HRESULT Tarnwick::EstimateFrameDuration(uint16_t stream, uint64_t& average) {
  HRESULT hr = videoReader->SetRange(0, 0);
  if (FAILED(hr)) return hr;
  hr = videoReader->SetReadStreamSamples(stream, 1);
  if (FAILED(hr)) return hr;

  uint64_t sum = 0, count = 0, largest = 0, smallest = 0, previous = 0;
  int read = 0;
  HRESULT last = S_OK;
  for (int index = 0; index <= 30; ++index) {
    com::ComPtr<INSSBuffer> sample;
    uint64_t time = 0;
    last = NextSample(videoReader, stream, sample, time);
    if (FAILED(last)) break;
    ++read;
    if (index == 1) {
      // The second sample seeds the sums with its own time, not a difference.
      sum = largest = smallest = time;
      count = 1;
    } else if (index >= 2) {
      const uint64_t d = time - previous;
      if (d >= 100001 && d <= 2999999) {
        sum += d;
        ++count;
        if (d > largest) largest = d;
        if (d < smallest) smallest = d;
      }
    }
    previous = time;
  }
  if (sum == 0) return -1;
  if (count > 2) {
    sum -= largest + smallest;
    count -= 2;
  }
  average = sum / count;
  return read == 31 ? last : S_OK;
}

HRESULT Tarnwick::FindLastSampleTime(uint16_t stream, uint64_t& time) {
  int64_t duration = 0;
  if (auto header = Query<IWMHeaderInfo>(videoReader, IID_IWMHeaderInfo)) {
    HRESULT hr = ReadAttribute(header.Get(), 0, u"Duration", WMT_TYPE_QWORD, &duration, 8);
    if (FAILED(hr)) return hr;
  }
  // One second before the end holds the last frame of any sane file.
  const uint64_t start = duration > 10000000 ? static_cast<uint64_t>(duration - 10000000) : 0;
  HRESULT hr = videoReader->SetRange(start, 0);
  if (FAILED(hr)) return hr;
  hr = videoReader->SetReadStreamSamples(stream, 1);
  if (FAILED(hr)) return hr;

  uint64_t latest = 0;
  for (bool first = true;; first = false) {
    com::ComPtr<INSSBuffer> sample;
    uint64_t sampleTime = 0;
    hr = NextSample(videoReader, stream, sample, sampleTime);
    if (FAILED(hr)) {
      if (first) {
        time = 0;
        return hr;
      }
      break;
    }
    if (sampleTime > latest) latest = sampleTime;
  }
  time = latest;
  return S_OK;
}

}  // namespace Tarnwick
