#include "engine/demux/file.h"

#include <algorithm>
#include <cerrno>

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
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace wmsdk::engine
