// One data packet on arbitrary bytes: every payload it yields must lie inside the packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/asf/packet.h"

using namespace wmsdk::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<AsfPayload> payloads;
  std::string error;
  if (!ParseAsfPacket(data, size, &payloads, &error)) return 0;
  auto inside = [&](const uint8_t* p, uint32_t n) {
    return n == 0 || (p >= data && p + n <= data + size);
  };
  for (const AsfPayload& p : payloads)
    if (!inside(p.data, p.dataSize) || !inside(p.replicated, p.replicatedSize)) std::abort();
  return 0;
}
