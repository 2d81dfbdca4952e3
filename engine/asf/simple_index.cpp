#include "engine/asf/simple_index.h"

#include <algorithm>
#include <vector>

#include "engine/asf/cursor.h"
#include "engine/asf/guids.h"
#include "engine/asf/packet.h"
#include "engine/os/os.h"

namespace wmsdk::engine {
namespace {

// Object GUID and size; then file id, interval, maximum packet count and entry count.
inline constexpr size_t kObjectHead = 24;
inline constexpr size_t kSimpleIndexHead = kObjectHead + 16 + 8 + 4 + 4;
inline constexpr size_t kEntryBytes = 6;  // packet number, packet count
// More entries than this is no index of a real file (a day at one a second, a hundred times).
inline constexpr uint64_t kMostEntries = 8'640'000;

bool ReadAt(int fd, uint64_t at, std::vector<uint8_t>* bytes) {
  size_t done = 0;
  while (done < bytes->size()) {
    const int64_t n =
        os::ReadAt(fd, bytes->data() + done, bytes->size() - done, static_cast<int64_t>(at + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool IndexAgrees(int fd, const AsfHeader& header, const std::vector<uint8_t>& body,
                 uint64_t packets, int64_t firstPacket, uint32_t packetSize) {
  Cursor c(body.data(), body.size());
  c.Skip(16);  // file id
  const uint64_t interval = c.U64();
  c.U32();  // the most packets an entry spans
  const uint64_t count = c.U32();
  if (c.ok() && count == 0) return true;  // an empty one leads nowhere
  if (!c.ok() || interval == 0 || count > kMostEntries ||
      count * kEntryBytes > body.size() - (kSimpleIndexHead - kObjectHead))
    return false;
  // The entries cover the play duration, one interval apart.
  const uint64_t play = header.playDuration;
  if (play > 0 && (count - 1 > play / interval + 1 || count + 1 < play / interval)) return false;
  std::vector<uint32_t> entries(count);
  uint32_t previous = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t packet = c.U32();
    c.U16();
    if (!c.ok() || packet >= packets || packet < previous) return false;
    entries[i] = previous = packet;
  }
  // It indexes video; a file without video may index its audio.
  bool video = false;
  for (const AsfStream& s : header.streams) video = video || s.type == kAsfVideoMedia;
  std::vector<uint8_t> bytes(packetSize);
  std::vector<AsfPayload> payloads;
  const uint64_t checked = std::min<uint64_t>(count, kCheckedEntries);
  for (uint64_t k = 0; k < checked; ++k) {
    const uint64_t i = checked == 1 ? 0 : k * (count - 1) / (checked - 1);
    if (!ReadAt(fd, uint64_t(firstPacket) + uint64_t(entries[i]) * packetSize, &bytes) ||
        !ParseAsfPacket(bytes.data(), bytes.size(), &payloads, nullptr))
      return false;
    const int64_t entryMs = static_cast<int64_t>(i * interval / 10'000);
    // Where a key frame begins, stamped no later than the entry's time.
    bool starts = false, key = false;
    for (const AsfPayload& p : payloads) {
      const AsfStream* s = header.Stream(p.stream);
      if (!s || (video && !(s->type == kAsfVideoMedia)) || !p.key || p.offsetInObject != 0)
        continue;
      starts = true;
      key = key ||
            (p.presentationMs >= 0 && p.presentationMs <= entryMs + int64_t(interval / 10'000));
    }
    if (!starts) return false;
    // Entries before the first key frame name the packet that begins it.
    if (!key && entries[i] != entries[0]) return false;
  }
  return true;
}

}  // namespace

bool SimpleIndexesAgree(int fd, const AsfHeader& header, uint64_t fileSize) {
  int64_t firstPacket = 0;
  uint32_t packetSize = 0;
  const uint64_t dataEnd = header.headerObjectSize + header.dataObjectSize;
  if (header.dataObjectSize < kAsfDataObjectHead || header.dataObjectSize > fileSize ||
      dataEnd > fileSize)
    return true;  // nothing follows a data object the file does not hold whole
  const bool fixed = AsfPacketLayout(header, &firstPacket, &packetSize);
  const uint64_t packets = fixed ? (dataEnd - uint64_t(firstPacket)) / packetSize : 0;
  std::vector<uint8_t> head(kObjectHead);
  for (uint64_t at = dataEnd; at + kObjectHead <= fileSize;) {
    if (!ReadAt(fd, at, &head)) return true;
    Cursor c(head.data(), head.size());
    const GUID id = c.Guid();
    const uint64_t size = c.U64();
    if (size < kObjectHead || size > fileSize - at) return !(id == kSimpleIndex);
    if (id == kSimpleIndex) {
      // Without packets of one size its entries name nothing to check them by.
      if (!fixed || size < kSimpleIndexHead || size > (uint64_t{1} << 30)) return false;
      std::vector<uint8_t> body(size - kObjectHead);
      if (!ReadAt(fd, at + kObjectHead, &body) ||
          !IndexAgrees(fd, header, body, packets, firstPacket, packetSize))
        return false;
    }
    at += size;
  }
  return true;
}

}  // namespace wmsdk::engine
