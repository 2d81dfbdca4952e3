/*
 * Tests an index against its media file, cheapest check first: entry offsets by arithmetic alone,
 * then a sample of entries and the last packets by reading and parsing. The first mismatch answers
 * false, as does an empty index or a file that cannot be opened. The reads share one packet buffer
 * and payload list, refilled by each call.
 */
#include "engine/index/verify.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/asf/guids.h"
#include "engine/asf/packet.h"

namespace wmsdk::engine {

bool IndexAgreesWithData(const std::string& path, const AsfHeader& header, uint64_t fileSize,
                         const FrameIndex& index) {
  int64_t first = 0;
  uint32_t size = 0;
  if (index.frames.empty() || !AsfPacketLayout(header, &first, &size)) return false;
  // The data ends where the scan's does: at the data object's end, or the file's.
  uint64_t end = fileSize;
  // Comparing with what remains after the header, before any adding, keeps a huge claimed size
  // from wrapping: 950 claimed after a 100-byte header in a 1000-byte file leaves `end` at 1000.
  if (header.dataObjectSize >= kAsfDataObjectHead &&
      header.dataObjectSize < end - std::min(end, header.headerObjectSize))
    end = header.headerObjectSize + header.dataObjectSize;
  if (end <= uint64_t(first)) return false;
  const uint64_t packets = (end - uint64_t(first)) / size;
  int64_t previous = first;
  for (const FrameIndexEntry& f : index.frames) {
    // Equal offsets pass, as several frames may begin in one packet. The order test comes first,
    // so the difference cast to unsigned is never negative.
    if (f.packetOffset < previous || (f.packetOffset - first) % size != 0 ||
        uint64_t(f.packetOffset - first) / size >= packets)
      return false;
    previous = f.packetOffset;
  }
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  std::vector<uint8_t> bytes(size);
  std::vector<AsfPayload> payloads;
  auto read = [&](int64_t at) {
    return fseeko(file.get(), at, SEEK_SET) == 0 &&
           std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
           ParseAsfPacket(bytes.data(), bytes.size(), &payloads, nullptr);
  };
  const int64_t prerollHns = int64_t(std::min<uint64_t>(header.prerollMs, 1ull << 40)) * 10'000;
  const size_t n = index.frames.size();
  const size_t checked = std::min(n, kVerifiedEntries);
  for (size_t k = 0; k < checked; ++k) {
    // 100 entries are sampled at 0, 6, 13 and so on to 99; a lone entry would divide by zero.
    const FrameIndexEntry& f = index.frames[checked == 1 ? 0 : k * (n - 1) / (checked - 1)];
    if (!read(f.packetOffset)) return false;
    bool found = false;
    for (const AsfPayload& p : payloads)
      found =
          found || (p.stream == index.stream && p.offsetInObject == 0 && p.presentationMs >= 0 &&
                    p.presentationMs * 10'000 - prerollHns == f.time && p.key == f.key);
    if (!found) return false;
  }
  // No frame of the stream begins in the data's last packets after the last entry's.
  const int64_t last = index.frames.back().packetOffset;
  // Capped at `packets` so that the loop's start cannot wrap below zero in a short file.
  const uint64_t tail = std::min(packets, kVerifiedTailPackets);
  for (uint64_t i = packets - tail; i < packets; ++i) {
    const int64_t at = first + int64_t(i * size);
    if (at <= last || !read(at)) continue;  // a damaged packet holds no frame the scan counts
    for (const AsfPayload& p : payloads)
      if (p.stream == index.stream && p.offsetInObject == 0 && p.presentationMs >= 0) return false;
  }
  return true;
}

}  // namespace wmsdk::engine
