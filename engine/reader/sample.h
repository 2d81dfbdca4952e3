// The samples GetNextSample hands out: bytes from a pool the reader reuses, and, for compressed
// samples, the payload extensions of the packet they came from.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/asf/header.h"
#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

// Byte buffers returned by released samples, handed out again to the next ones.
class BufferPool {
 public:
  std::vector<uint8_t> Take(size_t size);
  void Give(std::vector<uint8_t> buffer);
  void Clear();  // the free buffers let go

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> free_;
};

// Where a compressed sample's packet lies, so its payload extensions can be read on demand.
struct PacketOrigin {
  std::shared_ptr<const AsfHeader> header;
  std::string path;  // file-system bytes
  uint16_t stream = 0;
  int64_t packetOffset = -1;
};

// A new sample holding `bytes` (its length is bytes.size()); the caller owns the one reference.
INSSBuffer3* MakeSample(std::shared_ptr<BufferPool> pool, std::vector<uint8_t> bytes,
                        std::shared_ptr<const PacketOrigin> origin);

}  // namespace wmsdk::engine
