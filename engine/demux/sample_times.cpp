#include "engine/demux/sample_times.h"

#include <algorithm>
#include <cstdlib>

namespace wmsdk::engine {

namespace {

// `value` on the scale `From` of `packets` carried to the scale `To`: between two packets by
// their pace, before the first and past the last by their offset.
template <int64_t SampleTimes::Packet::*From, int64_t SampleTimes::Packet::*To>
int64_t Carry(const std::vector<SampleTimes::Packet>& packets, int64_t value) {
  if (packets.empty()) return value;
  const auto after =
      std::upper_bound(packets.begin(), packets.end(), value,
                       [](int64_t v, const SampleTimes::Packet& p) { return v < p.*From; });
  const SampleTimes::Packet& a = after == packets.begin() ? *after : *(after - 1);
  if (after == packets.begin() || after == packets.end() || (*after).*From <= a.*From)
    return a.*To + (value - a.*From);
  return a.*To + av_rescale(value - a.*From, (*after).*To - a.*To, (*after).*From - a.*From);
}

}  // namespace

int64_t SampleTimes::TimeOf(int64_t stamp) const {
  return Carry<&Packet::stamp, &Packet::time>(packets_, stamp);
}

int64_t SampleTimes::StampOf(int64_t time) const {
  return Carry<&Packet::time, &Packet::stamp>(packets_, time);
}

std::shared_ptr<const SampleTimes> MeasureSampleTimes(AVFormatContext* format, int stream,
                                                      int64_t believed) {
  AVStream* st = format->streams[stream];
  const int rate = st->codecpar->sample_rate;
  AVCodecParserContext* parser = av_parser_init(st->codecpar->codec_id);
  AVCodecContext* context = parser ? avcodec_alloc_context3(nullptr) : nullptr;
  PacketPtr packet(av_packet_alloc());
  std::vector<SampleTimes::Packet> packets;
  bool parts = false;     // the samples and the stamps part by more than a frame
  bool countable = true;  // every packet's samples were counted
  int64_t base = -1;      // where the samples since the last gap start
  int64_t counted = 0;    // sample frames since `base`
  int64_t longest = 0;    // the longest frame, 100-ns units
  const auto after = [&](int64_t frames, AVRounding rounding) {
    return base + av_rescale_rnd(frames, kHnsPerSecond, rate, rounding);
  };
  if (parser && context && packet && rate > 0 &&
      avcodec_parameters_to_context(context, st->codecpar) >= 0) {
    for (unsigned i = 0; i < format->nb_streams; ++i)
      format->streams[i]->discard = i == unsigned(stream) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
    while (countable && packets.size() < kSampleTimesMax &&
           (parts || packets.size() < kSampleTimesProbe) &&
           av_read_frame(format, packet.get()) >= 0) {
      if (packet->stream_index == stream) {
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        int64_t samples = 0;
        const uint8_t* data = packet->data;
        int left = packet->size;
        while (left > 0) {
          uint8_t* out = nullptr;
          int outSize = 0;
          const int used = av_parser_parse2(parser, context, &out, &outSize, data, left,
                                            AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
          if (used <= 0) break;
          data += used;
          left -= used;
          if (outSize > 0) samples += std::max(parser->duration, 0);
        }
        if (pts == AV_NOPTS_VALUE) {
          countable = false;
        } else {
          const int64_t stamp = av_rescale_q(pts, st->time_base, kHns);
          if (!packets.empty() && stamp <= packets.back().stamp) countable = false;
          longest = std::max(longest, av_rescale(samples, kHnsPerSecond, rate));
          // A stamp later than the samples before it end, by more than a frame: a gap; one
          // past the end the data supports is a stamp jumped (damage), and the samples go on.
          if (base < 0 || (stamp > after(counted, AV_ROUND_NEAR_INF) + longest &&
                           (believed <= 0 || stamp <= believed))) {
            base = stamp;
            counted = 0;
          }
          const int64_t time = after(counted, AV_ROUND_NEAR_INF);
          if (longest > 0 && time - stamp > longest) parts = true;
          packets.push_back({stamp, time});
          counted += samples;
        }
      }
      av_packet_unref(packet.get());
    }
    // What the parser holds at the end is a last frame in part, which the decoder still gives.
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser, context, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                     0);
    if (outSize > 0) counted += std::max(parser->duration, 0);
    for (unsigned i = 0; i < format->nb_streams; ++i) format->streams[i]->discard = AVDISCARD_ALL;
    av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
  }
  av_parser_close(parser);
  avcodec_free_context(&context);
  if (!parts || !countable || packets.size() >= kSampleTimesMax) return nullptr;
  return std::make_shared<const SampleTimes>(std::move(packets), after(counted, AV_ROUND_UP));
}

}  // namespace wmsdk::engine
