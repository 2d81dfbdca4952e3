// A reader output's media type, read into a buffer of its own, and the choice of one of the
// formats an output offers. The open and the audio output set-up share them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/com/com.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick {

// Bounds on what a reader may claim before we allocate for it.
inline constexpr uint32_t kMaxMediaTypeBytes = 1u << 20;

// A media type as GetMediaType writes it: the record, then its format block, in one buffer.
class MediaTypeBuffer {
 public:
  // Size first, then content.
  HRESULT Read(IWMOutputMediaProps* props) {
    uint32_t size = 0;
    HRESULT hr = props->GetMediaType(nullptr, &size);
    if (FAILED(hr)) return hr;
    if (size < sizeof(WMMediaType) || size > kMaxMediaTypeBytes) return E_UNEXPECTED;
    bytes_.assign(size, 0);
    return props->GetMediaType(type(), &size);
  }
  bool empty() const { return bytes_.empty(); }
  WMMediaType* type() { return reinterpret_cast<WMMediaType*>(bytes_.data()); }
  bool Is(const GUID& formattype, const GUID& subtype) {
    return !empty() && type()->formattype == formattype && type()->subtype == subtype;
  }
  // The format block when it lies inside the buffer and holds at least `size` bytes.
  uint8_t* Block(size_t size) {
    if (empty()) return nullptr;
    const WMMediaType* t = type();
    const auto begin = reinterpret_cast<uintptr_t>(bytes_.data());
    const auto at = reinterpret_cast<uintptr_t>(t->pbFormat);
    if (!t->pbFormat || t->cbFormat < size || at < begin || at - begin > bytes_.size() ||
        t->cbFormat > bytes_.size() - (at - begin))
      return nullptr;
    return t->pbFormat;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The format a reader output offers that `wanted` accepts, else the last one it offers.
struct ChosenFormat {
  MediaTypeBuffer media;
  bool matched = false;
};

template <class Wanted>
HRESULT ChooseFormat(IWMSyncReader* reader, uint32_t output, uint32_t count, Wanted wanted,
                     ChosenFormat& chosen) {
  for (uint32_t i = 0; i < count; ++i) {
    com::ComPtr<IWMOutputMediaProps> format;
    HRESULT hr = reader->GetOutputFormat(output, i, format.ReleaseAndGetAddressOf());
    if (FAILED(hr) || !format) return FAILED(hr) ? hr : E_POINTER;
    MediaTypeBuffer media;
    hr = media.Read(format.Get());
    if (FAILED(hr)) return hr;
    chosen.media = std::move(media);
    if (wanted(chosen.media)) {
      chosen.matched = true;
      break;
    }
  }
  return S_OK;
}

}  // namespace Tarnwick
