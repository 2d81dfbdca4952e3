#include "engine/demux/length.h"

#include <algorithm>
#include <deque>

#include "engine/demux/audio_tail.h"
#include "engine/demux/stamps.h"

namespace wmsdk::engine {

namespace {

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

struct PacketScan {
  std::vector<int64_t> bytes, first, last;  // per FFmpeg stream; times in 100-ns units
  int64_t end = 0;                          // end of the last believed media object
  bool stamped = false;                     // a believed stamp was seen
  bool read = false;                        // a stamp was seen, believed or not
  bool ordered = true;        // no believed stamp lies far before one of its stream read before it
  std::vector<bool> inOrder;  // the same, per FFmpeg stream
  size_t objects = 0;         // media objects read with a stamp
};

// How long the last audio object of a stream lasts, ASF stating no duration for audio: its bytes
// at the rate the stream's own stamps and bytes show, or, with one stamp alone, at the stream's
// stated byte rate (at most a second, whatever a header claims the rate is).
int64_t AudioObjectLasts(int64_t bytes, int64_t spanBytes, int64_t span, int64_t bitrate) {
  if (span > 0 && spanBytes > 0) return bytes * span / spanBytes;
  return bitrate > 0 ? std::min<int64_t>(bytes * 8 * kHnsPerSecond / bitrate, kHnsPerSecond) : 0;
}

// An audio stream's last packets read, each with its place among the scan's stamps.
struct TailPacket {
  size_t stamp;
  PacketPtr packet;
};

// Where the sound of a stream's last packets ends, by what a decoder gives for them from the
// first one's stamp; -1 where that is not known. The sound an object holds is the decoder's to
// tell: the stream's own stamps are as uneven as its objects (WMA Pro at 96 kHz packs 0.21 to
// 0.38 s into objects of one size), and a header's byte rate is a nominal one.
int64_t DecodedEnd(const AVStream* stream, const std::vector<Stamp>& stamps,
                   const std::deque<TailPacket>& tail) {
  const int rate = stream->codecpar->sample_rate;
  if (tail.empty() || rate <= 0) return -1;
  std::vector<PacketPtr> packets;
  int64_t bytes = 0;
  for (const TailPacket& t : tail) {
    bytes += t.packet->size;
    packets.emplace_back(av_packet_clone(t.packet.get()));
    if (!packets.back()) return -1;
  }
  if (bytes > kTailDecodeBytes) return -1;
  const int64_t frames = DecodedSampleFrames(stream, packets);
  if (frames <= 0) return -1;
  return stamps[tail.front().stamp].time +
         av_rescale_rnd(frames, kHnsPerSecond, rate, AV_ROUND_UP);  // to hold the last one
}

// Reads packets (no decoding) from the current position: at most `limit` of them, or all when
// `limit` is 0. Leaves the demuxer wherever it stopped. Times count only where the stamps agree
// with their neighbours (BelievedStamps), and the end only by the streams that are `played`
// (by FFmpeg index): a still image or a script stamped later is not more sound or pictures.
// With `decodeTail`, the end of each audio stream's latest object is also what a decoder gives
// for the stream's last packets, where that is later.
PacketScan ScanPackets(AVFormatContext* format, int limit, int64_t stated, int64_t preroll,
                       const std::vector<bool>& played, bool decodeTail = false) {
  PacketScan scan;
  const size_t n = format->nb_streams;
  scan.bytes.assign(n, 0);
  scan.first.assign(n, -1);
  scan.last.assign(n, -1);
  scan.inOrder.assign(n, true);
  std::vector<Stamp> stamps;
  std::vector<int64_t> sizes;
  std::vector<std::deque<TailPacket>> tails(n);
  PacketPtr packet(av_packet_alloc());
  for (int count = 0; (limit == 0 || count < limit) && av_read_frame(format, packet.get()) >= 0;
       ++count) {
    const auto s = static_cast<size_t>(packet->stream_index);
    if (s < n && !(packet->flags & AV_PKT_FLAG_CORRUPT)) {
      const AVRational tb = format->streams[s]->time_base;
      const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (pts != AV_NOPTS_VALUE) {
        const int64_t t = av_rescale_q(pts, tb, kHns);
        const int64_t end = av_rescale_q(pts + std::max<int64_t>(packet->duration, 0), tb, kHns);
        stamps.push_back({static_cast<int>(s), t, end});
        sizes.push_back(packet->size);
        if (decodeTail && format->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
          if (PacketPtr kept{av_packet_clone(packet.get())}) {
            tails[s].push_back({stamps.size() - 1, std::move(kept)});
            if (tails[s].size() > kTailDecodePackets) tails[s].pop_front();
          }
        }
      }
      scan.bytes[s] += packet->size;
    }
    av_packet_unref(packet.get());
  }
  scan.read = !stamps.empty();
  scan.objects = stamps.size();
  const std::vector<bool> believed = BelievedStamps(stamps, stated, preroll);
  // An audio object lasts what its bytes hold at the rate its stream's believed objects show:
  // their bytes, but for the latest one's, over the stamps from the earliest to the latest.
  std::vector<int64_t> earliest(n, INT64_MAX), latest(n, INT64_MIN), latestBytes(n, 0),
      spanBytes(n, 0);
  for (size_t i = 0; i < stamps.size(); ++i) {
    const auto s = static_cast<size_t>(stamps[i].stream);
    if (!believed[i]) continue;
    earliest[s] = std::min(earliest[s], stamps[i].time);
    spanBytes[s] += sizes[i];
    if (stamps[i].time >= latest[s]) {
      latest[s] = stamps[i].time;
      latestBytes[s] = sizes[i];
    }
  }
  for (size_t i = 0; i < stamps.size(); ++i) {
    const auto s = static_cast<size_t>(stamps[i].stream);
    const AVCodecParameters* par = format->streams[s]->codecpar;
    if (stamps[i].end > stamps[i].time || par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    const bool span = latest[s] > earliest[s];
    stamps[i].end = stamps[i].time +
                    std::min(AudioObjectLasts(sizes[i], span ? spanBytes[s] - latestBytes[s] : 0,
                                              span ? latest[s] - earliest[s] : 0, par->bit_rate),
                             kMinStampJump);
  }
  for (size_t s = 0; s < n; ++s) {
    const std::deque<TailPacket>& tail = tails[s];
    if (tail.empty() || !believed[tail.front().stamp]) continue;
    Stamp& last = stamps[tail.back().stamp];
    if (!believed[tail.back().stamp] || last.time != latest[s]) continue;
    const int64_t end = DecodedEnd(format->streams[s], stamps, tail);
    if (end > last.end) last.end = std::min(end, last.time + kMinStampJump);
  }
  bool anyPlayed = false;
  for (const Stamp& st : stamps) anyPlayed = anyPlayed || played[static_cast<size_t>(st.stream)];
  for (size_t i = 0; i < stamps.size(); ++i) {
    const auto s = static_cast<size_t>(stamps[i].stream);
    int64_t end = stamps[i].end;
    if (!believed[i]) {
      // Its data still lasts: as the reader does, it carries on from the stream's stamps before.
      if (scan.last[s] < 0) continue;
      end = scan.last[s] + std::max<int64_t>(stamps[i].end - stamps[i].time, 0);
    } else {
      if (scan.first[s] < 0) scan.first[s] = stamps[i].time;
      if (stamps[i].time + kMinStampJump < scan.last[s]) scan.ordered = scan.inOrder[s] = false;
    }
    scan.last[s] = std::max(scan.last[s], end);
    if (played[s] || !anyPlayed) scan.end = std::max(scan.end, end);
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

}  // namespace

DataLength MeasureLength(AVFormatContext* format, const AsfHeader& header, const OpenFile& file,
                         uint64_t fileSize, bool truncated, std::vector<StreamFacts>& streams) {
  const uint64_t dataStart = header.headerObjectSize + kAsfDataObjectHead;
  const uint64_t packet = header.minPacketSize;
  const bool fixedSize = packet > 0 && packet == header.maxPacketSize;
  // A duration or preroll too large for the arithmetic counts as none stated.
  const uint64_t preroll =
      header.prerollMs > UINT64_MAX / 10'000 ? UINT64_MAX : header.prerollMs * 10'000;
  const uint64_t play = header.playDuration > preroll ? header.playDuration - preroll : 0;
  const int64_t stated =
      play <= static_cast<uint64_t>(INT64_MAX / 4) ? static_cast<int64_t>(play) : 0;
  const auto prerollHns = static_cast<int64_t>(std::min<uint64_t>(preroll, INT64_MAX / 4));
  DataLength length;
  length.duration = stated;
  length.streamEnds.assign(format->nb_streams, -1);
  // The end of the data is in its last packets: with packets of one size, start near them.
  // The data object's end, where the file holds it whole: an index object may follow.
  const uint64_t size = header.dataObjectSize >= 50 && !truncated
                            ? std::min(header.headerObjectSize + header.dataObjectSize, fileSize)
                        : file.readEnd ? static_cast<uint64_t>(*file.readEnd)
                                       : fileSize;
  const bool fixedPackets = fixedSize && size > dataStart;
  // How many of the last packets the scan whose stream ends were taken read (0: none, or not
  // from the tail).
  uint64_t tailRead = 0;
  std::vector<bool> tailHeld(format->nb_streams, false);  // by FFmpeg stream, from that scan
  auto held = [&](const PacketScan& scan) {
    for (size_t s = 0; s < tailHeld.size(); ++s) tailHeld[s] = scan.bytes[s] > 0;
  };
  auto seekToTail = [&](uint64_t tail) {
    if (!fixedPackets || (size - dataStart) / packet <= 2 * tail) return;
    tailRead = tail;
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
  auto sawPackets = [&](const PacketScan& scan) {
    for (int64_t b : scan.bytes) length.hasPackets = length.hasPackets || b > 0;
  };
  std::vector<bool> played(format->nb_streams, false);
  for (const StreamFacts& f : streams)
    played[static_cast<size_t>(f.avIndex)] = f.kind != StreamKind::kOther;
  bool measureBitrates = false;
  for (const StreamFacts& s : streams) measureBitrates = measureBitrates || s.bitrate == 0;
  if (measureBitrates || whole) {
    readAll(true);
    if (whole) seekToTail(kTailPackets);
    const PacketScan scan =
        ScanPackets(format, whole ? 0 : kBitrateScanPackets, stated, prerollHns, played, whole);
    sawPackets(scan);
    // Stamps none of which are believed (a cut file's few objects, stamped past its stated
    // length) show no end: the stated length stands, as it does for a whole file.
    if (whole && (scan.stamped || !scan.read || stated == 0)) {
      length.duration = scan.end;
      length.measured = scan.end;
      length.streamEnds = scan.last;
      held(scan);
    }
    for (StreamFacts& f : streams) {
      const auto s = static_cast<size_t>(f.avIndex);
      if (f.bitrate || scan.bytes[s] == 0) continue;
      const int64_t span = std::max<int64_t>(scan.last[s] - scan.first[s], kHnsPerSecond / 10);
      f.bitrate = static_cast<uint32_t>(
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
    PacketScan scan = ScanPackets(format, 0, stated, prerollHns, played);
    if (scan.objects < kCheckTailPackets / 2) {
      // A damaged tail holds too few objects to tell where the data ends: read further back.
      av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
      seekToTail(kTailPackets);
      scan = ScanPackets(format, 0, stated, prerollHns, played);
    }
    sawPackets(scan);
    // Stamps none of which are believed still end the data where the header does. Stamps that
    // run back in file order (a damaged run) do not show where the data ends, nor where their
    // stream does; a stream whose own stamps keep their order still ends where they do.
    if (scan.read && scan.ordered) length.measured = scan.end;
    for (size_t s = 0; scan.read && s < scan.last.size(); ++s)
      if (scan.inOrder[s]) length.streamEnds[s] = scan.last[s];
    held(scan);
    if (scan.ordered && scan.end > 0 && stated > scan.end + SilentTailAllowed(scan.end))
      length.duration = scan.end;
    readAll(false);
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
  }
  // An audio stream without packets among the last ones read ends before them: its last packets
  // are looked for further back, in windows four times as long each time, so that its length is
  // what they hold and no silence runs from there to another stream's end.
  for (uint64_t window = tailRead * 4; tailRead && fixedPackets; window *= 4) {
    std::vector<size_t> missing;
    for (const StreamFacts& f : streams) {
      const auto s = static_cast<size_t>(f.avIndex);
      if (f.kind == StreamKind::kAudio && !tailHeld[s] && length.streamEnds[s] < 0)
        missing.push_back(s);
    }
    const uint64_t packets = (size - dataStart) / packet;
    if (missing.empty() || tailRead >= packets) break;
    const uint64_t from = window < packets ? packets - window : 0;
    readAll(true);
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
    if (from > 0)
      av_seek_frame(format, -1, static_cast<int64_t>(dataStart + from * packet), AVSEEK_FLAG_BYTE);
    const PacketScan scan = ScanPackets(format, 0, stated, prerollHns, played);
    for (size_t s : missing) {
      if (scan.inOrder[s]) length.streamEnds[s] = scan.last[s];
      tailHeld[s] = scan.bytes[s] > 0;
    }
    readAll(false);
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
    tailRead = packets - from;
  }
  if (!length.hasPackets) {
    readAll(true);
    length.hasPackets = HoldsPackets(format);
    readAll(false);
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
  }
  return length;
}

}  // namespace wmsdk::engine
