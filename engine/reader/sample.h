// The samples GetNextSample hands out: bytes from a pool the reader reuses, and, for compressed
// samples, the payload extensions of the packet they came from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/asf/header.h"
#include "engine/buffer_pool.h"
#include "engine/demux/file.h"
#include "engine/ffmpeg.h"
#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

// Where a compressed sample's packet lies, so its payload extensions can be read on demand.
struct PacketOrigin {
  std::shared_ptr<const AsfHeader> header;
  std::string path;  // file-system bytes
  uint16_t stream = 0;
  int64_t packetOffset = -1;
};

// A new sample holding `bytes` (its length is bytes.size()); the caller owns the one reference.
// `decodeErrors`, when not empty, is what the decoder logged while it made the sample (the
// WM_SampleExtensionGUID_DecodeErrors property).
INSSBuffer3* MakeSample(std::shared_ptr<BufferPool> pool, std::vector<uint8_t> bytes,
                        std::shared_ptr<const PacketOrigin> origin, std::string decodeErrors = {});

// A compressed sample of `packet`, of stream `stream` of `file`: where the stream's packets carry
// payload extensions, it reads them from the file when asked.
INSSBuffer3* PacketSample(std::shared_ptr<BufferPool> pool, const OpenFile& file, uint16_t stream,
                          const AVPacket* packet);

}  // namespace wmsdk::engine
