#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

#include "engine/decode/scale.h"
#include "engine/reader/sync_reader.h"
#include "engine/stats.h"

namespace wmsdk::engine {

namespace {

// Audio is decoded from a little before a range start, so that the overlap of the first frame
// that counts is the same as in sequential decoding.
inline constexpr int64_t kAudioPreroll = kHnsPerSecond / 2;
inline constexpr int64_t kAudioMinLead = kHnsPerSecond / 10;
// The decoder's lead is learnt from this many stamped frames, or from what this much audio from
// the start holds.
inline constexpr int kLeadFrames = 16;
inline constexpr int64_t kLeadSpan = 10 * kHnsPerSecond;
// Frames held after a seek while none has a time, at most.
inline constexpr int64_t kMaxHeldSpan = 5 * kHnsPerSecond;
inline constexpr size_t kMaxHeldFrames = 512;
inline constexpr int64_t kMaxAhead = int64_t{1} << 40;  // sample frames: far beyond any lead
// Read errors tolerated in a row before the stream counts as ended.
inline constexpr int kMaxReadErrors = 64;

// Rounded to nearest, both ways, without overflowing on times a file may state.
int64_t FramesAt(int64_t hns, int64_t rate) {
  return av_rescale_rnd(hns, rate, kHnsPerSecond, AV_ROUND_NEAR_INF);
}
int64_t TimeOfFrame(int64_t frame, int64_t rate) {
  return av_rescale_rnd(frame, kHnsPerSecond, rate, AV_ROUND_NEAR_INF);
}

// Whether the decoder gave the frame a time (decoders that hold frames back give most none).
bool Timed(const AVFrame* frame) { return frame->best_effort_timestamp != AV_NOPTS_VALUE; }

// `pos` on the grid of whole frames of `length` from `first`, to the nearest.
int64_t OnGrid(int64_t pos, int64_t first, int64_t length) {
  if (pos <= first || length <= 0) return std::max(pos, first);
  return first + (pos - first + length / 2) / length * length;
}

AVSampleFormat OutputSampleFormat(const AudioShape& a) {
  if (a.isFloat) return AV_SAMPLE_FMT_FLT;
  switch (a.bits) {
    case 8:
      return AV_SAMPLE_FMT_U8;
    case 16:
      return AV_SAMPLE_FMT_S16;
    default:
      return AV_SAMPLE_FMT_S32;  // 24-bit output is packed from it
  }
}

// Decoders whose key frames still depend on the frames decoded before them. FFmpeg's WMV 8
// decoder loop-filters a key frame by macroblock skip flags it never sets for an intra picture:
// they are what its reused picture buffer kept from the P frame decoded into it three pictures
// earlier, and none in a fresh decoder. Starting at the key frame before gives the sequential
// picture. Only streams whose header turns the loop filter on (0x40 in its third byte) lean so;
// the others start at their key frame.
bool KeyFramesLeanOnHistory(const AVCodecParameters* p) {
  return p->codec_id == AV_CODEC_ID_WMV2 &&
         (p->extradata_size < 3 || !p->extradata || (p->extradata[2] & 0x40));
}

}  // namespace

void AudioLead::Observe(int64_t ahead, int64_t frameLength) {
  if (learnt) return;
  ahead = std::clamp<int64_t>(ahead, -kMaxAhead, kMaxAhead);  // a file's stamps can be anything
  if (aheads.size() < 4 * kLeadFrames) aheads.push_back(ahead);
  if (seen == 0) {
    low = high = ahead;
  } else if (std::max(high, ahead) - std::min(low, ahead) < frameLength) {
    low = std::min(low, ahead);
    high = std::max(high, ahead);
  } else {
    return;
  }
  learnt = ++seen >= kLeadFrames;
}

void AudioLead::Length(int64_t frameLength) {
  if (learnt || frameLength <= 0) return;
  for (auto& [length, count] : lengths)
    if (length == frameLength) {
      ++count;
      return;
    }
  if (lengths.size() < 4 * kLeadFrames) lengths.emplace_back(frameLength, 1);
}

int64_t AudioLead::Grid() const {
  int64_t grid = 0;
  for (const auto& [length, count] : lengths)
    if (count > 1) grid = std::gcd(grid, length);
  return grid > 0 || lengths.empty() ? grid : lengths.front().first;
}

int64_t AudioLead::SeekCentre() const {
  const int64_t grid = Grid();
  // A fresh decoder's first stamped frame stands apart (WMA v2 lacks its delay there).
  if (aheads.size() < 2 || grid <= 0) return Centre();
  std::vector<int64_t> sorted(aheads.begin() + 1, aheads.end());
  std::sort(sorted.begin(), sorted.end());
  const int64_t median = sorted[sorted.size() / 2];
  int64_t lo = median, hi = median;
  for (int64_t a : sorted)
    if (std::abs(a - median) * 2 < grid) lo = std::min(lo, a), hi = std::max(hi, a);
  return lo + (hi - lo) / 2;
}

int64_t SyncReader::PacketTime(const Output& o, const AVPacket* packet) const {
  const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (pts == AV_NOPTS_VALUE) return 0;
  return std::max<int64_t>(0, av_rescale_q(pts, o.facts.stream->time_base, kHns));
}

int64_t SyncReader::FrameTime(Output&, const AVFrame* frame) const { return frame->pts; }

int64_t SyncReader::FrameEnd(Output& o, const AVFrame* frame) const {
  const int64_t start = FrameTime(o, frame);
  const int64_t duration = frame->pkt_duration > 0
                               ? av_rescale_q(frame->pkt_duration, o.facts.stream->time_base, kHns)
                               : o.facts.avgTimePerFrame;
  return duration > 0 ? start + duration : INT64_MAX;
}

PacketPtr SyncReader::NextPacket(Output& o) {
  if (!o.queued.empty()) {
    PacketPtr p = std::move(o.queued.front());
    o.queued.pop_front();
    return p;
  }
  PacketPtr p(av_packet_alloc());
  if (!p) return nullptr;
  int errors = 0;
  for (;;) {
    const int64_t before = avio_tell(format_->pb);
    const int r = av_read_frame(format_, p.get());
    if (r >= 0) {
      errors = 0;
      if (p->stream_index == o.facts.avIndex) {
        ForgetStrayStamp(o, p.get());
        return p;
      }
      av_packet_unref(p.get());
      continue;
    }
    // A damaged packet is passed over; the end, or errors that make no progress, end the stream.
    if (r == AVERROR_EOF || ++errors > kMaxReadErrors || avio_tell(format_->pb) <= before)
      return nullptr;
  }
}

int64_t SyncReader::Seek(Output& o, int64_t t) {
  for (auto& other : outputs_) other.queued.clear();
  o.lastTime = -1;
  ++stats::seeks;
  const int64_t ts = av_rescale_q(t, kHns, o.facts.stream->time_base);
  if (t > 0 && av_seek_frame(format_, o.facts.avIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0) return t;
  av_seek_frame(format_, o.facts.avIndex, 0, AVSEEK_FLAG_BACKWARD);
  return 0;
}

bool SyncReader::SeekToKey(Output& o, int64_t target, int64_t exactKey, int64_t acceptBefore,
                           bool requireKey) {
  int64_t back = 0;
  for (;;) {
    const int64_t at = Seek(o, std::max<int64_t>(0, (exactKey >= 0 ? exactKey : target) - back));
    PacketPtr p;
    while ((p = NextPacket(o))) {
      const int64_t time = PacketTime(o, p.get());
      if (exactKey >= 0 && time < exactKey) continue;
      if (!requireKey || (p->flags & AV_PKT_FLAG_KEY)) break;
      // Past the range without a key frame: this landing is too late, try further back.
      if (at > 0 && time > acceptBefore) {
        p.reset();
        break;
      }
    }
    // The seek may land past the key frame it was asked for: go further back until it does not.
    if (p && (at == 0 || PacketTime(o, p.get()) <= acceptBefore)) {
      o.queued.push_front(std::move(p));
      o.landedAt = at;
      return true;
    }
    if (at == 0) return p != nullptr;
    back = back ? back * 2 : kHnsPerSecond;
    if (exactKey >= 0) exactKey = -1;  // the index and the file disagree: fall back to times
  }
}

HRESULT SyncReader::OpenDecoder(Output& o) {
  avcodec_free_context(&o.decoder);
  o.decoder = avcodec_alloc_context3(o.facts.codec);
  if (!o.decoder) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(o.decoder, o.facts.stream->codecpar) < 0) {
    avcodec_free_context(&o.decoder);
    return NS_E_UNSUPPORTED_FORMAT;
  }
  o.decoder->pkt_timebase = o.facts.stream->time_base;
  o.decoder->thread_count = 1;
  if (avcodec_open2(o.decoder, o.facts.codec, nullptr) < 0) {
    avcodec_free_context(&o.decoder);
    return NS_E_UNSUPPORTED_FORMAT;
  }
  o.draining = false;
  return S_OK;
}

HRESULT SyncReader::Position(Output& o) {
  o.phase = ReadPhase::kPositioned;
  o.seekingFrame = false;
  o.haveLookahead = false;
  av_frame_unref(o.candidate.get());
  av_frame_unref(o.lookahead.get());
  o.pendingFrames = 0;
  o.streamPos = -1;
  o.lastTime = -1;
  const auto t = static_cast<int64_t>(rangeStart_);
  const bool decoded =
      !o.settings.compressed && o.facts.kind != StreamKind::kOther && o.facts.codec;

  if (decoded) {
    // A flushed video decoder is not a fresh one (the WMV 8 decoder keeps state across a flush
    // and then decodes even a key frame differently): video starts each position anew.
    if (!o.decoder || o.facts.kind == StreamKind::kVideo) {
      if (HRESULT hr = OpenDecoder(o); FAILED(hr)) return hr;
    } else {
      avcodec_flush_buffers(o.decoder);
    }
    o.draining = false;
  }

  // Decoding the group before a key frame sets up a decoder whose key frames lean on history as
  // decoding from the start would.
  const bool history = o.facts.kind == StreamKind::kVideo && decoded &&
                       KeyFramesLeanOnHistory(o.facts.stream->codecpar);
  int64_t exactKey = -1;
  std::shared_ptr<const FrameIndex> index;
  if (o.facts.kind == StreamKind::kVideo && (index = IndexFor(o))) {
    int64_t keyBefore = -1;
    for (const auto& f : index->frames) {
      if (!f.key || f.time > t + kStampSlack) continue;
      if (f.time > exactKey) {
        keyBefore = std::max(keyBefore, exactKey);
        exactKey = f.time;
      } else if (f.time < exactKey) {
        keyBefore = std::max(keyBefore, f.time);
      }
    }
    if (history && keyBefore >= 0) exactKey = keyBefore;
  }

  if (!decoded) {
    // Compressed samples start at the last key frame at or before t.
    const bool keyed = o.facts.kind != StreamKind::kOther;
    if (!SeekToKey(o, t, exactKey, t + kStampSlack, keyed)) return S_OK;
    std::deque<PacketPtr> run;
    while (PacketPtr p = NextPacket(o)) {
      const bool after = PacketTime(o, p.get()) > t + kStampSlack;
      if (!after && keyed && (p->flags & AV_PKT_FLAG_KEY)) run.clear();
      run.push_back(std::move(p));
      if (after) break;
    }
    o.queued = std::move(run);
  } else if (o.facts.kind == StreamKind::kVideo) {
    SeekToKey(o, t, exactKey, t + kStampSlack, true);
    if (history && !index && !o.queued.empty()) {
      const int64_t key = PacketTime(o, o.queued.front().get());
      if (key > 0) SeekToKey(o, key - 1, -1, key - 1, true);
    }
    o.seekingFrame = true;
    o.target = t;
  } else {
    o.held.clear();
    if (t > 0 && !o.lead.learnt) LearnDecoderLead(o);
    o.nextFrame = FramesAt(t, o.settings.audio.rate);
    const int64_t lead = t > 0 ? kAudioMinLead : 0;
    o.landedAt = -1;
    SeekToKey(o, t - kAudioPreroll, -1, std::max<int64_t>(0, t - lead), false);
    // From the first packet on, the count of samples places every frame; no stamp is needed.
    o.fromStart = o.landedAt == 0;
    if (o.fromStart && !o.lead.learnt) o.lead = {};
    if (!o.fromStart) PlaceAfterSeek(o);
  }
  return S_OK;
}

int64_t SyncReader::StreamStartFrame(const Output& o) const {
  const AVStream* st = o.facts.stream;
  if (st->start_time == AV_NOPTS_VALUE) return 0;
  return FramesAt(std::max<int64_t>(0, av_rescale_q(st->start_time, st->time_base, kHns)),
                  o.settings.audio.rate);
}

void SyncReader::LearnDecoderLead(Output& o) {
  Seek(o, 0);
  o.draining = false;
  o.lead = {};
  // Frames placed as a decode from the start places them, gaps included.
  int64_t pos = -1;
  while (!o.lead.learnt && DecodeNext(o, o.frame.get())) {
    if (o.frame->nb_samples > 0)
      pos = PlaceFrame(o, o.frame.get(), pos, true) + o.frame->nb_samples;
    av_frame_unref(o.frame.get());
  }
  o.lead.learnt = true;  // what the start holds is all there is to learn from
  av_frame_unref(o.frame.get());
  avcodec_flush_buffers(o.decoder);
  o.draining = false;
}

int64_t SyncReader::PlaceFrame(Output& o, const AVFrame* frame, int64_t pos, bool learn) const {
  const int64_t first = StreamStartFrame(o);
  if (pos < 0) pos = first;
  const int64_t rate = o.settings.audio.rate;
  if (learn) {
    o.lead.Length(frame->nb_samples);
    if (pos - first >= FramesAt(kLeadSpan, rate)) o.lead.learnt = true;
  }
  if (!Timed(frame)) return pos;
  const int64_t length = frame->nb_samples;
  const int64_t ahead = FramesAt(FrameTime(o, frame), rate) - pos;
  // The first stamped frame of a decode from the start sets the lead: what comes before it
  // cannot show a gap.
  if (learn && !o.lead.learnt && o.lead.seen == 0) {
    o.lead.Observe(ahead, length);
    return pos;
  }
  // Ahead by more than the decoder holds back: the stream has a gap, filled with silence.
  const int64_t tolerance = std::max<int64_t>(length, rate / 20);
  if (ahead - o.lead.Centre() > tolerance) return pos + ahead - o.lead.Centre();
  if (learn) o.lead.Observe(ahead, length);
  return pos;
}

void SyncReader::PlaceAfterSeek(Output& o) {
  // After a seek a decoder that holds frames back gives the first frames no time, and the first
  // it gives one stands apart (a fresh decoder lacks what it held back). The frames wait for the
  // second stamped frame, which goes where its stamp less the lead puts it on the grid of whole
  // frames from the stream's start; those before it lead up to it.
  const int64_t rate = o.settings.audio.rate;
  const int64_t first = StreamStartFrame(o);
  const int64_t landing = o.queued.empty() ? 0 : PacketTime(o, o.queued.front().get());
  const int64_t lead = o.lead.SeekCentre();
  int64_t before = 0;
  int64_t anchor = -1;  // where the frames start, by the last stamped frame seen
  int stamped = 0;
  while (stamped < 2 && before < FramesAt(kMaxHeldSpan, rate) && o.held.size() < kMaxHeldFrames) {
    FramePtr f(av_frame_alloc());
    if (!f || !DecodeNext(o, f.get())) break;
    if (f->nb_samples <= 0) continue;
    const int64_t length = f->nb_samples;
    if (Timed(f.get())) {
      ++stamped;
      const int64_t grid = o.lead.Grid() > 0 ? o.lead.Grid() : length;
      const int64_t at = FramesAt(FrameTime(o, f.get()), rate) - lead;
      anchor = OnGrid(at, first, grid) - before;
    }
    o.held.push_back(std::move(f));
    before += length;
  }
  // No frame with a time: the first starts where the stream was entered.
  if (anchor < 0) anchor = FramesAt(landing, rate) - lead;
  o.streamPos = std::max(first, anchor);
}

bool SyncReader::NextAudioFrame(Output& o) {
  if (o.held.empty()) return DecodeNext(o, o.frame.get());
  av_frame_move_ref(o.frame.get(), o.held.front().get());
  o.held.pop_front();
  return true;
}

bool SyncReader::DecodeNext(Output& o, AVFrame* out) {
  if (!o.decoder) return false;
  int errors = 0;
  for (;;) {
    const int r = avcodec_receive_frame(o.decoder, out);
    if (r == 0) {
      // The frame's time, once: the decoder's best effort, or one frame after the last when it
      // has none or would not move on (frames leave the decoder in presentation order).
      const int64_t ts = out->best_effort_timestamp;
      const int64_t t =
          ts != AV_NOPTS_VALUE
              ? std::max<int64_t>(0, av_rescale_q(ts, o.facts.stream->time_base, kHns))
              : -1;
      const int64_t step = o.facts.avgTimePerFrame > 0 ? o.facts.avgTimePerFrame : o.lastStep;
      const bool follows =
          o.lastTime >= 0 && o.facts.kind == StreamKind::kVideo && (t < 0 || t <= o.lastTime);
      const int64_t time = follows ? o.lastTime + std::max<int64_t>(step, 0)
                                   : (t >= 0 ? t : std::max<int64_t>(o.lastTime, 0));
      o.untimed = t < 0 && o.lastTime < 0;
      if (o.lastTime >= 0 && time > o.lastTime) o.lastStep = time - o.lastTime;
      o.lastTime = time;
      out->pts = o.lastTime;  // from here on in 100-ns units
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (r != AVERROR(EAGAIN) && ++errors > kMaxReadErrors) return false;
    if (o.draining) return false;
    PacketPtr p = NextPacket(o);
    if (!p) {
      avcodec_send_packet(o.decoder, nullptr);
      o.draining = true;
      continue;
    }
    // A packet the decoder refuses is passed over.
    avcodec_send_packet(o.decoder, p.get());
  }
}

HRESULT SyncReader::NextCompressed(Output& o, INSSBuffer** sample, uint64_t* time,
                                   uint64_t* duration, uint32_t* flags) {
  PacketPtr p = NextPacket(o);
  if (!p) return NS_E_NO_MORE_SAMPLES;
  std::vector<uint8_t> bytes = pool_->Take(static_cast<size_t>(p->size));
  if (p->size > 0) std::memcpy(bytes.data(), p->data, static_cast<size_t>(p->size));
  std::shared_ptr<PacketOrigin> origin;
  const AsfStream* asf = file_->header->Stream(o.facts.number);
  if (asf && !asf->extensions.empty() && p->pos >= 0) {
    origin = std::make_shared<PacketOrigin>();
    origin->header = file_->header;
    origin->path = file_->path;
    origin->stream = o.facts.number;
    origin->packetOffset = p->pos;
  }
  *time = static_cast<uint64_t>(PacketTime(o, p.get()));
  *duration =
      p->duration > 0
          ? static_cast<uint64_t>(av_rescale_q(p->duration, o.facts.stream->time_base, kHns))
          : 0;
  *flags = (p->flags & AV_PKT_FLAG_KEY) ? WM_SF_CLEANPOINT : 0;
  *sample = MakeSample(pool_, std::move(bytes), std::move(origin));
  return S_OK;
}

HRESULT SyncReader::NextVideo(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                              uint32_t* flags) {
  AVFrame* deliver = nullptr;
  if (o.seekingFrame) {
    // Keep the last frame that starts at or before the target; the one after it comes next.
    o.seekingFrame = false;
    bool haveCandidate = false;
    int64_t step = kHnsPerSecond;
    // A decoder that reorders may first put out frames shown before the key frame it started
    // at; they lean on the group before and are not to be trusted.
    const bool reorders = o.facts.codec->capabilities & AV_CODEC_CAP_DELAY;
    bool seenKey = !reorders;
    const auto startEarlier = [&] {
      av_frame_unref(o.frame.get());
      OpenDecoder(o);  // should it fail, there is no decoder and the stream ends
      const int64_t earlier = std::max<int64_t>(0, o.landedAt - step);
      step *= 2;
      SeekToKey(o, earlier, -1, earlier + kStampSlack, true);
      seenKey = !reorders;
      haveCandidate = false;
    };
    for (;;) {
      if (!DecodeNext(o, o.frame.get())) {
        if (!haveCandidate || o.target >= LastFrameEnd(o, o.candidate.get()))
          return NS_E_NO_MORE_SAMPLES;
        deliver = o.candidate.get();
        break;
      }
      const int64_t start = FrameTime(o, o.frame.get());
      if (o.untimed && o.landedAt > 0) {
        // Nothing places this frame (the last of a stream that reorders, when the frames shown
        // before it were left out for want of their references): the frames before it will.
        startEarlier();
        continue;
      }
      seenKey |= o.frame->key_frame != 0;
      if (!seenKey && o.landedAt > 0) {
        av_frame_unref(o.frame.get());
        if (start + o.facts.avgTimePerFrame > o.target - kStampSlack) startEarlier();
        continue;
      }
      if (start <= o.target + kStampSlack) {
        av_frame_unref(o.candidate.get());
        av_frame_move_ref(o.candidate.get(), o.frame.get());
        haveCandidate = true;
        // Without reordering the next packet's stamp is the next frame's: a look at it saves
        // decoding that frame just to learn where this one ends.
        if (!(o.facts.codec->capabilities & AV_CODEC_CAP_DELAY)) {
          PacketPtr next = NextPacket(o);
          const bool ends = !next || PacketTime(o, next.get()) > o.target + kStampSlack;
          if (next) o.queued.push_front(std::move(next));
          if (ends && next) {
            deliver = o.candidate.get();
            break;
          }
        }
        continue;
      }
      if (haveCandidate) {
        av_frame_move_ref(o.lookahead.get(), o.frame.get());
        o.haveLookahead = true;
        deliver = o.candidate.get();
      } else if (o.landedAt > 0) {
        // Frames shown before the key frame we started at (reordered ones that lean on the
        // previous group) are missing: start from an earlier key frame.
        startEarlier();
        continue;
      } else {
        deliver = o.frame.get();
      }
      break;
    }
  } else {
    if (!NextInSequence(o, o.frame.get())) return NS_E_NO_MORE_SAMPLES;
    deliver = o.frame.get();
  }
  const HRESULT hr = VideoSample(o, deliver, sample, time, duration, flags);
  av_frame_unref(deliver);
  return hr;
}

bool SyncReader::NextInSequence(Output& o, AVFrame* out) {
  if (!o.haveLookahead) return DecodeNext(o, out);
  o.haveLookahead = false;
  av_frame_move_ref(out, o.lookahead.get());
  return true;
}

HRESULT SyncReader::VideoSample(Output& o, AVFrame* frame, INSSBuffer** sample, uint64_t* time,
                                uint64_t* duration, uint32_t* flags) {
  const VideoShape& v = o.settings.video;
  const uint32_t stride = BitmapStride(v.width, v.bitCount);
  const int rows = std::abs(v.height);
  o.sws = ScalerFor(o.sws, frame, v.width, rows, v.pixelFormat);
  if (!o.sws) return NS_E_INVALID_DATA;
  // swscale's vector code gives other pixels at a picture's edge when it writes rows upwards or
  // rows with no padding: it converts into a picture laid out as FFmpeg's own, whose rows then go
  // into the sample.
  if (!o.picture) o.picture.reset(av_frame_alloc());
  AVFrame* pic = o.picture.get();
  if (!pic) return E_OUTOFMEMORY;
  if (pic->width != v.width || pic->height != rows || pic->format != v.pixelFormat ||
      !pic->data[0]) {
    av_frame_unref(pic);
    pic->width = v.width;
    pic->height = rows;
    pic->format = v.pixelFormat;
    if (av_frame_get_buffer(pic, 0) < 0) return E_OUTOFMEMORY;
  }
  if (!Scale(o.sws, frame, pic->data[0], pic->linesize[0], rows)) return NS_E_INVALID_DATA;
  const size_t size = static_cast<size_t>(stride) * rows;
  std::vector<uint8_t> bytes = pool_->Take(size);
  const size_t rowBytes = std::min<size_t>(
      stride, static_cast<size_t>(std::max(0, av_image_get_linesize(v.pixelFormat, v.width, 0))));
  // A positive height means a bitmap's bottom-up rows: the picture's last row comes first.
  const bool bottomUp = v.height > 0;
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = bytes.data() + static_cast<size_t>(stride) * (bottomUp ? rows - 1 - y : y);
    std::memcpy(row, pic->data[0] + static_cast<ptrdiff_t>(pic->linesize[0]) * y, rowBytes);
    std::memset(row + rowBytes, 0, stride - rowBytes);
  }
  const int64_t start = FrameTime(o, frame);
  const int64_t end = FrameEnd(o, frame);
  *time = static_cast<uint64_t>(start);
  *duration = end == INT64_MAX ? 0 : static_cast<uint64_t>(end - start);
  *flags = frame->key_frame ? WM_SF_CLEANPOINT : 0;
  *sample = MakeSample(pool_, std::move(bytes), nullptr);
  return S_OK;
}

bool SyncReader::ConvertAudio(Output& o, AVFrame* frame) {
  const AudioShape& a = o.settings.audio;
  if (frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0) return false;

  // Where the frame goes. From the stream's start, the first frame sits at the stream's start
  // and the rest follow; after a seek the first frames were placed by the first stamped one.
  // Later frames follow on, unless their stamps show a real gap (silence).
  const int64_t pos = PlaceFrame(o, frame, o.streamPos, o.fromStart && !o.lead.learnt);

  AVChannelLayout in{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in, frame->ch_layout.nb_channels);
  else
    av_channel_layout_copy(&in, &frame->ch_layout);
  if (!o.swr || o.swrInFormat != frame->format || o.swrInRate != frame->sample_rate ||
      av_channel_layout_compare(&o.swrIn, &in) != 0) {
    swr_free(&o.swr);
    AVChannelLayout out{};
    if (a.channels == in.nb_channels)
      av_channel_layout_copy(&out, &in);
    else
      av_channel_layout_default(&out, a.channels);
    const int r = swr_alloc_set_opts2(&o.swr, &out, OutputSampleFormat(a), a.rate, &in,
                                      static_cast<AVSampleFormat>(frame->format),
                                      frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    if (r < 0 || swr_init(o.swr) < 0) {
      swr_free(&o.swr);
      av_channel_layout_uninit(&in);
      return false;
    }
    av_channel_layout_uninit(&o.swrIn);
    o.swrIn = in;
    o.swrInFormat = frame->format;
    o.swrInRate = frame->sample_rate;
  } else {
    av_channel_layout_uninit(&in);
  }

  const int capacity = swr_get_out_samples(o.swr, frame->nb_samples);
  if (capacity <= 0) return false;
  const int sampleBytes = av_get_bytes_per_sample(OutputSampleFormat(a));
  o.pending.resize(static_cast<size_t>(capacity) * a.channels * sampleBytes);
  uint8_t* dst = o.pending.data();
  const int n = swr_convert(o.swr, &dst, capacity,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (n <= 0) return false;
  if (a.bits == 24 && !a.isFloat) {
    // Keep the upper three bytes of each 32-bit sample.
    const size_t count = static_cast<size_t>(n) * a.channels;
    for (size_t i = 0; i < count; ++i) std::memmove(&o.pending[i * 3], &o.pending[i * 4 + 1], 3);
  }
  o.pendingPos = pos;
  o.pendingFrames = n;
  o.pendingOffset = 0;
  o.streamPos = pos + n;
  return true;
}

HRESULT SyncReader::NextAudio(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration) {
  const size_t blockAlign = o.settings.audio.BlockAlign();
  const int64_t rate = o.settings.audio.rate;
  if (blockAlign == 0 || rate <= 0) return NS_E_INVALID_DATA;
  int64_t frames = 0;
  const uint8_t* source = nullptr;  // null: silence
  for (;;) {
    if (o.pendingFrames > 0) {
      if (o.pendingPos + o.pendingFrames <= o.nextFrame) {
        o.pendingFrames = 0;  // wholly before the range start
        continue;
      }
      if (o.pendingPos < o.nextFrame) {
        const int64_t drop = o.nextFrame - o.pendingPos;
        o.pendingOffset += static_cast<size_t>(drop) * blockAlign;
        o.pendingPos += drop;
        o.pendingFrames -= drop;
      }
      if (o.pendingPos > o.nextFrame) {
        frames = std::min(o.pendingPos - o.nextFrame, kMaxAudioBlockFrames);
      } else {
        frames = std::min(o.pendingFrames, kMaxAudioBlockFrames);
        source = o.pending.data() + o.pendingOffset;
        o.pendingOffset += static_cast<size_t>(frames) * blockAlign;
        o.pendingPos += frames;
        o.pendingFrames -= frames;
      }
      break;
    }
    if (NextAudioFrame(o)) {
      ConvertAudio(o, o.frame.get());
      av_frame_unref(o.frame.get());
      continue;
    }
    // The stream has ended: silence up to the end of the presentation.
    if (o.nextFrame >= o.endFrame) return NS_E_NO_MORE_SAMPLES;
    frames = std::min(o.endFrame - o.nextFrame, kMaxAudioBlockFrames);
    break;
  }
  const size_t size = static_cast<size_t>(frames) * blockAlign;
  std::vector<uint8_t> bytes = pool_->Take(size);
  if (source) {
    std::memcpy(bytes.data(), source, size);
  } else {
    std::fill(bytes.begin(), bytes.end(),
              o.settings.audio.bits == 8 && !o.settings.audio.isFloat ? 0x80 : 0);
  }
  const int64_t start = TimeOfFrame(o.nextFrame, rate);
  o.nextFrame += frames;
  *time = static_cast<uint64_t>(start);
  *duration = static_cast<uint64_t>(TimeOfFrame(o.nextFrame, rate) - start);
  *sample = MakeSample(pool_, std::move(bytes), nullptr);
  return S_OK;
}

}  // namespace wmsdk::engine
