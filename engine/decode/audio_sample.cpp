/*
 * Turns decoded audio frames into output samples placed on a grid of sample frames counted from
 * time 0. NextAudio hands out what `pending` holds; once that is used up it pulls a frame through
 * NextAudioFrame and has ConvertAudio place and resample it into `pending`. `nextDecoded` says
 * where the next decoded frame goes and `nextFrame` where the next output starts; audio before
 * `nextFrame` is dropped and a gap after it becomes silence. Positioning must have set `nextFrame`
 * and the placement first.
 */
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "engine/decode/audio_decoder.h"
#include "engine/decode/audio_placement.h"
#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

namespace {

// Float wins over the bit count. These formats are interleaved, so ConvertAudio needs only one
// destination pointer.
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

void AudioConverter::Reset() {
  swr_free(&swr);
  if (input) av_channel_layout_uninit(&input->layout);
  input.reset();
}

// Frames that PlaceAfterSeek decoded ahead to find its anchor go out first, in decode order,
// before the decoder is asked for more.
bool SyncReader::NextAudioFrame(Output& o) {
  AudioDecoder& a = *o.audio;
  if (a.held.empty()) return DecodeNext(o, a.frame.get());
  av_frame_move_ref(a.frame.get(), a.held.front().get());
  a.held.pop_front();
  return true;
}

// On false `pending.frames` keeps the 0 it had when NextAudio called, so that loop goes on to the
// next frame.
bool SyncReader::ConvertAudio(Output& o, AVFrame* frame) {
  const AudioShape& shape = o.settings.audio;
  AudioDecoder& a = *o.audio;
  AudioConverter& c = a.converter;
  if (frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0) return false;

  // Where the frame goes. From the stream's start, the first frame sits at the stream's start
  // and the rest follow; after a seek the first frames were placed by the first stamped one.
  // Later frames follow on, unless their stamps show a real gap (silence).
  const int64_t pos = PlaceFrame(
      o, frame, a.placement == AudioPlacement::kStreamStart ? StreamStartFrame(o) : a.nextDecoded,
      a.Learning());

  AVChannelLayout in{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in, frame->ch_layout.nb_channels);
  else
    av_channel_layout_copy(&in, &frame->ch_layout);
  // The resampler is kept while the input stays the same, as it carries samples over from one
  // frame to the next.
  if (!c.swr || !c.input || c.input->format != frame->format ||
      c.input->rate != frame->sample_rate ||
      av_channel_layout_compare(&c.input->layout, &in) != 0) {
    swr_free(&c.swr);
    AVChannelLayout out{};
    if (shape.channels == in.nb_channels)
      av_channel_layout_copy(&out, &in);
    else
      av_channel_layout_default(&out, shape.channels);
    const int r = swr_alloc_set_opts2(&c.swr, &out, OutputSampleFormat(shape), shape.rate, &in,
                                      static_cast<AVSampleFormat>(frame->format),
                                      frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    if (r < 0 || swr_init(c.swr) < 0) {
      swr_free(&c.swr);
      av_channel_layout_uninit(&in);
      return false;
    }
    if (c.input) av_channel_layout_uninit(&c.input->layout);
    // The plain copy hands what `in` owns to `c.input`, so `in` is not released on this path.
    c.input = AudioConverter::Input{in, frame->format, frame->sample_rate};
  } else {
    av_channel_layout_uninit(&in);
  }

  // An upper bound that counts samples the resampler still buffers; `n` below is the real number.
  const int capacity = swr_get_out_samples(c.swr, frame->nb_samples);
  if (capacity <= 0) return false;
  const int sampleBytes = av_get_bytes_per_sample(OutputSampleFormat(shape));
  a.pending.bytes.resize(static_cast<size_t>(capacity) * shape.channels * sampleBytes);
  uint8_t* dst = a.pending.bytes.data();
  const int n = swr_convert(c.swr, &dst, capacity,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (n <= 0) return false;
  if (shape.bits == 24 && !shape.isFloat) {
    // Keep the upper three bytes of each 32-bit sample.
    const size_t count = static_cast<size_t>(n) * shape.channels;
    // Sample 1 moves from bytes 5-7 to 3-5: source and target overlap, hence memmove, and going
    // upwards never overwrites a sample not yet read.
    for (size_t i = 0; i < count; ++i)
      std::memmove(&a.pending.bytes[i * 3], &a.pending.bytes[i * 4 + 1], 3);
  }
  a.pending.pos = pos;
  a.pending.frames = n;
  a.pending.offset = 0;
  // Counted in output frames, which differ from `nb_samples` when the rate changes.
  a.nextDecoded = pos + n;
  if (a.placement == AudioPlacement::kStreamStart) a.placement = AudioPlacement::kFromStart;
  return true;
}

HRESULT SyncReader::NextAudio(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration) {
  AudioDecoder& a = *o.audio;
  const size_t blockAlign = o.settings.audio.BlockAlign();
  const int64_t rate = o.settings.audio.rate;
  if (blockAlign == 0 || rate <= 0) return NS_E_INVALID_DATA;
  int64_t frames = 0;
  const uint8_t* source = nullptr;  // null: silence
  for (;;) {
    if (a.pending.frames > 0) {
      if (a.pending.pos + a.pending.frames <= a.nextFrame) {
        a.pending.frames = 0;  // wholly before the range start
        continue;
      }
      // With `nextFrame` 1000 and 300 frames pending at 900, 100 are dropped and 200 remain at
      // 1000.
      if (a.pending.pos < a.nextFrame) {
        const int64_t drop = a.nextFrame - a.pending.pos;
        a.pending.offset += static_cast<size_t>(drop) * blockAlign;
        a.pending.pos += drop;
        a.pending.frames -= drop;
      }
      if (a.pending.pos > a.nextFrame) {
        // Pending audio stays untouched while the gap is filled, over several calls if it exceeds
        // one block.
        frames = std::min(a.pending.pos - a.nextFrame, kMaxAudioBlockFrames);
      } else {
        frames = std::min(a.pending.frames, kMaxAudioBlockFrames);
        source = a.pending.bytes.data() + a.pending.offset;
        a.pending.offset += static_cast<size_t>(frames) * blockAlign;
        a.pending.pos += frames;
        a.pending.frames -= frames;
      }
      break;
    }
    if (NextAudioFrame(o)) {
      ConvertAudio(o, a.frame.get());
      av_frame_unref(a.frame.get());
      continue;
    }
    // The stream has ended: silence up to the end of the presentation.
    if (a.nextFrame >= a.endFrame) return NS_E_NO_MORE_SAMPLES;
    frames = std::min(a.endFrame - a.nextFrame, kMaxAudioBlockFrames);
    break;
  }
  const size_t size = static_cast<size_t>(frames) * blockAlign;
  std::vector<uint8_t> bytes = pool_->Take(size);
  if (source) {
    std::memcpy(bytes.data(), source, size);
  } else {
    // Unsigned 8-bit samples rest at 0x80, the other formats at zero.
    std::fill(bytes.begin(), bytes.end(),
              o.settings.audio.bits == 8 && !o.settings.audio.isFloat ? 0x80 : 0);
  }
  // The duration is the difference of two rounded times, so blocks adjoin without drift: at 44100
  // Hz frames 1, 2 and 3 start at 227, 454 and 680.
  const int64_t start = TimeOfFrame(a.nextFrame, rate);
  a.nextFrame += frames;
  *time = static_cast<uint64_t>(start);
  *duration = static_cast<uint64_t>(TimeOfFrame(a.nextFrame, rate) - start);
  *sample = MakeSample(pool_, std::move(bytes), nullptr);
  return S_OK;
}

}  // namespace wmsdk::engine
