// What the engine reads from the ASF header itself, beyond what FFmpeg exposes. Every object
// size and count is checked before use; a hostile header fails the parse, never loops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/asf/guids.h"
#include "platform/com/com.h"

namespace wmsdk::engine {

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
  uint32_t width = 0;  // video: the size its bitmap header states, 0 when none
  uint32_t height = 0;
  uint32_t aspectX = 0;  // "AspectRatioX"/"AspectRatioY" metadata, 0 when absent
  uint32_t aspectY = 0;
};

struct AsfHeader {
  bool encrypted = false;     // content encryption, extended content encryption or DRM objects
  std::string encryption;     // which, in words: "its header holds a content encryption object ..."
  uint64_t fileSize = 0;      // as the file properties object states it
  uint64_t playDuration = 0;  // 100-ns units, preroll included
  uint64_t sendDuration = 0;
  // The preroll believed: a stated one later than the data's first stamp is damage (a demuxer
  // subtracting it would put every time weeks away), and the first stamp takes its place.
  uint64_t prerollMs = 0;
  bool prerollRepaired = false;     // prerollMs is the first stamp, not what the header states
  std::vector<uint64_t> prerollAt;  // file offsets of the preroll fields, one per file properties
  uint32_t flags = 0;               // file properties flags (0x1 broadcast, 0x2 seekable)
  uint32_t minPacketSize = 0;
  uint32_t maxPacketSize = 0;
  // The packet size believed: one the data object's size and packet count disagree with, while
  // its packets parse at the size they give, is damage, and theirs takes its place.
  bool packetSizeRepaired = false;
  std::vector<uint64_t> packetSizeAt;  // file offsets of the minimum and maximum packet sizes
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

// Where the header's preroll or packet size was damage, overwrites those fields in `bytes` (the
// file's bytes from offset `at`) with the believed ones, so that a demuxer reading them agrees.
void PatchRepairs(const AsfHeader& header, uint64_t at, uint8_t* bytes, size_t size);

}  // namespace wmsdk::engine
