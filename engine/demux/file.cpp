#include "engine/demux/file.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/asf/guids.h"
#include "engine/asf/packet.h"
#include "engine/os/os.h"

namespace wmsdk::engine {

namespace {

inline constexpr int kIoBufferSize = 64 * 1024;

int ReadFile(void* opaque, uint8_t* buffer, int size) {
  const auto* file = static_cast<const OpenFile*>(opaque);
  const int fd = file->fd;
  int64_t at = 0;
  if (file->readEnd || file->header->prerollRepaired || file->header->packetSizeRepaired) {
    at = os::Seek(fd, 0, SEEK_CUR);
    if (at < 0) return AVERROR(errno);
  }
  if (file->readEnd) {
    if (at >= *file->readEnd) return AVERROR_EOF;
    size = static_cast<int>(std::min<int64_t>(size, *file->readEnd - at));
  }
  const int64_t n = os::Read(fd, buffer, static_cast<size_t>(size));
  if (n > 0) {
    // The demuxer sees the preroll and packet size the engine believes.
    PatchRepairs(*file->header, static_cast<uint64_t>(at), buffer, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
  return n == 0 ? AVERROR_EOF : AVERROR(errno);
}

int64_t SeekFile(void* opaque, int64_t offset, int whence) {
  const auto* file = static_cast<const OpenFile*>(opaque);
  const int fd = file->fd;
  if (whence & AVSEEK_SIZE) {
    const auto facts = os::FactsOfOpen(fd);
    if (!facts) return AVERROR(errno);
    return file->readEnd ? std::min<int64_t>(facts->size, *file->readEnd) : facts->size;
  }
  const int64_t r = os::Seek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

}  // namespace

bool DataCut(const AsfHeader& header, uint64_t fileSize) {
  return header.dataObjectSize > 0 &&
         header.dataObjectSize > fileSize - std::min(header.headerObjectSize, fileSize);
}

std::optional<int64_t> CutDataEnd(int fd, const AsfHeader& header, uint64_t fileSize) {
  const uint64_t first = header.headerObjectSize + kAsfDataObjectHead;
  const uint64_t size = header.minPacketSize;
  if (size == 0 || size != header.maxPacketSize || fileSize <= first ||
      !(DataCut(header, fileSize) || header.dataObjectSize < kAsfDataObjectHead))
    return std::nullopt;
  const auto grid = static_cast<int64_t>(first + (fileSize - first) / size * size);
  // Packets lie every `size` bytes from the first, unless bytes inserted before them (damage)
  // moved them off that grid: then the last of three in a row that read as packets before the
  // file's end ends the data, as FFmpeg's demuxer, which finds packets by their starts, reads
  // them. A packet begins as the first one does (its error-correction or length flags) and
  // carries streams the header lists: random bytes often parse as a packet, seldom so.
  const auto n = static_cast<int64_t>(size);
  const int64_t from =
      std::max(static_cast<int64_t>(first), static_cast<int64_t>(fileSize) - 4 * n);
  std::vector<uint8_t> tail(static_cast<size_t>(static_cast<int64_t>(fileSize) - from));
  uint8_t lead = 0;
  if (os::ReadAt(fd, &lead, 1, static_cast<int64_t>(first)) != 1 ||
      os::ReadAt(fd, tail.data(), tail.size(), from) != static_cast<int64_t>(tail.size()))
    return grid;
  std::vector<AsfPayload> payloads;
  const auto packet = [&](int64_t at) {
    if (at < from || tail[static_cast<size_t>(at - from)] != lead ||
        !ParseAsfPacket(tail.data() + (at - from), size, &payloads, nullptr))
      return false;
    return std::all_of(payloads.begin(), payloads.end(),
                       [&](const AsfPayload& p) { return header.Stream(p.stream) != nullptr; });
  };
  const auto ends = [&](int64_t end) {
    return packet(end - n) && packet(end - 2 * n) && packet(end - 3 * n);
  };
  if (grid - 3 * n < from || ends(grid)) return grid;
  for (int64_t end = static_cast<int64_t>(fileSize); end > grid - n; --end)
    if (ends(end)) return end;
  return grid;
}

OpenFile::~OpenFile() {
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  os::Close(fd);
}

HRESULT OpenFile::StartIo() {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return E_OUTOFMEMORY;
  io = avio_alloc_context(buffer, kIoBufferSize, 0, this, ReadFile, nullptr, SeekFile);
  if (!io) {
    // The context takes over the buffer only on success.
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace wmsdk::engine
