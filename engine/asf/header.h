// What the engine reads from the ASF header itself, beyond what FFmpeg exposes. Every object
// size and count is checked before use; a hostile header fails the parse, never loops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com.h"

namespace wmsdk::engine {

// Stream types of a stream properties object.
inline constexpr GUID kAsfAudioMedia = com::Guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
inline constexpr GUID kAsfVideoMedia = com::Guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
inline constexpr GUID kAsfCommandMedia = com::Guid("59DACFC0-59E6-11D0-A3AC-00A0C90348F6");
inline constexpr GUID kAsfJfifMedia = com::Guid("B61BE100-5B4E-11CF-A8FD-00805F5C442B");
inline constexpr GUID kAsfDegradableJpegMedia = com::Guid("35907DE0-E415-11CF-A917-00805F5C442B");
inline constexpr GUID kAsfFileTransferMedia = com::Guid("91BD222C-F21C-497A-8B6D-5AA86BFC0185");
inline constexpr GUID kAsfBinaryMedia = com::Guid("3AFB65E2-47EF-40F2-AC2C-70A90D71D343");

struct AsfPayloadExtensionSystem {
  GUID id{};
  uint16_t dataSize = 0;  // 0xFFFF: variable size
};

struct AsfStream {
  uint16_t number = 0;          // the file's own stream number, 1..127
  GUID type{};                  // stream type GUID of its stream properties object
  uint32_t bitrate = 0;         // bitrate records (or extended stream properties), 0 when none
  int64_t avgTimePerFrame = 0;  // extended stream properties, 100-ns units, 0 when not stated
  std::vector<AsfPayloadExtensionSystem> extensions;  // in the order of the header
  uint32_t aspectX = 0;  // "AspectRatioX"/"AspectRatioY" metadata, 0 when absent
  uint32_t aspectY = 0;
};

struct AsfHeader {
  bool encrypted = false;     // content encryption, extended content encryption or DRM objects
  std::string encryption;     // which, in words: "its header holds a content encryption object ..."
  uint64_t fileSize = 0;      // as the file properties object states it
  uint64_t playDuration = 0;  // 100-ns units, preroll included
  uint64_t sendDuration = 0;
  uint64_t prerollMs = 0;
  uint32_t flags = 0;  // file properties flags (0x1 broadcast, 0x2 seekable)
  uint32_t minPacketSize = 0;
  uint32_t maxPacketSize = 0;
  uint64_t dataPacketsCount = 0;
  uint64_t headerObjectSize = 0;  // the data object starts at this offset
  uint64_t dataObjectSize = 0;
  std::vector<AsfStream> streams;

  const AsfStream* Stream(uint16_t number) const {
    for (const auto& s : streams)
      if (s.number == number) return &s;
    return nullptr;
  }
};

enum class AsfParse { kOk, kNotAsf, kMalformed, kIoError };

// Errors say what is wrong in a reader's words, naming the object path where it lies inside the
// header: "header/extension/extended stream properties: size 23 at byte 180 is smaller than its
// fields". Errors of reading (kIoError) name the file; the others do not.
// Parses a header object held in memory (the first bytes of a file).
AsfParse ParseAsfHeader(const uint8_t* data, size_t size, AsfHeader* out, std::string* error);
// Reads and parses the header of the file at `path` (UTF-8 bytes), reading no more than it needs.
AsfParse ReadAsfHeader(const std::string& path, AsfHeader* out, std::string* error);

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
