#include "engine/reader/media_type.h"

#include <cstring>
#include <mutex>

#include "engine/decode/scale.h"
#include "platform/com/com.h"

namespace wmsdk::engine {

namespace {
// Larger than any video-information or extensible wave block.
inline constexpr uint32_t kMaxFormatBlock = 4096;
}  // namespace

MediaType::MediaType(const GUID& major, const GUID& sub, const GUID& formatType, const void* format,
                     uint32_t formatSize) {
  record_.majortype = major;
  record_.subtype = sub;
  record_.formattype = formatType;
  record_.cbFormat = formatSize;
  const auto* bytes = static_cast<const uint8_t*>(format);
  if (formatSize) format_.assign(bytes, bytes + formatSize);
}

std::optional<MediaType> MediaType::From(const WMMediaType& type) {
  if (type.cbFormat > kMaxFormatBlock || (type.cbFormat && !type.pbFormat)) return std::nullopt;
  MediaType m(type.majortype, type.subtype, type.formattype, type.pbFormat, type.cbFormat);
  m.record_.bFixedSizeSamples = type.bFixedSizeSamples;
  m.record_.bTemporalCompression = type.bTemporalCompression;
  m.record_.lSampleSize = type.lSampleSize;
  return m;
}

void MediaType::WriteTo(WMMediaType* out) const {
  *out = record_;
  out->pUnk = nullptr;
  auto* block = reinterpret_cast<uint8_t*>(out + 1);
  if (!format_.empty()) std::memcpy(block, format_.data(), format_.size());
  out->pbFormat = format_.empty() ? nullptr : block;
}

MediaType VideoType(const GUID& subtype, uint16_t bitCount, int32_t width, int32_t height,
                    uint32_t bitrate, int64_t avgTimePerFrame) {
  VideoInfoHeader vih{};
  vih.rcSource = {0, 0, width, height};
  vih.rcTarget = vih.rcSource;
  vih.dwBitRate = bitrate;
  vih.AvgTimePerFrame = avgTimePerFrame;
  auto& bmi = vih.bmiHeader;
  bmi.biSize = sizeof(BitmapInfoHeader);
  bmi.biWidth = width;
  bmi.biHeight = height;
  bmi.biPlanes = 1;
  bmi.biBitCount = bitCount;
  bmi.biCompression = 0;  // uncompressed RGB
  bmi.biSizeImage = BitmapStride(width, bitCount) * static_cast<uint32_t>(height);
  MediaType m(WMMEDIATYPE_Video, subtype, WMFORMAT_VideoInfo, &vih, sizeof(vih));
  return m;
}

MediaType AudioType(bool isFloat, uint16_t bits, uint16_t channels, uint32_t rate, bool extensible,
                    uint32_t channelMask) {
  WaveFormatExtensible w{};
  w.Format.wFormatTag =
      extensible ? WAVE_FORMAT_EXTENSIBLE : (isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
  w.Format.nChannels = channels;
  w.Format.nSamplesPerSec = rate;
  w.Format.nBlockAlign = static_cast<uint16_t>(channels * (bits / 8));
  w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
  w.Format.wBitsPerSample = bits;
  const GUID& sub = isFloat ? WMMEDIASUBTYPE_IEEE_FLOAT : WMMEDIASUBTYPE_PCM;
  uint32_t size = sizeof(WaveFormatEx);
  if (extensible) {
    w.Format.cbSize = sizeof(WaveFormatExtensible) - sizeof(WaveFormatEx);
    w.wValidBitsPerSample = bits;
    w.dwChannelMask = channelMask;
    w.SubFormat = sub;
    size = sizeof(WaveFormatExtensible);
  }
  return MediaType(WMMEDIATYPE_Audio, sub, WMFORMAT_WaveFormatEx, &w, size);
}

namespace {

class OutputProps final : public com::ComObject<OutputProps, IWMOutputMediaProps> {
 public:
  OutputProps(const GUID& major, MediaType type) : major_(major), type_(std::move(type)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IWMOutputMediaProps) return Give(this, out);
    return E_NOINTERFACE;
  }

  HRESULT GetType(GUID* type) override {
    if (!type) return E_POINTER;
    *type = major_;
    return S_OK;
  }

  HRESULT GetMediaType(WMMediaType* type, uint32_t* size) override {
    if (!size) return E_POINTER;
    std::lock_guard lock(mutex_);
    const uint32_t needed = type_.Size();
    if (!type) {
      *size = needed;
      return S_OK;
    }
    if (*size < needed) {
      *size = needed;
      return ASF_E_BUFFERTOOSMALL;
    }
    type_.WriteTo(type);
    *size = needed;
    return S_OK;
  }

  HRESULT SetMediaType(WMMediaType* type) override {
    if (!type) return E_POINTER;
    auto copy = MediaType::From(*type);
    if (!copy || !(copy->Record().majortype == major_)) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    type_ = std::move(*copy);
    return S_OK;
  }

 private:
  friend ComObject;
  ~OutputProps() = default;

  const GUID major_;
  std::mutex mutex_;
  MediaType type_;
};

}  // namespace

IWMOutputMediaProps* MakeOutputProps(const GUID& major, MediaType type) {
  return new OutputProps(major, std::move(type));
}

std::optional<MediaType> ReadMediaType(IWMOutputMediaProps* props) {
  if (!props) return std::nullopt;
  uint32_t size = 0;
  if (FAILED(props->GetMediaType(nullptr, &size)) || size < sizeof(WMMediaType) ||
      size > sizeof(WMMediaType) + kMaxFormatBlock)
    return std::nullopt;
  std::vector<uint64_t> storage((size + 7) / 8, 0);  // aligned for the record
  auto* record = reinterpret_cast<WMMediaType*>(storage.data());
  if (FAILED(props->GetMediaType(record, &size)) || size < sizeof(WMMediaType) ||
      record->cbFormat > size - sizeof(WMMediaType))
    return std::nullopt;
  return MediaType::From(*record);
}

}  // namespace wmsdk::engine
