// A bounded reader of the little-endian fields of ASF objects and packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

namespace wmsdk::engine {

// A bounded little-endian cursor: reads past the end set `ok` to false and yield zeros.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return ok_ ? size_ - pos_ : 0; }
  const uint8_t* here() const { return data_ + pos_; }

  bool Skip(uint64_t n) {
    if (!ok_ || n > size_ - pos_) return ok_ = false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  uint64_t Le(int bytes) {
    if (!ok_ || size_t(bytes) > size_ - pos_) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | data_[pos_ + size_t(i)];
    pos_ += size_t(bytes);
    return v;
  }
  uint8_t U8() { return uint8_t(Le(1)); }
  uint16_t U16() { return uint16_t(Le(2)); }
  uint32_t U32() { return uint32_t(Le(4)); }
  uint64_t U64() { return Le(8); }
  // The ASF variable-width fields: length type 0 (absent), 1 byte, 2 word, 3 dword.
  uint32_t Sized(int lengthType) {
    static constexpr int kWidth[4] = {0, 1, 2, 4};
    return uint32_t(Le(kWidth[lengthType & 3]));
  }
  GUID Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    for (auto& b : g.Data4) b = U8();
    return g;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace wmsdk::engine
