#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "engine/asf/packet.h"
#include "engine/asf/simple_index.h"
#include "engine/decode/video_lane.h"
#include "engine/demux/length.h"
#include "engine/demux/sample_times.h"
#include "engine/demux/stamps.h"
#include "engine/failure.h"
#include "engine/os/os.h"
#include "engine/playlist/asx.h"
#include "engine/reader/sync_reader.h"
#include "engine/stats.h"
#include "engine/utf16_path.h"

namespace wmsdk::engine {

namespace {

// The most a header may state between two pictures and be believed.
inline constexpr int64_t kMaxStatedFrameSpacing = 100 * kHnsPerSecond;

// PCM runs to 768 kHz; a rate beyond it is a damaged header, not hours of samples to deliver.
inline constexpr int kMaxSampleRate = 768'000;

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

// Whether a decoder accepts the stream's parameters (a header can state ones it refuses).
bool DecoderOpens(const AVCodec* codec, const AVCodecParameters* par) {
  AVCodecContext* context = avcodec_alloc_context3(codec);
  const bool opens = context && avcodec_parameters_to_context(context, par) >= 0 &&
                     avcodec_open2(context, codec, nullptr) >= 0;
  avcodec_free_context(&context);
  return opens;
}

// A video stream's first pictures, looked for at open: packets decoded from its first key frame
// before none counts as coming, and how far into the data that key frame is looked for.
inline constexpr int kFirstPicturePackets = 32;
inline constexpr int64_t kFirstPictureSearch = int64_t{16} << 20;

// What the look at a video stream's first pictures found.
enum class Pictures {
  kDecode,     // a picture came, or nothing is known
  kNone,       // its packets give no picture
  kNoPackets,  // the data, read to its end, holds no packet of it
};

// Whether a video stream gives no picture: a header can state a format its packets do not hold
// (an uncompressed bitmap over compressed data), and then none ever decodes; or declare a stream
// that the data never carries. Without a key frame near the data's start, nothing is known, and
// the stream counts as one that decodes. A picture from the first packet, by a decoder set up as
// reads set theirs up, goes into `first`.
Pictures LookForPictures(AVFormatContext* format, AVStream* s, const AVCodec* codec,
                         FirstPicture* first) {
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return Pictures::kDecode;
  bool none = true, known = true, anyPacket = false;
  const bool likeReads = avcodec_parameters_to_context(context, s->codecpar) >= 0;
  if (likeReads) SetUpLikeReads(context, s);
  if (avcodec_open2(context, codec, nullptr) >= 0) {
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
    s->discard = AVDISCARD_DEFAULT;
    const int64_t start = avio_tell(format->pb);
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    int sent = 0;
    bool ended = false;
    while (packet && frame && none && sent < kFirstPicturePackets) {
      if (av_read_frame(format, packet.get()) < 0) {
        ended = true;
        break;
      }
      anyPacket |= packet->stream_index == s->index;
      if (packet->stream_index == s->index && (sent > 0 || (packet->flags & AV_PKT_FLAG_KEY))) {
        ++sent;
        avcodec_send_packet(context, packet.get());
        none = avcodec_receive_frame(context, frame.get()) != 0;
        if (!none && sent == 1 && likeReads) {
          first->packet = {packet->pos,      packet->pts,  packet->dts,
                           packet->duration, packet->size, packet->flags};
          first->frame = std::move(frame);
          first->context = std::exchange(context, nullptr);
        }
      }
      av_packet_unref(packet.get());
      if (sent == 0 && avio_tell(format->pb) - start > kFirstPictureSearch) break;
    }
    if (none && sent > 0 && avcodec_send_packet(context, nullptr) >= 0)
      none = avcodec_receive_frame(context, frame.get()) != 0;
    known = packet && sent > 0 && (sent == kFirstPicturePackets || ended);
    s->discard = AVDISCARD_ALL;
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
    if (packet && ended && !anyPacket) {
      avcodec_free_context(&context);
      return Pictures::kNoPackets;
    }
  }
  avcodec_free_context(&context);
  return none && known ? Pictures::kNone : Pictures::kDecode;
}

// Why a video stream cannot be decoded at all, before a packet is read; empty when it may be.
// A codec FFmpeg has no decoder for; WMV 9's Complex profile, which its decoder only half reads;
// and WMV 9's "old interlaced" mode, which it refuses to open on. The stream's sequence header
// states both: the profile in its first two bits, that mode in the third (below the Advanced
// profile, whose header is another).
std::string Undecodable(const AVStream* s, const AVCodec* codec) {
  const AVCodecParameters* par = s->codecpar;
  const std::string size = std::to_string(par->width) + "x" + std::to_string(par->height);
  if (!codec) {
    std::string fourcc;
    for (int i = 0; i < 4; ++i) {
      const auto c = static_cast<char>((par->codec_tag >> (8 * i)) & 0xFF);
      fourcc += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return "it is " + size + " in the codec '" + fourcc + "', which no decoder here reads";
  }
  if (par->codec_id != AV_CODEC_ID_WMV3 || par->extradata_size < 1 || !par->extradata) return {};
  constexpr int kComplexProfile = 2, kAdvancedProfile = 3;
  const int profile = par->extradata[0] >> 6;
  if (profile == kComplexProfile)
    return "it is Windows Media Video 9 " + size +
           " in the Complex profile, which no decoder here reads";
  if (profile != kAdvancedProfile && (par->extradata[0] & 0x20))
    return "it is Windows Media Video 9 " + size +
           " in the old interlaced mode, which no decoder here reads";
  return {};
}

// What the check above found, by file and stream: the plug-in opens a file more than once, and
// a large picture takes tens of milliseconds to decode. A file that changes is another file.
struct PictureCheck {
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t mtimeNs;
  int stream;
  bool operator==(const PictureCheck&) const = default;
};
inline constexpr size_t kPictureChecksKept = 64;

Pictures LookForPicturesOnce(const os::FileFacts& st, AVFormatContext* format, AVStream* s,
                             const AVCodec* codec, FirstPicture* first) {
  static std::mutex mutex;
  static std::deque<std::pair<PictureCheck, Pictures>> found;
  const PictureCheck key{st.volume, st.fileIndex, st.size, st.modifiedNs, s->index};
  std::optional<Pictures> known;
  {
    std::lock_guard lock(mutex);
    for (const auto& [k, none] : found)
      if (k == key) known = none;
  }
  if (known) {
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);  // where the check leaves the data
    return *known;
  }
  const Pictures none = LookForPictures(format, s, codec, first);
  std::lock_guard lock(mutex);
  if (found.size() == kPictureChecksKept) found.pop_front();
  found.emplace_back(key, none);
  return none;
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

HRESULT SyncReader::Open(const char16_t* path) {
  std::lock_guard lock(mutex_);
  if (file_) return NS_E_INVALID_REQUEST;
  const auto bytes = PathFromUtf16(path);
  if (!bytes || bytes->empty()) return E_INVALIDARG;

  // Only regular files: opening a FIFO or a device could block, or never end.
  const auto regular = [](const std::string& p) -> HRESULT {
    const auto facts = os::Facts(p);
    if (!facts) return Refuse(NS_E_FILE_NOT_FOUND, "\"" + p + "\" does not exist");
    return facts->regular ? S_OK : Refuse(NS_E_INVALID_DATA, "\"" + p + "\" is not a file");
  };
  if (HRESULT hr = regular(*bytes); FAILED(hr)) return hr;
  std::string media;
  if (HRESULT hr = ResolvePlaylist(*bytes, &media); FAILED(hr)) return hr;
  if (HRESULT hr = regular(media); FAILED(hr)) return hr;
  // What is said of a playlist's entry names it: the user named the playlist.
  const std::string entry = media == *bytes ? "" : "the playlist's entry \"" + media + "\": ";
  const HRESULT hr = OpenMedia(media, entry);
  if (SUCCEEDED(hr)) Used();  // the open's look at a first picture holds a decoder
  return hr;
}

HRESULT OpenData(const std::string& media, const std::string& entry, Demuxer& demux,
                 OpenedData* out) {
  auto header = std::make_shared<AsfHeader>();
  std::string error;
  if (AsfParse parse = ReadAsfHeader(media, header.get(), &error); parse != AsfParse::kOk)
    return Refuse(OpenError(parse), entry + error);
  if (header->encrypted) return Refuse(NS_E_PROTECTED_CONTENT, entry + header->encryption);

  auto file = std::make_shared<OpenFile>();
  file->path = media;
  file->header = header;
  file->fd = os::OpenRead(media);
  const auto opened = file->fd >= 0 ? os::FactsOfOpen(file->fd) : std::nullopt;
  if (!opened) return NS_E_FILE_NOT_FOUND;
  if (!opened->regular) return NS_E_INVALID_DATA;
  const os::FileFacts& st = *opened;

  // Data that runs to the file's end (a cut download, a capture that states no size) ends at its
  // last whole packet: the demuxer would hand out what a cut packet holds of its last media
  // objects, and a frame the file does not hold whole is not one to count.
  const uint64_t fileSize = static_cast<uint64_t>(st.size);
  const bool truncated = DataCut(*header, fileSize);
  file->readEnd = CutDataEnd(file->fd, *header, fileSize);
  // The data goes on past what the file holds, or past its last whole packet.
  const bool cut = truncated || (file->readEnd && static_cast<uint64_t>(*file->readEnd) < fileSize);

  // FFmpeg seeks by a simple index after the data: one that disagrees with the data would take
  // its seeks past the end or to the wrong pictures, and reading ends before it.
  if (!file->readEnd && !SimpleIndexesAgree(file->fd, *header, fileSize))
    file->readEnd = static_cast<int64_t>(header->headerObjectSize + header->dataObjectSize);

  if (HRESULT hr = file->StartIo(); FAILED(hr)) return hr;
  AVFormatContext* format = avformat_alloc_context();
  if (!format) return E_OUTOFMEMORY;
  format->pb = file->io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // FFmpeg takes a stamp more than 60 s before a stream's first as one that wrapped past 2^32 ms
  // and moves it 49.7 days on: in ASF that is a stamp run back (damage, or a stream cut and
  // joined), never a wrap, and one so moved would be a length of weeks.
  format->correct_ts_overflow = 0;
  // The data is ASF or nothing: never let FFmpeg guess another format.
  if (avformat_open_input(&format, "", av_find_input_format("asf"), nullptr) < 0)
    return Refuse(NS_E_INVALID_DATA,
                  entry + "its header cannot be read as ASF (FFmpeg refused it)");
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    return Refuse(NS_E_INVALID_DATA, entry + "its streams cannot be read (FFmpeg refused them)");
  }

  std::vector<StreamFacts> streams;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* s = format->streams[i];
    if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;  // cover art
    s->discard = AVDISCARD_ALL;
    StreamFacts f;
    f.number = static_cast<uint16_t>(s->id);
    f.avIndex = static_cast<int>(i);
    f.stream = s;
    const AVCodecParameters* par = s->codecpar;
    const AsfStream* asf = header->Stream(f.number);
    f.bitrate = asf && asf->bitrate
                    ? asf->bitrate
                    : static_cast<uint32_t>(std::clamp<int64_t>(par->bit_rate, 0, INT32_MAX));
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && IsKind(asf, kAsfVideoMedia)) {
      f.kind = StreamKind::kVideo;
      f.major = WMMEDIATYPE_Video;
      // A stated spacing of more than 100 s between pictures is damage (2^63 - 1 has been
      // seen), and every sum of a time and a spacing would overflow on it.
      if (asf && asf->avgTimePerFrame > 0 && asf->avgTimePerFrame <= kMaxStatedFrameSpacing) {
        f.avgTimePerFrame = asf->avgTimePerFrame;
      } else if (s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0) {
        f.avgTimePerFrame = kHnsPerSecond * s->avg_frame_rate.den / s->avg_frame_rate.num;
      }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && IsKind(asf, kAsfAudioMedia)) {
      f.kind = StreamKind::kAudio;
      f.major = WMMEDIATYPE_Audio;
      f.sourceBits = SourceBits(par);
      f.sourceChannels = static_cast<uint16_t>(par->ch_layout.nb_channels);
      f.sourceMask = MaskOf(par->ch_layout, par->ch_layout.nb_channels);
    } else {
      f.major = OtherMajorType(asf, par->codec_type);
    }
    if (f.kind != StreamKind::kOther) f.codec = avcodec_find_decoder(par->codec_id);
    // Audio that no decoder can be set up for (no channels, no rate or one past what PCM runs to,
    // more channels than an output carries, no codec, parameters the decoder refuses) offers no
    // format: it is a stream of no kind the plug-in uses, not audio of 0 channels or audio that
    // fails every read.
    if (f.kind == StreamKind::kAudio &&
        (!f.codec || par->sample_rate <= 0 || par->sample_rate > kMaxSampleRate ||
         f.sourceChannels == 0 || f.sourceChannels > kMaxChannels || !DecoderOpens(f.codec, par))) {
      f.kind = StreamKind::kOther;
      f.major = WMMEDIATYPE_Unknown;
      f.codec = nullptr;
    }
    streams.push_back(f);
  }

  const DataLength length = MeasureLength(format, *header, *file, fileSize, truncated, streams);
  file->durationHns = length.duration;
  if (!length.hasPackets) {
    // Nothing to play: a header's length is no reason to deliver silence.
    avformat_close_input(&format);
    return Refuse(NS_E_INVALID_DATA, entry + "its data holds no packets: there is nothing to play");
  }
  // Video that cannot be decoded or gives no picture is no video: the file is what else it holds,
  // or nothing to play.
  std::string noPicture;
  std::vector<FirstPicture> firsts(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    StreamFacts& f = streams[i];
    if (f.kind != StreamKind::kVideo) continue;
    std::string why = Undecodable(f.stream, f.codec);
    if (why.empty()) {
      const Pictures found = LookForPicturesOnce(st, format, f.stream, f.codec, &firsts[i]);
      if (found == Pictures::kDecode) continue;
      // The size the header states, where FFmpeg refused it (and says 0x0).
      const AVCodecParameters* par = f.stream->codecpar;
      const AsfStream* asf = header->Stream(f.number);
      const bool sized = asf && asf->width > 0 && asf->height > 0;
      why = "its header states " +
            std::string(f.codec->long_name ? f.codec->long_name : f.codec->name) + " " +
            std::to_string(sized ? asf->width : uint32_t(par->width)) + "x" +
            std::to_string(sized ? asf->height : uint32_t(par->height)) +
            (found == Pictures::kNone ? ", and its packets give no picture"
                                      : ", and its data holds no packet of it");
    }
    noPicture = "its video cannot be decoded: " + why;
    f.kind = StreamKind::kOther;
    f.major = WMMEDIATYPE_Unknown;
    f.codec = nullptr;
  }
  if (!noPicture.empty() && std::all_of(streams.begin(), streams.end(), [](const StreamFacts& f) {
        return f.kind == StreamKind::kOther;
      })) {
    avformat_close_input(&format);
    return Refuse(NS_E_INVALID_DATA, entry + noPicture);
  }
  // Audio whose stamps part from its samples is read by its samples: its length is where they
  // end, and where no video sets the presentation's length, so is that.
  std::vector<std::shared_ptr<const SampleTimes>> retimed(streams.size());
  const bool anyVideo = std::any_of(streams.begin(), streams.end(), [](const StreamFacts& f) {
    return f.kind == StreamKind::kVideo;
  });
  const int64_t believed = file->durationHns > 0 ? file->durationHns + kMinStampJump : 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].kind != StreamKind::kAudio) continue;
    retimed[i] = MeasureSampleTimes(format, streams[i].avIndex, believed);
    if (retimed[i] && !anyVideo) file->durationHns = std::max(file->durationHns, retimed[i]->end());
  }
  if (length.measured)
    file->stampLimit = std::max(file->durationHns, *length.measured) + kStampLimitSlack;

  // An audio stream lasts what its own packets hold, not up to another stream's end (within the
  // presentation, up to which silence continues for a caller that reads on).
  for (size_t i = 0; i < streams.size(); ++i) {
    StreamFacts& f = streams[i];
    if (f.kind != StreamKind::kAudio) continue;
    const int64_t own =
        retimed[i] ? retimed[i]->end() : length.streamEnds[static_cast<size_t>(f.avIndex)];
    f.lengthHns = own > 0 ? std::min(own, file->durationHns) : file->durationHns;
  }

  std::vector<int> selectable;
  for (const StreamFacts& f : streams) selectable.push_back(f.avIndex);
  demux.Attach(format, std::move(selectable), file->stampLimit);
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].kind == StreamKind::kVideo)
      demux.CarryStamps(streams[i].avIndex, streams[i].avgTimePerFrame);
    if (retimed[i]) demux.Retime(streams[i].avIndex, retimed[i]);
  }
  // Where the data's packets lie, for reading on past a damaged one.
  DataPackets packets{.fd = file->fd};
  if (int64_t first = 0; AsfPacketLayout(*header, &first, &packets.size)) {
    const uint64_t held = fileSize - std::min(header->headerObjectSize, fileSize);
    packets.first = first;
    packets.end = file->readEnd ? *file->readEnd
                  : header->dataObjectSize < kAsfDataObjectHead
                      ? static_cast<int64_t>(fileSize)
                      : static_cast<int64_t>(header->headerObjectSize +
                                             std::min(header->dataObjectSize, held));
    demux.SetPackets(packets);
  }
  out->file = std::move(file);
  out->streams = std::move(streams);
  out->firsts = std::move(firsts);
  out->cut = cut;
  return S_OK;
}

HRESULT SyncReader::OpenMedia(const std::string& media, const std::string& entry) {
  OpenedData opened;
  if (HRESULT hr = OpenData(media, entry, demux_, &opened); FAILED(hr)) return hr;
  const std::shared_ptr<OpenFile>& file = opened.file;
  std::vector<Output> outputs;
  for (size_t i = 0; i < opened.streams.size(); ++i) {
    Output& o = outputs.emplace_back();
    o.facts = opened.streams[i];
    if (o.facts.kind == StreamKind::kVideo) {
      o.video = std::make_unique<VideoDecoder>(
          demux_, o.facts, file,
          [path = media, stream = o.facts.number] { return OpenLane(path, stream); });
      o.video->Adopt(std::move(opened.firsts[i]));
    }
    if (o.facts.kind == StreamKind::kAudio) {
      const int64_t rate = o.facts.stream->codecpar->sample_rate;
      o.audio = std::make_unique<AudioDecoder>(
          demux_, o.facts,
          av_rescale_rnd(file->durationHns, rate, kHnsPerSecond, AV_ROUND_NEAR_INF), opened.cut);
    }
    const auto formats = Formats(o);
    o.settings.current =
        formats.empty() ? MediaType(o.facts.major, GUID{}, GUID{}, nullptr, 0) : formats[0];
    if (!formats.empty()) ApplyType(o, formats[0]);
  }
  file_ = file;
  outputs_ = std::move(outputs);
  rangeStart_ = 0;
  rangeEnd_.reset();
  ++stats::openReaders;
  return S_OK;
}

std::unique_ptr<LeapfrogSource> OpenLane(const std::string& path, uint16_t stream) {
  auto lane = std::make_unique<VideoLane>();
  OpenedData opened;
  if (FAILED(OpenData(path, "", lane->demux(), &opened))) return nullptr;
  for (size_t i = 0; i < opened.streams.size(); ++i) {
    const StreamFacts& f = opened.streams[i];
    if (f.number != stream) continue;
    if (f.kind != StreamKind::kVideo || !f.codec) return nullptr;
    lane->Decode(opened.file, f, std::move(opened.firsts[i]));
    return lane;
  }
  return nullptr;
}

}  // namespace wmsdk::engine
