#include "engine/index/scan.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "engine/asf/packet.h"
#include "engine/demux/file.h"
#include "engine/ffmpeg.h"
#include "engine/os/os.h"

namespace wmsdk::engine {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

enum class Scanned {
  kDone,
  kFailed,    // `error` says why
  kUnparsed,  // no packet of the stream parses at the header's packet size, or none is stated
};

const char kCancelled[] = "indexing was cancelled";

// The packets read by the engine's own parse, each at the header's packet size.
Scanned ScanPackets(const std::string& path, const AsfHeader& header, uint64_t fileSize,
                    uint16_t stream, const std::function<bool(int)>& progress, FrameIndex* index,
                    std::string* error) {
  int64_t first = 0;
  uint32_t packetSize = 0;
  if (!AsfPacketLayout(header, &first, &packetSize)) return Scanned::kUnparsed;
  // The data ends where the file does when the data object claims more (a cut download).
  uint64_t end = fileSize;
  if (header.dataObjectSize >= 50 &&
      header.dataObjectSize < end - std::min(end, header.headerObjectSize))
    end = header.headerObjectSize + header.dataObjectSize;
  uint64_t packets = end > uint64_t(first) ? (end - uint64_t(first)) / packetSize : 0;

  std::unique_ptr<FILE, FileCloser> f(os::OpenStream(path, "rb"));
  if (!f || fseeko(f.get(), first, SEEK_SET) != 0) {
    *error = "\"" + path + "\" cannot be read";
    return Scanned::kFailed;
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
      return Scanned::kFailed;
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
        *error = kCancelled;
        return Scanned::kFailed;
      }
    }
  }
  return index->frames.empty() ? Scanned::kUnparsed : Scanned::kDone;
}

// The packets as FFmpeg's demuxer reads them, the engine's repairs of the header applied (as the
// reader reads them): it finds a packet by its start, where bytes inserted before it or sizes
// that vary leave the packets off the header's grid. Whole media objects only, as it gives.
Scanned ScanDemuxed(const std::string& path, const AsfHeader& header, uint64_t fileSize,
                    uint16_t stream, const std::function<bool(int)>& progress, FrameIndex* index,
                    std::string* error) {
  OpenFile file;
  file.path = path;
  file.header = std::make_shared<const AsfHeader>(header);
  file.fd = os::OpenRead(path);
  if (file.fd >= 0) file.readEnd = CutDataEnd(file.fd, header, fileSize);
  if (file.fd < 0 || FAILED(file.StartIo())) {
    *error = "\"" + path + "\" cannot be read";
    return Scanned::kFailed;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (!format) throw std::bad_alloc();
  format->pb = file.io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&format, "", av_find_input_format("asf"), nullptr) < 0)
    return Scanned::kUnparsed;  // freed by the failed open
  const std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closing(
      &format, avformat_close_input);
  int wanted = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* s = format->streams[i];
    if (s->id == stream && wanted < 0)
      wanted = int(i);
    else
      s->discard = AVDISCARD_ALL;
  }
  if (wanted < 0) return Scanned::kUnparsed;
  const AVRational tb = format->streams[wanted]->time_base;
  PacketPtr p(av_packet_alloc());
  if (!p) throw std::bad_alloc();
  int reported = -1, errors = 0;
  for (;;) {
    const int64_t before = avio_tell(format->pb);
    if (const int r = av_read_frame(format, p.get()); r < 0) {
      if (r == AVERROR_EOF || ++errors > kMaxReadErrors || avio_tell(format->pb) <= before) break;
      continue;
    }
    errors = 0;
    const int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if (p->stream_index == wanted && pts != AV_NOPTS_VALUE && p->pos >= 0)
      index->frames.push_back(
          {av_rescale_q(pts, tb, kHns), p->pos, (p->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(p.get());
    const int percent =
        fileSize ? int(std::min<uint64_t>(100, uint64_t(before) * 100 / fileSize)) : 0;
    if (percent != reported) {
      reported = percent;
      if (progress && !progress(percent)) {
        *error = kCancelled;
        return Scanned::kFailed;
      }
    }
  }
  return index->frames.empty() ? Scanned::kUnparsed : Scanned::kDone;
}

}  // namespace

bool ScanFrames(const std::string& path, const AsfHeader& header, uint64_t fileSize,
                uint16_t stream, const std::function<bool(int)>& progress, FrameIndex* index,
                std::string* error) {
  Scanned scanned = ScanPackets(path, header, fileSize, stream, progress, index, error);
  if (scanned == Scanned::kUnparsed) {
    index->frames.clear();
    scanned = ScanDemuxed(path, header, fileSize, stream, progress, index, error);
  }
  if (scanned == Scanned::kUnparsed)
    *error = "\"" + path + "\" holds no frames of stream " + std::to_string(stream);
  return scanned == Scanned::kDone;
}

}  // namespace wmsdk::engine
