#include "engine/index/scan.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "engine/asf/packet.h"
#include "engine/os/os.h"

namespace wmsdk::engine {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool ScanFrames(const std::string& path, const AsfHeader& header, uint64_t fileSize,
                uint16_t stream, const std::function<bool(int)>& progress, FrameIndex* index,
                std::string* error) {
  int64_t first = 0;
  uint32_t packetSize = 0;
  if (!AsfPacketLayout(header, &first, &packetSize)) {
    *error = "\"" + path + "\" has no fixed packet size";
    return false;
  }
  // The data ends where the file does when the data object claims more (a cut download).
  uint64_t end = fileSize;
  if (header.dataObjectSize >= 50 &&
      header.dataObjectSize < end - std::min(end, header.headerObjectSize))
    end = header.headerObjectSize + header.dataObjectSize;
  uint64_t packets = end > uint64_t(first) ? (end - uint64_t(first)) / packetSize : 0;

  std::unique_ptr<FILE, FileCloser> f(os::OpenStream(path, "rb"));
  if (!f || fseeko(f.get(), first, SEEK_SET) != 0) {
    *error = "\"" + path + "\" cannot be read";
    return false;
  }
  const uint64_t perBlock = std::max<uint64_t>(1, (1u << 20) / packetSize);
  std::vector<uint8_t> block(size_t(perBlock * packetSize));
  std::vector<AsfPayload> payloads;
  const int64_t prerollHns = int64_t(std::min<uint64_t>(header.prerollMs, 1ull << 40)) * 10'000;
  int reported = -1;
  // The object being assembled: its entry is counted once its bytes are all there.
  std::optional<FrameIndexEntry> open;
  uint32_t openObject = 0, openSize = 0, openHave = 0;
  for (uint64_t done = 0; done < packets;) {
    uint64_t n = std::min(perBlock, packets - done);
    if (std::fread(block.data(), packetSize, size_t(n), f.get()) != n) {
      *error = "\"" + path + "\" cannot be read";
      return false;
    }
    for (uint64_t i = 0; i < n; ++i) {
      // A damaged packet loses its frames, not the index.
      if (!ParseAsfPacket(block.data() + i * packetSize, packetSize, &payloads, nullptr)) continue;
      int64_t offset = first + int64_t((done + i) * packetSize);
      for (const AsfPayload& p : payloads) {
        if (p.stream != stream) continue;
        if (p.offsetInObject == 0) {
          open.reset();  // one never finished is dropped, as the demuxer drops it
          if (p.presentationMs < 0) continue;
          open = FrameIndexEntry{p.presentationMs * 10'000 - prerollHns, offset, p.key};
          openObject = p.mediaObject;
          openSize = p.objectSize;
          openHave = 0;
        } else if (!open || p.mediaObject != openObject) {
          continue;
        }
        openHave += std::min(p.dataSize, openSize - std::min(openSize, openHave));
        if (openHave >= openSize) {
          index->frames.push_back(*open);
          open.reset();
        }
      }
    }
    done += n;
    int percent = int(done * 100 / packets);
    if (percent != reported) {
      reported = percent;
      if (progress && !progress(percent)) {
        *error = "indexing was cancelled";
        return false;
      }
    }
  }
  if (index->frames.empty()) {
    *error = "\"" + path + "\" holds no frames of stream " + std::to_string(stream);
    return false;
  }
  return true;
}

}  // namespace wmsdk::engine
