#include <cstring>
#include <optional>
#include <string_view>

#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

std::shared_ptr<const FrameIndex> SyncReader::IndexFor(const Output& o) {
  return o.facts.kind == StreamKind::kVideo ? FindFrameIndex(file_->path, o.facts.number) : nullptr;
}

HRESULT SyncReader::GetAttributeByName(uint16_t* stream, const char16_t* name, WMAttrType* type,
                                       uint8_t* value, uint16_t* length) {
  if (!stream || !name || !type || !length) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (!file_) return NS_E_INVALID_REQUEST;
  const std::u16string_view attribute(name);
  std::optional<uint64_t> found;
  WMAttrType foundType = WMT_TYPE_DWORD;
  Output* o = *stream != 0 ? OutputFor(*stream) : nullptr;
  if (attribute == u"Duration") {
    // An audio stream's own length; the presentation's for the file and any other stream.
    const bool audio = o && o->facts.kind == StreamKind::kAudio;
    found = static_cast<uint64_t>(audio ? o->facts.lengthHns : file_->durationHns);
    foundType = WMT_TYPE_QWORD;
  } else if (o && o->facts.kind == StreamKind::kVideo) {
    if (attribute == u"NumberOfFrames") {
      if (auto index = IndexFor(*o)) found = index->frames.size();
      foundType = WMT_TYPE_QWORD;
    } else if (attribute == u"AspectRatioX" || attribute == u"AspectRatioY") {
      const AsfStream* asf = file_->header->Stream(o->facts.number);
      if (asf && asf->aspectX && asf->aspectY)
        found = attribute == u"AspectRatioX" ? asf->aspectX : asf->aspectY;
    }
  }
  if (!found) return ASF_E_NOTFOUND;
  const uint16_t size = foundType == WMT_TYPE_QWORD ? 8 : 4;
  *type = foundType;
  if (!value) {
    *length = size;
    return S_OK;
  }
  if (*length < size) {
    *length = size;
    return ASF_E_BUFFERTOOSMALL;
  }
  if (size == 8) {
    std::memcpy(value, &*found, 8);
  } else {
    const auto v32 = static_cast<uint32_t>(*found);
    std::memcpy(value, &v32, 4);
  }
  *length = size;
  return S_OK;
}

}  // namespace wmsdk::engine
