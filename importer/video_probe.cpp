// What the open reads of a video stream's samples to learn its geometry and timing: the pixel
// aspect a first sample carries, the spacing of the first samples, the time of the last one.
#include "importer/video_probe.h"

#include <vector>

#include "importer/reader_calls.h"

namespace Tarnwick {
namespace probe {
namespace {

// A pixel-aspect property longer than this is not a pixel aspect.
constexpr uint32_t kMaxPropertySize = 4096;

}  // namespace

HRESULT ReadSampleAspect(IWMSyncReader* reader, uint16_t stream, uint32_t& aspectX,
                         uint32_t& aspectY) {
  HRESULT hr = reader->SetRange(0, 0);
  if (FAILED(hr)) return hr;
  hr = reader->SetReadStreamSamples(stream, 1);
  if (FAILED(hr)) return hr;
  com::ComPtr<INSSBuffer> sample;
  uint64_t time = 0;
  if (FAILED(NextSample(reader, stream, sample, time)) || !sample) return S_OK;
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

HRESULT EstimateFrameDuration(IWMSyncReader* reader, uint16_t stream,
                              geometry::SampleEstimate& seen) {
  HRESULT hr = reader->SetRange(0, 0);
  if (FAILED(hr)) return hr;
  hr = reader->SetReadStreamSamples(stream, 1);
  if (FAILED(hr)) return hr;

  uint64_t sum = 0, count = 0, largest = 0, smallest = 0, previous = 0, first = 0;
  // The plain differences, for telling an evenly spaced start from a varying one.
  uint64_t widest = 0, narrowest = UINT64_MAX;
  bool ordered = true;
  int read = 0;
  HRESULT last = S_OK;
  for (int index = 0; index <= 30; ++index) {
    com::ComPtr<INSSBuffer> sample;
    uint64_t time = 0;
    last = NextSample(reader, stream, sample, time);
    if (FAILED(last)) break;
    ++read;
    if (index == 0) first = time;
    if (index >= 1) {
      ordered = ordered && time > previous;
      const uint64_t step = time - previous;
      if (step > widest) widest = step;
      if (step < narrowest) narrowest = step;
    }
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
  seen.samples = static_cast<uint64_t>(read);
  seen.firstTime = first;
  // One picture has no spacing: the caller gives it a slot of its own.
  if (read == 1) return S_OK;
  if (sum == 0) return read == 0 ? last : -1;
  if (count > 2) {
    sum -= largest + smallest;
    count -= 2;
  }
  seen.average = sum / count;
  const bool even = read >= 2 && ordered && widest - narrowest <= geometry::kStampPrecision;
  seen.evenSpan = even ? previous - first : 0;
  seen.evenIntervals = even ? static_cast<uint64_t>(read - 1) : 0;
  return read == 31 ? last : S_OK;
}

namespace {
constexpr uint64_t kBeyondLength = 10 * wmsdk::kHnsPerSecond;
}  // namespace

HRESULT FindLastSampleTime(IWMSyncReader* reader, uint16_t stream, uint64_t& time) {
  int64_t duration = 0;
  if (auto header = Query<IWMHeaderInfo>(reader, IID_IWMHeaderInfo)) {
    HRESULT hr = ReadAttribute(header.Get(), 0, u"Duration", WMT_TYPE_QWORD, &duration, 8);
    if (FAILED(hr)) return hr;
  }
  // One second before the end holds the last frame of any sane file.
  const uint64_t start =
      duration > wmsdk::kHnsPerSecond ? static_cast<uint64_t>(duration - wmsdk::kHnsPerSecond) : 0;
  HRESULT hr = reader->SetRange(start, 0);
  if (FAILED(hr)) return hr;
  hr = reader->SetReadStreamSamples(stream, 1);
  if (FAILED(hr)) return hr;

  uint64_t latest = 0;
  bool disbelieved = false;
  for (bool first = true;; first = false) {
    com::ComPtr<INSSBuffer> sample;
    uint64_t sampleTime = 0;
    hr = NextSample(reader, stream, sample, sampleTime);
    if (FAILED(hr)) {
      if (first) {
        time = 0;
        return hr;
      }
      break;
    }
    // A stamp far past the length the reader gives is damage it does not believe either (one
    // picture stamped days in among seconds of data): counting slots to it would run for days.
    if (duration > 0 && sampleTime > static_cast<uint64_t>(duration) + kBeyondLength) {
      disbelieved = true;
      continue;
    }
    if (sampleTime > latest) latest = sampleTime;
  }
  // Only such stamps in the last second: the pictures there end with the length.
  time = latest == 0 && disbelieved ? static_cast<uint64_t>(duration) : latest;
  return S_OK;
}

}  // namespace probe

}  // namespace Tarnwick
