#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "engine/decode/audio_placement.h"
#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

namespace {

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

}  // namespace

bool SyncReader::NextAudioFrame(Output& o) {
  if (o.held.empty()) return DecodeNext(o, o.frame.get());
  av_frame_move_ref(o.frame.get(), o.held.front().get());
  o.held.pop_front();
  return true;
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
