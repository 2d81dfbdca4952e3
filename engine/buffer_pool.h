// Byte buffers for samples: a released sample gives its bytes back, and the next sample takes
// them again, so playback does not allocate a picture's bytes for every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wmsdk::engine {

class BufferPool {
 public:
  std::vector<uint8_t> Take(size_t size);
  void Give(std::vector<uint8_t> buffer);
  void Clear();  // the free buffers let go

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> free_;
};

// What a decoder gives for one sample: its bytes (from the pool) and its time, 100-ns units.
struct SampleBytes {
  std::vector<uint8_t> bytes;
  uint64_t time = 0;
  uint64_t duration = 0;     // 0: not known
  uint32_t flags = 0;        // WM_SF_CLEANPOINT for a key frame
  std::string decodeErrors;  // what the decoder logged while it made it; empty for a whole one
};

}  // namespace wmsdk::engine
