// The header parser on arbitrary bytes; when they parse, the packets after the header too, as
// the indexer's scan walks them.
#include <cstdint>
#include <vector>

#include "engine/asf/packet.h"

using namespace wmsdk::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AsfHeader header;
  std::string error;
  if (ParseAsfHeader(data, size, &header, &error) != AsfParse::kOk) return 0;
  int64_t first = 0;
  uint32_t packetSize = 0;
  if (!AsfPacketLayout(header, &first, &packetSize)) return 0;
  std::vector<AsfPayload> payloads;
  for (uint64_t at = uint64_t(first); at + packetSize <= size; at += packetSize)
    ParseAsfPacket(data + at, packetSize, &payloads, &error);
  return 0;
}
