// The data packets of an ASF file: their payloads, where they lie, and what a payload's
// extension data holds. Every length is checked against the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/asf/header.h"

namespace wmsdk::engine {

// One payload of a data packet. A compressed payload (several small media objects in one) comes
// out as one entry per media object, each whole.
struct AsfPayload {
  uint16_t stream = 0;
  bool key = false;
  uint32_t mediaObject = 0;
  uint32_t offsetInObject = 0;  // 0: the payload begins its media object
  uint32_t objectSize = 0;      // from the replicated data, 0 when it states none
  int64_t presentationMs = -1;  // from the replicated data (preroll included), -1 when none
  const uint8_t* replicated = nullptr;
  uint32_t replicatedSize = 0;
  const uint8_t* data = nullptr;
  uint32_t dataSize = 0;
};

// Parses one data packet of `size` bytes (the header's fixed packet size) into its payloads, each
// length checked against the packet. False with `error` set on a malformed packet.
bool ParseAsfPacket(const uint8_t* packet, size_t size, std::vector<AsfPayload>* payloads,
                    std::string* error);

// The first data packet's offset and the fixed packet size, or false when the header gives no
// usable packet size (0, above 1 MiB, or min and max differing).
bool AsfPacketLayout(const AsfHeader& header, int64_t* firstPacket, uint32_t* packetSize);

// Payload-extension data of `system` for the first payload of `stream` in the data packet that
// holds file offset `packetOffset` (its start, or a payload inside it). Empty when the packet
// holds none.
std::vector<uint8_t> ReadPayloadExtension(const std::string& path, const AsfHeader& header,
                                          uint16_t stream, const GUID& system,
                                          int64_t packetOffset);

}  // namespace wmsdk::engine
