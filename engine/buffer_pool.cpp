#include "engine/buffer_pool.h"

namespace wmsdk::engine {

inline constexpr size_t kPoolLimit = 16;

std::vector<uint8_t> BufferPool::Take(size_t size) {
  std::vector<uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  buffer.resize(size);
  return buffer;
}

void BufferPool::Give(std::vector<uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  if (free_.size() < kPoolLimit) free_.push_back(std::move(buffer));
}

void BufferPool::Clear() {
  std::lock_guard lock(mutex_);
  free_.clear();
}

}  // namespace wmsdk::engine
