#include "engine/buffer_pool.h"

#include "engine/os/os.h"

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
  if (buffer.capacity() < size) {
    // Fresh memory: its pages mapped at once, not a fault at a time as it is written.
    std::vector<uint8_t>().swap(buffer);
    buffer.reserve(size);
    os::FaultIn(buffer.data(), size);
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
