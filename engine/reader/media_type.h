// Media types as the reader hands them out: a WMMediaType record with its format block, owned as
// one byte string, and the output-properties object that carries one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

class MediaType {
 public:
  MediaType() = default;
  MediaType(const GUID& major, const GUID& sub, const GUID& formatType, const void* format,
            uint32_t formatSize);
  // A copy of the caller's record and format block; nullopt when the block is absent but
  // announced, or larger than any format we know.
  static std::optional<MediaType> From(const WMMediaType& type);

  const WMMediaType& Record() const { return record_; }
  const std::vector<uint8_t>& Format() const { return format_; }
  // Bytes GetMediaType needs: the record, then the block.
  uint32_t Size() const { return static_cast<uint32_t>(sizeof(WMMediaType) + format_.size()); }
  // Writes the record and the block into `out` (Size() bytes), pbFormat pointing at the block.
  void WriteTo(WMMediaType* out) const;

  template <class T>
  const T* FormatAs() const {
    return format_.size() >= sizeof(T) ? reinterpret_cast<const T*>(format_.data()) : nullptr;
  }

 private:
  WMMediaType record_{};
  std::vector<uint8_t> format_;
};

// Decoded video in a bitmap layout: rows of `stride` bytes, bottom-up when height > 0.
MediaType VideoType(const GUID& subtype, uint16_t bitCount, int32_t width, int32_t height,
                    uint32_t bitrate, int64_t avgTimePerFrame);
// PCM (bits 8/16/24/32) or float (32) audio; the extensible form when `extensible`.
MediaType AudioType(bool isFloat, uint16_t bits, uint16_t channels, uint32_t rate, bool extensible,
                    uint32_t channelMask);
// IWMOutputMediaProps over a MediaType. The caller owns the one reference.
IWMOutputMediaProps* MakeOutputProps(const GUID& major, MediaType type);
// The media type of any IWMOutputMediaProps (ours or not); nullopt when it cannot be read.
std::optional<MediaType> ReadMediaType(IWMOutputMediaProps* props);

}  // namespace wmsdk::engine
