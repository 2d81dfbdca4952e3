#include "engine/reader/sync_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "engine/demux/stamps.h"
#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/playlist/asx.h"
#include "engine/stats.h"
#include "engine/utf16_path.h"

namespace wmsdk::engine {

namespace {

inline constexpr int kIoBufferSize = 64 * 1024;
// Bounds for what a file may declare, checked before anything is allocated.
inline constexpr int32_t kMaxDimension = 16384;
inline constexpr int64_t kMaxPixels = int64_t{8192} * 8192;  // a 256 MiB frame at 32 bits

bool SaneSize(int64_t width, int64_t height) {
  height = height < 0 ? -height : height;
  return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension &&
         width * height <= kMaxPixels;
}
// PCM runs to 768 kHz; a rate beyond it is a damaged header, not hours of samples to deliver.
inline constexpr int kMaxSampleRate = 768'000;
// The bitrate of a stream without bitrate records is measured over at most this many packets.
inline constexpr int kBitrateScanPackets = 4000;
// Where the data's end must be found by reading, the last this many packets are read.
inline constexpr uint64_t kTailPackets = 256;
// A few last packets tell whether a stated duration runs far past the data.
inline constexpr uint64_t kCheckTailPackets = 16;
// How far a stated duration may run past the end of the data (silence to deliver) and be believed:
// as long again as the data holds, within a second and a minute. A header's length for a few
// packets of data is a claim, not silence to deliver.
inline constexpr int64_t kMaxSilentTail = 60 * kHnsPerSecond;
int64_t SilentTailAllowed(int64_t dataEnd) {
  return std::clamp<int64_t>(dataEnd, kHnsPerSecond, kMaxSilentTail);
}
// Payloads stamped more than this past the believed end of the data lose their stamp.
inline constexpr int64_t kStampLimitSlack = kHnsPerSecond;

// The decoded formats a video output offers, in order.
struct VideoFormat {
  GUID subtype;
  AVPixelFormat pixelFormat;
  uint16_t bitCount;
};
const VideoFormat kVideoFormats[] = {
    {WMMEDIASUBTYPE_RGB32, AV_PIX_FMT_BGRA, 32},
    {WMMEDIASUBTYPE_RGB24, AV_PIX_FMT_BGR24, 24},
};

int ReadFile(void* opaque, uint8_t* buffer, int size) {
  const auto* file = static_cast<const OpenFile*>(opaque);
  const int fd = file->fd;
  if (file->readEnd >= 0) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return AVERROR(errno);
    if (at >= file->readEnd) return AVERROR_EOF;
    size = static_cast<int>(std::min<int64_t>(size, file->readEnd - at));
  }
  for (;;) {
    const ssize_t n = read(fd, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t SeekFile(void* opaque, int64_t offset, int whence) {
  const auto* file = static_cast<const OpenFile*>(opaque);
  const int fd = file->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return AVERROR(errno);
    return file->readEnd >= 0 ? std::min<int64_t>(st.st_size, file->readEnd)
                              : static_cast<int64_t>(st.st_size);
  }
  const off_t r = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

uint32_t MaskOf(const AVChannelLayout& layout, int channels) {
  if (layout.order == AV_CHANNEL_ORDER_NATIVE && layout.nb_channels == channels)
    return static_cast<uint32_t>(layout.u.mask & 0x3FFFF);
  AVChannelLayout fallback{};
  av_channel_layout_default(&fallback, channels);
  const auto mask = fallback.order == AV_CHANNEL_ORDER_NATIVE
                        ? static_cast<uint32_t>(fallback.u.mask & 0x3FFFF)
                        : 0u;
  av_channel_layout_uninit(&fallback);
  return mask;
}

// The precision PCM output keeps: what the decoder produces, or what the header states for
// decoders that work in float.
uint16_t SourceBits(const AVCodecParameters* par) {
  switch (par->format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return 8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return 16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      return par->bits_per_raw_sample > 0 && par->bits_per_raw_sample <= 24 ? 24 : 32;
    default:
      return par->bits_per_coded_sample == 24 ? 24 : 16;
  }
}

class StreamConfig final : public com::ComObject<StreamConfig, IWMStreamConfig> {
 public:
  StreamConfig(uint16_t number, uint32_t bitrate) : number_(number), bitrate_(bitrate) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IWMStreamConfig) return Give(this, out);
    return E_NOINTERFACE;
  }
  HRESULT GetStreamNumber(uint16_t* number) override {
    if (!number) return E_POINTER;
    *number = number_;
    return S_OK;
  }
  HRESULT GetBitrate(uint32_t* bitrate) override {
    if (!bitrate) return E_POINTER;
    *bitrate = bitrate_;
    return S_OK;
  }

 private:
  friend ComObject;
  ~StreamConfig() = default;
  const uint16_t number_;
  const uint32_t bitrate_;
};

// A snapshot of the streams: it stays valid whatever happens to the reader afterwards.
class Profile final : public com::ComObject<Profile, IWMProfile> {
 public:
  explicit Profile(std::vector<std::pair<uint16_t, uint32_t>> streams)
      : streams_(std::move(streams)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IWMProfile) return Give(this, out);
    return E_NOINTERFACE;
  }
  HRESULT GetStreamCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<uint32_t>(streams_.size());
    return S_OK;
  }
  HRESULT GetStream(uint32_t index, IWMStreamConfig** config) override {
    if (!config) return E_POINTER;
    *config = nullptr;
    if (index >= streams_.size()) return E_INVALIDARG;
    *config = new StreamConfig(streams_[index].first, streams_[index].second);
    return S_OK;
  }

 private:
  friend ComObject;
  ~Profile() = default;
  const std::vector<std::pair<uint16_t, uint32_t>> streams_;
};

struct PacketScan {
  std::vector<int64_t> bytes, first, last;  // per FFmpeg stream; times in 100-ns units
  int64_t end = 0;                          // end of the last believed media object
  bool stamped = false;                     // a believed stamp was seen
};

// Reads packets (no decoding) from the current position: at most `limit` of them, or all when
// `limit` is 0. Leaves the demuxer wherever it stopped. Times count only where the stamps agree
// with their neighbours (BelievedStamps).
PacketScan ScanPackets(AVFormatContext* format, int limit, int64_t stated, int64_t preroll) {
  PacketScan scan;
  const size_t n = format->nb_streams;
  scan.bytes.assign(n, 0);
  scan.first.assign(n, -1);
  scan.last.assign(n, -1);
  std::vector<Stamp> stamps;
  PacketPtr packet(av_packet_alloc());
  for (int count = 0; (limit == 0 || count < limit) && av_read_frame(format, packet.get()) >= 0;
       ++count) {
    const auto s = static_cast<size_t>(packet->stream_index);
    if (s < n && !(packet->flags & AV_PKT_FLAG_CORRUPT)) {
      const AVRational tb = format->streams[s]->time_base;
      const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (pts != AV_NOPTS_VALUE) {
        const int64_t t = av_rescale_q(pts, tb, kHns);
        int64_t end = av_rescale_q(pts + std::max<int64_t>(packet->duration, 0), tb, kHns);
        // ASF states no duration for audio: a packet lasts what its bytes hold at the stream's
        // byte rate (at most a second, whatever a header claims the rate is).
        const AVCodecParameters* par = format->streams[s]->codecpar;
        if (end <= t && par->codec_type == AVMEDIA_TYPE_AUDIO && par->bit_rate > 0)
          end = t +
                std::min<int64_t>(packet->size * 8 * kHnsPerSecond / par->bit_rate, kHnsPerSecond);
        stamps.push_back({static_cast<int>(s), t, end});
      }
      scan.bytes[s] += packet->size;
    }
    av_packet_unref(packet.get());
  }
  const std::vector<bool> believed = BelievedStamps(stamps, stated, preroll);
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (!believed[i]) continue;
    const auto s = static_cast<size_t>(stamps[i].stream);
    if (scan.first[s] < 0) scan.first[s] = stamps[i].time;
    scan.last[s] = std::max(scan.last[s], stamps[i].end);
    scan.end = std::max(scan.end, stamps[i].end);
    scan.stamped = true;
  }
  return scan;
}

// Whether the data holds a packet of any stream, read from the start.
bool HoldsPackets(AVFormatContext* format) {
  av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
  PacketPtr packet(av_packet_alloc());
  bool found = false;
  while (!found && av_read_frame(format, packet.get()) >= 0) {
    found = packet->size > 0;
    av_packet_unref(packet.get());
  }
  return found;
}

// Whether a decoder accepts the stream's parameters (a header can state ones it refuses).
bool DecoderOpens(const AVCodec* codec, const AVCodecParameters* par) {
  AVCodecContext* context = avcodec_alloc_context3(codec);
  const bool opens = context && avcodec_parameters_to_context(context, par) >= 0 &&
                     avcodec_open2(context, codec, nullptr) >= 0;
  avcodec_free_context(&context);
  return opens;
}

// The header's stream type says what a stream is: FFmpeg reads a still image (JFIF) as video.
// A stream the header does not list is taken as FFmpeg reads it.
bool IsKind(const AsfStream* asf, const GUID& streamType) {
  return !asf || asf->type == streamType;
}

// What a stream that is neither video nor audio answers GetType with: still images, script
// commands, and the rest (binary, file transfer, kinds the header does not name).
GUID OtherMajorType(const AsfStream* asf, AVMediaType codecType) {
  if (!asf) return codecType == AVMEDIA_TYPE_DATA ? WMMEDIATYPE_Script : WMMEDIATYPE_Unknown;
  if (asf->type == kAsfJfifMedia || asf->type == kAsfDegradableJpegMedia) return WMMEDIATYPE_Image;
  if (asf->type == kAsfCommandMedia) return WMMEDIATYPE_Script;
  return WMMEDIATYPE_Unknown;
}

HRESULT OpenError(AsfParse parse) {
  switch (parse) {
    case AsfParse::kIoError:
      return NS_E_FILE_NOT_FOUND;
    default:
      return NS_E_INVALID_DATA;
  }
}

}  // namespace

OpenFile::~OpenFile() {
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  if (fd >= 0) close(fd);
}

SyncReader::SyncReader() : pool_(std::make_shared<BufferPool>()) { ++stats::liveReaders; }

SyncReader::~SyncReader() {
  CloseLocked();
  --stats::liveReaders;
}

HRESULT SyncReader::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IWMSyncReader)
    return Give(static_cast<IWMSyncReader*>(this), out);
  if (iid == IID_IWMHeaderInfo) return Give(static_cast<IWMHeaderInfo*>(this), out);
  if (iid == IID_IWMProfile) {
    std::lock_guard lock(mutex_);
    if (!file_) return NS_E_INVALID_REQUEST;
    std::vector<std::pair<uint16_t, uint32_t>> streams;
    for (const auto& o : outputs_) streams.emplace_back(o.facts.number, o.facts.bitrate);
    *out = static_cast<IWMProfile*>(new Profile(std::move(streams)));
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT SyncReader::Open(const char16_t* path) {
  std::lock_guard lock(mutex_);
  if (file_) return NS_E_INVALID_REQUEST;
  const auto bytes = PathFromUtf16(path);
  if (!bytes || bytes->empty()) return E_INVALIDARG;

  // Only regular files: opening a FIFO or a device could block, or never end.
  const auto regular = [](const std::string& p) -> HRESULT {
    struct stat info {};
    if (stat(p.c_str(), &info) != 0)
      return Refuse(NS_E_FILE_NOT_FOUND, "\"" + p + "\" does not exist");
    return S_ISREG(info.st_mode) ? S_OK : Refuse(NS_E_INVALID_DATA, "\"" + p + "\" is not a file");
  };
  if (HRESULT hr = regular(*bytes); FAILED(hr)) return hr;
  std::string media;
  if (HRESULT hr = ResolvePlaylist(*bytes, &media); FAILED(hr)) return hr;
  if (HRESULT hr = regular(media); FAILED(hr)) return hr;
  // What is said of a playlist's entry names it: the user named the playlist.
  const std::string entry = media == *bytes ? "" : "the playlist's entry \"" + media + "\": ";

  auto header = std::make_shared<AsfHeader>();
  std::string error;
  if (AsfParse parse = ReadAsfHeader(media, header.get(), &error); parse != AsfParse::kOk)
    return Refuse(OpenError(parse), entry + error);
  if (header->encrypted) return Refuse(NS_E_PROTECTED_CONTENT, entry + header->encryption);

  auto file = std::make_shared<OpenFile>();
  file->path = media;
  file->header = header;
  file->fd = ::open(media.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file->fd < 0 || fstat(file->fd, &st) != 0) return NS_E_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode)) return NS_E_INVALID_DATA;

  // Data that runs to the file's end (a cut download, a capture that states no size) ends at its
  // last whole packet: the demuxer would hand out what a cut packet holds of its last media
  // objects, and a frame the file does not hold whole is not one to count.
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  const uint64_t dataStart = header->headerObjectSize + 50;
  const uint64_t packet = header->minPacketSize;
  const bool fixedSize = packet > 0 && packet == header->maxPacketSize;
  const bool truncated =
      header->dataObjectSize > 0 && header->headerObjectSize + header->dataObjectSize > fileSize;
  if (fixedSize && fileSize > dataStart && (truncated || header->dataObjectSize < 50))
    file->readEnd = static_cast<int64_t>(dataStart + (fileSize - dataStart) / packet * packet);

  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return E_OUTOFMEMORY;
  file->io = avio_alloc_context(buffer, kIoBufferSize, 0, file.get(), ReadFile, nullptr, SeekFile);
  if (!file->io) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (!format) return E_OUTOFMEMORY;
  format->pb = file->io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The data is ASF or nothing: never let FFmpeg guess another format.
  if (avformat_open_input(&format, "", av_find_input_format("asf"), nullptr) < 0)
    return Refuse(NS_E_INVALID_DATA,
                  entry + "its header cannot be read as ASF (FFmpeg refused it)");
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    return Refuse(NS_E_INVALID_DATA, entry + "its streams cannot be read (FFmpeg refused them)");
  }

  std::vector<Output> outputs;
  bool measure = false;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* s = format->streams[i];
    if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;  // cover art
    s->discard = AVDISCARD_ALL;
    Output o;
    o.facts.number = static_cast<uint16_t>(s->id);
    o.facts.avIndex = static_cast<int>(i);
    o.facts.stream = s;
    const AVCodecParameters* par = s->codecpar;
    const AsfStream* asf = header->Stream(o.facts.number);
    o.facts.bitrate = asf && asf->bitrate
                          ? asf->bitrate
                          : static_cast<uint32_t>(std::clamp<int64_t>(par->bit_rate, 0, INT32_MAX));
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && IsKind(asf, kAsfVideoMedia)) {
      o.facts.kind = StreamKind::kVideo;
      o.facts.major = WMMEDIATYPE_Video;
      if (asf && asf->avgTimePerFrame > 0) {
        o.facts.avgTimePerFrame = asf->avgTimePerFrame;
      } else if (s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0) {
        o.facts.avgTimePerFrame = kHnsPerSecond * s->avg_frame_rate.den / s->avg_frame_rate.num;
      }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && IsKind(asf, kAsfAudioMedia)) {
      o.facts.kind = StreamKind::kAudio;
      o.facts.major = WMMEDIATYPE_Audio;
      o.facts.sourceBits = SourceBits(par);
      o.facts.sourceChannels = static_cast<uint16_t>(par->ch_layout.nb_channels);
      o.facts.sourceMask = MaskOf(par->ch_layout, par->ch_layout.nb_channels);
    } else {
      o.facts.major = OtherMajorType(asf, par->codec_type);
    }
    if (o.facts.kind != StreamKind::kOther) o.facts.codec = avcodec_find_decoder(par->codec_id);
    // Audio that no decoder can be set up for (no channels, no rate or one past what PCM runs to,
    // more channels than an output carries, no codec, parameters the decoder refuses) offers no
    // format: it is a stream of no kind the plug-in uses, not audio of 0 channels or audio that
    // fails every read.
    if (o.facts.kind == StreamKind::kAudio &&
        (!o.facts.codec || par->sample_rate <= 0 || par->sample_rate > kMaxSampleRate ||
         o.facts.sourceChannels == 0 || o.facts.sourceChannels > kMaxChannels ||
         !DecoderOpens(o.facts.codec, par))) {
      o.facts.kind = StreamKind::kOther;
      o.facts.major = WMMEDIATYPE_Unknown;
      o.facts.codec = nullptr;
    }
    if (o.facts.bitrate == 0) measure = true;
    o.frame.reset(av_frame_alloc());
    o.candidate.reset(av_frame_alloc());
    o.lookahead.reset(av_frame_alloc());
    outputs.push_back(std::move(o));
  }

  // The presentation's length: the header's, unless it states none or the data ends first
  // (a truncated download); then the end of the last whole packet.
  // A duration or preroll too large for the arithmetic counts as none stated.
  const uint64_t preroll =
      header->prerollMs > UINT64_MAX / 10'000 ? UINT64_MAX : header->prerollMs * 10'000;
  const uint64_t play = header->playDuration > preroll ? header->playDuration - preroll : 0;
  const int64_t stated =
      play <= static_cast<uint64_t>(INT64_MAX / 4) ? static_cast<int64_t>(play) : 0;
  const auto prerollHns = static_cast<int64_t>(std::min<uint64_t>(preroll, INT64_MAX / 4));
  file->durationHns = stated;
  // The end of the data is in its last packets: with packets of one size, start near them.
  // The data object's end, where the file holds it whole: an index object may follow.
  const uint64_t size = header->dataObjectSize >= 50 && !truncated
                            ? std::min(header->headerObjectSize + header->dataObjectSize, fileSize)
                        : file->readEnd >= 0 ? static_cast<uint64_t>(file->readEnd)
                                             : fileSize;
  const bool fixedPackets = fixedSize && size > dataStart;
  auto seekToTail = [&](uint64_t tail) {
    if (!fixedPackets || (size - dataStart) / packet <= 2 * tail) return;
    const uint64_t packets = (size - dataStart) / packet;
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);  // the demuxer starts a packet afresh
    av_seek_frame(format, -1, static_cast<int64_t>(dataStart + (packets - tail) * packet),
                  AVSEEK_FLAG_BYTE);
  };
  auto readAll = [&](bool on) {
    for (unsigned i = 0; i < format->nb_streams; ++i)
      format->streams[i]->discard = on ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  };
  const bool whole = stated == 0 || truncated;
  int64_t measured = -1;    // the believed end of the data, where its end was read
  bool hasPackets = false;  // a packet of some stream was seen
  auto sawPackets = [&](const PacketScan& scan) {
    for (int64_t b : scan.bytes) hasPackets = hasPackets || b > 0;
  };
  if (measure || whole) {
    readAll(true);
    if (whole) seekToTail(kTailPackets);
    const PacketScan scan =
        ScanPackets(format, whole ? 0 : kBitrateScanPackets, stated, prerollHns);
    sawPackets(scan);
    if (whole) file->durationHns = measured = scan.end;
    for (auto& o : outputs) {
      const auto s = static_cast<size_t>(o.facts.avIndex);
      if (o.facts.bitrate || scan.bytes[s] == 0) continue;
      const int64_t span = std::max<int64_t>(scan.last[s] - scan.first[s], kHnsPerSecond / 10);
      o.facts.bitrate = static_cast<uint32_t>(
          std::clamp<int64_t>(scan.bytes[s] * 8 * kHnsPerSecond / span, 1, INT32_MAX));
    }
    readAll(false);
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
  }
  if (!whole && fixedPackets) {
    // A stated length far past the end of the data is a header's claim, not silence to deliver:
    // seconds of data stated as days would have a host read days of nothing.
    readAll(true);
    seekToTail(kCheckTailPackets);
    const PacketScan scan = ScanPackets(format, 0, stated, prerollHns);
    sawPackets(scan);
    if (scan.stamped) measured = scan.end;
    if (scan.end > 0 && stated > scan.end + SilentTailAllowed(scan.end))
      file->durationHns = scan.end;
    readAll(false);
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
  }
  if (!hasPackets) {
    readAll(true);
    hasPackets = HoldsPackets(format);
    readAll(false);
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
  }
  if (!hasPackets) {
    // Nothing to play: a header's length is no reason to deliver silence.
    avformat_close_input(&format);
    return Refuse(NS_E_INVALID_DATA, entry + "its data holds no packets: there is nothing to play");
  }
  if (measured >= 0) file->stampLimit = std::max(file->durationHns, measured) + kStampLimitSlack;

  for (auto& o : outputs) {
    if (o.facts.kind == StreamKind::kAudio) {
      const int64_t rate = o.facts.stream->codecpar->sample_rate;
      o.endFrame = av_rescale_rnd(file->durationHns, rate, kHnsPerSecond, AV_ROUND_NEAR_INF);
    }
    const auto formats = Formats(o);
    o.settings.current =
        formats.empty() ? MediaType(o.facts.major, GUID{}, GUID{}, nullptr, 0) : formats[0];
    if (!formats.empty()) ApplyType(o, formats[0]);
  }

  format_ = format;
  file_ = std::move(file);
  outputs_ = std::move(outputs);
  activeStream_ = -1;
  rangeStart_ = 0;
  rangeEnd_ = -1;
  ++stats::openReaders;
  return S_OK;
}

void SyncReader::CloseLocked() {
  if (!file_) return;
  StopReadAhead(true);
  for (auto& o : outputs_) {
    ResetConverters(o);
    avcodec_free_context(&o.decoder);
  }
  outputs_.clear();
  avformat_close_input(&format_);
  file_.reset();
  --stats::openReaders;
}

HRESULT SyncReader::Close() {
  std::lock_guard lock(mutex_);
  if (!file_) return NS_E_INVALID_REQUEST;
  CloseLocked();
  return S_OK;
}

Output* SyncReader::OutputFor(uint16_t stream) {
  for (auto& o : outputs_)
    if (o.facts.number == stream) return &o;
  return nullptr;
}

Output* SyncReader::OutputAt(uint32_t output) {
  return output < outputs_.size() ? &outputs_[output] : nullptr;
}

std::vector<MediaType> SyncReader::Formats(const Output& o) const {
  std::vector<MediaType> formats;
  const AVCodecParameters* par = o.facts.stream->codecpar;
  if (!o.facts.codec) return formats;
  if (o.facts.kind == StreamKind::kVideo) {
    if (!SaneSize(par->width, par->height)) return formats;
    for (const auto& f : kVideoFormats)
      formats.push_back(VideoType(f.subtype, f.bitCount, par->width, par->height, o.facts.bitrate,
                                  o.facts.avgTimePerFrame));
  } else if (o.facts.kind == StreamKind::kAudio) {
    if (par->sample_rate <= 0 || o.facts.sourceChannels == 0 ||
        o.facts.sourceChannels > kMaxChannels)
      return formats;
    // Without discrete output the decoder mixes down to stereo.
    const bool discrete = o.settings.discrete && o.facts.sourceChannels > 2;
    const uint16_t channels =
        discrete ? o.facts.sourceChannels : std::min<uint16_t>(o.facts.sourceChannels, 2);
    const auto rate = static_cast<uint32_t>(par->sample_rate);
    formats.push_back(
        AudioType(false, o.facts.sourceBits, channels, rate, discrete, o.facts.sourceMask));
    formats.push_back(AudioType(true, 32, channels, rate, discrete, o.facts.sourceMask));
  }
  return formats;
}

void SyncReader::ResetConverters(Output& o) {
  sws_freeContext(o.sws);
  o.sws = nullptr;
  swr_free(&o.swr);
  av_channel_layout_uninit(&o.swrIn);
  o.swrInFormat = -1;
}

HRESULT SyncReader::ApplyType(Output& o, const MediaType& type) {
  const WMMediaType& r = type.Record();
  if (!(r.majortype == o.facts.major)) return NS_E_INVALID_OUTPUT_FORMAT;
  if (o.facts.kind == StreamKind::kVideo) {
    const auto* vih = type.FormatAs<VideoInfoHeader>();
    if (!(r.formattype == WMFORMAT_VideoInfo) || !vih) return NS_E_INVALID_OUTPUT_FORMAT;
    const auto& bmi = vih->bmiHeader;
    const VideoFormat* match = nullptr;
    for (const auto& f : kVideoFormats)
      if (f.subtype == r.subtype && f.bitCount == bmi.biBitCount) match = &f;
    if (!match || !SaneSize(bmi.biWidth, bmi.biHeight)) return NS_E_INVALID_OUTPUT_FORMAT;
    o.settings.video = {match->pixelFormat, match->bitCount, bmi.biWidth, bmi.biHeight};
  } else if (o.facts.kind == StreamKind::kAudio) {
    const auto* wf = type.FormatAs<WaveFormatEx>();
    if (!(r.formattype == WMFORMAT_WaveFormatEx) || !wf) return NS_E_INVALID_OUTPUT_FORMAT;
    bool isFloat = wf->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
      const auto* ext = type.FormatAs<WaveFormatExtensible>();
      if (!ext) return NS_E_INVALID_OUTPUT_FORMAT;
      if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
        isFloat = true;
      } else if (!(ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)) {
        return NS_E_INVALID_OUTPUT_FORMAT;
      }
    } else if (wf->wFormatTag != WAVE_FORMAT_PCM && !isFloat) {
      return NS_E_INVALID_OUTPUT_FORMAT;
    }
    const uint16_t bits = wf->wBitsPerSample;
    const bool bitsOk =
        isFloat ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool channelsOk =
        wf->nChannels == o.facts.sourceChannels || (wf->nChannels >= 1 && wf->nChannels <= 2);
    if (!bitsOk || !channelsOk ||
        wf->nSamplesPerSec != static_cast<uint32_t>(o.facts.stream->codecpar->sample_rate))
      return NS_E_INVALID_OUTPUT_FORMAT;
    o.settings.audio = {isFloat, bits, wf->nChannels, wf->nSamplesPerSec};
  } else {
    return NS_E_INVALID_OUTPUT_FORMAT;
  }
  ResetConverters(o);
  o.settings.current = type;
  return S_OK;
}

uint32_t SyncReader::MaxSampleSize(const Output& o) const {
  if (o.facts.kind == StreamKind::kVideo)
    return BitmapStride(o.settings.video.width, o.settings.video.bitCount) *
           static_cast<uint32_t>(std::abs(o.settings.video.height));
  if (o.facts.kind == StreamKind::kAudio)
    return static_cast<uint32_t>(kMaxAudioBlockFrames) * o.settings.audio.BlockAlign();
  return 0;
}

HRESULT SyncReader::SetRange(uint64_t start, int64_t duration) {
  std::lock_guard lock(mutex_);
  ++stats::setRangeCalls;
  if (!file_) return NS_E_INVALID_REQUEST;
  if (duration < 0 || start > static_cast<uint64_t>(INT64_MAX / 2)) return E_INVALIDARG;
  rangeStart_ = start;
  rangeEnd_ = duration > 0 ? static_cast<int64_t>(start) + duration : -1;
  StopReadAhead(true);
  for (auto& o : outputs_) o.phase = ReadPhase::kUnpositioned;
  return S_OK;
}

HRESULT SyncReader::GetNextSample(uint16_t stream, INSSBuffer** sample, uint64_t* time,
                                  uint64_t* duration, uint32_t* flags, uint32_t* output,
                                  uint16_t* streamOut) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  std::lock_guard lock(mutex_);
  if (!file_) return NS_E_INVALID_REQUEST;
  Output* o = OutputFor(stream);
  if (!o) return E_INVALIDARG;
  // Another stream's read-ahead would read the demuxer under this read.
  StopReadAhead(false, o);
  if (activeStream_ != o->facts.avIndex) {
    for (auto& other : outputs_) other.facts.stream->discard = AVDISCARD_ALL;
    o->facts.stream->discard = AVDISCARD_DEFAULT;
    activeStream_ = o->facts.avIndex;
  }
  if (o->phase == ReadPhase::kUnpositioned) {
    // A decoder that cannot be opened fails every read, never one and then the next on none.
    if (HRESULT hr = Position(*o); FAILED(hr)) {
      o->phase = ReadPhase::kUnpositioned;
      return hr;
    }
  }
  uint64_t t = 0, d = 0;
  uint32_t f = 0;
  HRESULT hr;
  if (o->settings.compressed || o->facts.kind == StreamKind::kOther || !o->facts.codec) {
    hr = NextCompressed(*o, sample, &t, &d, &f);
  } else if (o->facts.kind == StreamKind::kVideo) {
    hr = ReadVideo(*o, sample, &t, &d, &f);
  } else {
    hr = NextAudio(*o, sample, &t, &d);
  }
  if (FAILED(hr)) return hr;
  if (rangeEnd_ >= 0 && t >= static_cast<uint64_t>(rangeEnd_)) {
    (*sample)->Release();
    *sample = nullptr;
    return NS_E_NO_MORE_SAMPLES;
  }
  if (o->phase == ReadPhase::kPositioned) f |= WM_SF_DISCONTINUITY;
  o->phase = ReadPhase::kReading;
  if (time) *time = t;
  if (duration) *duration = d;
  if (flags) *flags = f;
  if (output) *output = static_cast<uint32_t>(o - outputs_.data());
  if (streamOut) *streamOut = o->facts.number;
  return S_OK;
}

HRESULT SyncReader::GetStreamSelected(uint16_t stream, WMStreamSelection* selection) {
  if (!selection) return E_POINTER;
  return WithStream(stream, [&](Output&) {
    *selection = WMT_ON;
    return S_OK;
  });
}

HRESULT SyncReader::SetReadStreamSamples(uint16_t stream, BOOL compressed) {
  return WithStream(stream, [&](Output& o) {
    const bool want = compressed != 0;
    // The new mode starts at the current range.
    if (o.settings.compressed != want) {
      StopReadAhead(true);
      o.phase = ReadPhase::kUnpositioned;
    }
    o.settings.compressed = want;
    return S_OK;
  });
}

HRESULT SyncReader::SetOutputSetting(uint32_t output, const char16_t* name, WMAttrType type,
                                     const uint8_t* value, uint16_t length) {
  if (!name || (!value && length)) return E_POINTER;
  const std::u16string_view setting(name);
  uint32_t v = 0;
  if ((type != WMT_TYPE_BOOL && type != WMT_TYPE_DWORD) || length != 4 || !value)
    return E_INVALIDARG;
  std::memcpy(&v, value, 4);
  return WithOutput(output, [&](Output& o) {
    if (setting == u"EnableDiscreteOutput") {
      o.settings.discrete = v != 0;
      if (!o.settings.typeChosen) {
        const auto formats = Formats(o);
        if (!formats.empty()) ApplyType(o, formats[0]);
      }
      return S_OK;
    }
    if (setting == u"SpeakerConfig") {
      o.settings.speakerConfig = v;
      return S_OK;
    }
    return E_INVALIDARG;
  });
}

HRESULT SyncReader::GetOutputCount(uint32_t* count) {
  if (!count) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (!file_) return NS_E_INVALID_REQUEST;
  *count = static_cast<uint32_t>(outputs_.size());
  return S_OK;
}

HRESULT SyncReader::GetOutputProps(uint32_t output, IWMOutputMediaProps** props) {
  if (!props) return E_POINTER;
  *props = nullptr;
  return WithOutput(output, [&](Output& o) {
    *props = MakeOutputProps(o.facts.major, o.settings.current);
    return S_OK;
  });
}

HRESULT SyncReader::SetOutputProps(uint32_t output, IWMOutputMediaProps* props) {
  if (!props) return E_POINTER;
  auto type = ReadMediaType(props);  // outside the lock: the object may be anyone's
  if (!type) return E_INVALIDARG;
  return WithOutput(output, [&](Output& o) {
    if (HRESULT hr = ApplyType(o, *type); FAILED(hr)) return hr;
    o.settings.typeChosen = true;
    return S_OK;
  });
}

HRESULT SyncReader::GetOutputFormatCount(uint32_t output, uint32_t* count) {
  if (!count) return E_POINTER;
  return WithOutput(output, [&](Output& o) {
    *count = static_cast<uint32_t>(Formats(o).size());
    return S_OK;
  });
}

HRESULT SyncReader::GetOutputFormat(uint32_t output, uint32_t index, IWMOutputMediaProps** props) {
  if (!props) return E_POINTER;
  *props = nullptr;
  return WithOutput(output, [&](Output& o) {
    auto formats = Formats(o);
    if (index >= formats.size()) return E_INVALIDARG;
    *props = MakeOutputProps(o.facts.major, std::move(formats[index]));
    return S_OK;
  });
}

HRESULT SyncReader::GetOutputNumberForStream(uint16_t stream, uint32_t* output) {
  if (!output) return E_POINTER;
  return WithStream(stream, [&](Output& o) {
    *output = static_cast<uint32_t>(&o - outputs_.data());
    return S_OK;
  });
}

HRESULT SyncReader::GetMaxOutputSampleSize(uint32_t output, uint32_t* max) {
  if (!max) return E_POINTER;
  return WithOutput(output, [&](Output& o) {
    *max = MaxSampleSize(o);
    return S_OK;
  });
}

void SyncReader::ForgetStrayStamp(const Output& o, AVPacket* packet) const {
  if (file_->stampLimit == INT64_MAX) return;
  const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (pts == AV_NOPTS_VALUE ||
      av_rescale_q(pts, o.facts.stream->time_base, kHns) <= file_->stampLimit)
    return;
  // Its data stays: the decoder and the sample times carry on from its neighbours.
  packet->pts = packet->dts = AV_NOPTS_VALUE;
}

int64_t SyncReader::LastFrameEnd(Output& o, const AVFrame* last) {
  // The last frame has no next one to end it: it stays on screen for as long as the stream's
  // frames are apart on average, when that is longer than its own duration (which FFmpeg may
  // only have guessed from a nominal rate). A host counts the frames of a stream by that
  // spacing, so its last slot can lie up to half a spacing after the last frame's start.
  int64_t step = std::max(o.facts.avgTimePerFrame, o.lastStep);
  if (auto index = IndexFor(o)) {
    int64_t first = INT64_MAX, latest = INT64_MIN, frames = 0;
    for (const auto& f : index->frames) {
      if (f.time > file_->stampLimit) continue;
      first = std::min(first, f.time);
      latest = std::max(latest, f.time);
      ++frames;
    }
    if (frames > 1 && latest > first) step = std::max(step, (latest - first) / (frames - 1));
  }
  const int64_t end = FrameEnd(o, last);
  return end == INT64_MAX ? end : std::max(end, FrameTime(o, last) + step);
}

std::shared_ptr<const FrameIndex> SyncReader::IndexFor(const Output& o) {
  return o.facts.kind == StreamKind::kVideo ? FindFrameIndex(file_->path, o.facts.number) : nullptr;
}

HRESULT SyncReader::GetAttributeByName(uint16_t* stream, const char16_t* name, WMAttrType* type,
                                       uint8_t* value, uint16_t* length) {
  if (!stream || !name || !type || !length) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (!file_) return NS_E_INVALID_REQUEST;
  const std::u16string_view attribute(name);
  std::optional<uint64_t> found;
  WMAttrType foundType = WMT_TYPE_DWORD;
  if (attribute == u"Duration") {
    found = static_cast<uint64_t>(file_->durationHns);
    foundType = WMT_TYPE_QWORD;
  } else if (Output* o = OutputFor(*stream); o && o->facts.kind == StreamKind::kVideo) {
    if (attribute == u"NumberOfFrames") {
      if (auto index = IndexFor(*o)) found = index->frames.size();
      foundType = WMT_TYPE_QWORD;
    } else if (attribute == u"AspectRatioX" || attribute == u"AspectRatioY") {
      const AsfStream* asf = file_->header->Stream(o->facts.number);
      if (asf && asf->aspectX && asf->aspectY)
        found = attribute == u"AspectRatioX" ? asf->aspectX : asf->aspectY;
    }
  }
  if (!found) return ASF_E_NOTFOUND;
  const uint16_t size = foundType == WMT_TYPE_QWORD ? 8 : 4;
  *type = foundType;
  if (!value) {
    *length = size;
    return S_OK;
  }
  if (*length < size) {
    *length = size;
    return ASF_E_BUFFERTOOSMALL;
  }
  if (size == 8) {
    std::memcpy(value, &*found, 8);
  } else {
    const auto v32 = static_cast<uint32_t>(*found);
    std::memcpy(value, &v32, 4);
  }
  *length = size;
  return S_OK;
}

HRESULT CreateSyncReader(IWMSyncReader** reader) {
  if (!reader) return E_POINTER;
  // A damaged file is an answer, not something to print on the host's standard error.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  *reader = new SyncReader();
  return S_OK;
}

}  // namespace wmsdk::engine
