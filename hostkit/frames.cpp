// Host frame buffers and the references that hold them.
#include <cstring>

#include "hostkit/hostkit.h"

namespace hostkit {

Frame::Frame(uint64_t serial, int32_t width, int32_t height, int32_t stride, uint32_t pixelFormat,
             uint32_t aspectX, uint32_t aspectY)
    : serial_(serial),
      width_(width),
      height_(height),
      stride_(stride),
      pixelFormat_(pixelFormat),
      aspectX_(aspectX),
      aspectY_(aspectY),
      // A known pattern shows both what the plug-in never wrote and what it wrote past a row.
      pixels_(size_t(stride) * size_t(height), kPadByte) {}

std::vector<uint8_t> Frame::Upright() const {
  std::vector<uint8_t> out;
  Upright(out);
  return out;
}

void Frame::Upright(std::vector<uint8_t>& out) const {
  const size_t rowBytes = size_t(width_) * 4;
  out.resize(rowBytes * size_t(height_));
  for (int32_t y = 0; y < height_; ++y) {
    std::memcpy(out.data() + size_t(y) * rowBytes, row(height_ - 1 - y), rowBytes);
  }
}

bool Frame::PaddingUntouched() const {
  const size_t rowBytes = size_t(width_) * 4;
  for (int32_t y = 0; y < height_; ++y) {
    const uint8_t* r = row(y);
    for (size_t x = rowBytes; x < size_t(stride_); ++x) {
      if (r[x] != kPadByte) return false;
    }
  }
  return true;
}

FrameRef& FrameRef::operator=(FrameRef&& other) noexcept {
  if (this != &other) {
    reset();
    host_ = other.host_;
    frame_ = other.frame_;
    other.host_ = nullptr;
    other.frame_ = nullptr;
  }
  return *this;
}

void FrameRef::reset() {
  if (host_ != nullptr && frame_ != nullptr) host_->Unref(frame_);
  host_ = nullptr;
  frame_ = nullptr;
}

}  // namespace hostkit
