// Host frame buffers and the references that hold them.
#include <cstring>

#include "hostkit/hostkit.h"

namespace hostkit {

// Holds the pixels of a host frame, recycles their buffers and tracks who must give a frame back.
// A buffer moves from the pool into a Frame and returns to the pool when the host forgets that
// frame. FrameRef carries one host-side reference, and dropping it goes through Host::Unref.
Frame::Frame(uint64_t serial, int32_t width, int32_t height, int32_t stride, uint32_t pixelFormat,
             uint32_t aspectX, uint32_t aspectY, std::unique_ptr<uint8_t[]> pixels, bool filled)
    : serial_(serial),
      width_(width),
      height_(height),
      stride_(stride),
      pixelFormat_(pixelFormat),
      aspectX_(aspectX),
      aspectY_(aspectY),
      pixels_(std::move(pixels)),
      filled_(filled) {}

std::unique_ptr<uint8_t[]> FramePool::Take(size_t bytes) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    // Only an exact size matches, since the same byte count is passed to Give when the buffer
    // comes back.
    if (it->first == bytes) {
      auto buffer = std::move(it->second);
      free_.erase(it);
      heldBytes_ -= bytes;
      return buffer;
    }
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[bytes]);  // left as it is: the plug-in writes it
}

void FramePool::Give(std::unique_ptr<uint8_t[]> buffer, size_t bytes) {
  // The newest is kept; the oldest, or those of another size, make room.
  free_.emplace_back(bytes, std::move(buffer));
  heldBytes_ += bytes;
  // Keeping at least one entry means a buffer larger than kMaxBytes is still held for the next
  // frame of its size.
  while (free_.size() > 1 && (free_.size() > kMaxBuffers || heldBytes_ > kMaxBytes)) {
    heldBytes_ -= free_.front().first;
    free_.erase(free_.begin());
  }
}

std::vector<uint8_t> Frame::Upright() const {
  std::vector<uint8_t> out;
  Upright(out);
  return out;
}

// Rows are taken last to first and without padding: at width 2 and stride 12, 8 bytes of each row
// are copied and 4 skipped.
void Frame::Upright(std::vector<uint8_t>& out) const {
  const size_t rowBytes = size_t(width_) * 4;
  out.resize(rowBytes * size_t(height_));
  for (int32_t y = 0; y < height_; ++y) {
    std::memcpy(out.data() + size_t(y) * rowBytes, row(height_ - 1 - y), rowBytes);
  }
}

bool Frame::PaddingUntouched() const {
  if (!filled_) return size_t(stride_) == size_t(width_) * 4;  // no padding, or none to tell
  const size_t rowBytes = size_t(width_) * 4;
  for (int32_t y = 0; y < height_; ++y) {
    const uint8_t* r = row(y);
    for (size_t x = rowBytes; x < size_t(stride_); ++x) {
      if (r[x] != kPadByte) return false;
    }
  }
  return true;
}

// The source is emptied so that only one of the two refs can Unref the frame; the self-check keeps
// reset from dropping it first.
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
