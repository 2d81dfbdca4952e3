/*
 * Turns decoded audio frames into output samples and cuts them into blocks that run without a
 * break on the grid of sample frames. Next drains pending_, which holds one converted frame; once
 * that is empty, NextFrame fetches another and Convert places it and refills pending_. nextFrame_
 * is where output has got to and nextDecoded_ where decoding has; where a pending frame starts
 * beyond nextFrame_, Next gives silence first.
 */
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "engine/decode/audio_decoder.h"
#include "engine/decode/audio_placement.h"

namespace wmsdk::engine {

namespace {

// Packed formats only, so a converted frame is one run of bytes that Next can cut at any multiple
// of the block size.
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

// Held frames go first, as the decoder has already moved past them.
bool AudioDecoder::NextFrame() {
  if (held_.empty()) return DecodeNext(frame_.get());
  av_frame_move_ref(frame_.get(), held_.front().get());
  held_.pop_front();
  return true;
}

// On false, nextDecoded_ and placement_ are as they were and pending_.frames is still 0, so Next
// goes on to the following frame.
bool AudioDecoder::Convert(AVFrame* frame) {
  const AudioShape& shape = shape_;
  AudioConverter& c = converter_;
  if (frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0) return false;

  // Where the frame goes. From the stream's start, the first frame sits at the stream's start
  // and the rest follow; after a seek the first frames were placed by the first stamped one.
  // Later frames follow on, unless their stamps show a real gap (silence).
  const int64_t pos = PlaceFrame(
      frame, placement_ == AudioPlacement::kStreamStart ? StreamStartFrame() : nextDecoded_,
      Learning());

  AVChannelLayout in{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in, frame->ch_layout.nb_channels);
  else
    av_channel_layout_copy(&in, &frame->ch_layout);
  if (!c.swr || !c.input || c.input->format != frame->format ||
      c.input->rate != frame->sample_rate ||
      av_channel_layout_compare(&c.input->layout, &in) != 0) {
    swr_free(&c.swr);
    AVChannelLayout out{};
    // With equal counts the input's layout is kept, so no channels are mixed; six channels into
    // two get the default stereo layout and a downmix.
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
    // The layout in `in` now belongs to c.input, so it is not freed here; the other branches free
    // it.
    c.input = AudioConverter::Input{in, frame->format, frame->sample_rate};
  } else {
    av_channel_layout_uninit(&in);
  }

  const int capacity = swr_get_out_samples(c.swr, frame->nb_samples);
  if (capacity <= 0) return false;
  const int sampleBytes = av_get_bytes_per_sample(OutputSampleFormat(shape));
  // Sized for 24-bit output at four bytes a sample, before packing.
  pending_.bytes.resize(static_cast<size_t>(capacity) * shape.channels * sampleBytes);
  uint8_t* dst = pending_.bytes.data();
  const int n = swr_convert(c.swr, &dst, capacity,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (n <= 0) return false;
  if (shape.bits == 24 && !shape.isFloat) {
    // Keep the upper three bytes of each 32-bit sample.
    const size_t count = static_cast<size_t>(n) * shape.channels;
    // Source and target overlap, hence memmove. Sample 1 moves from bytes 5-7 to 3-5, short of
    // sample 2 at byte 8, so going upwards overwrites nothing still to be read.
    for (size_t i = 0; i < count; ++i)
      std::memmove(&pending_.bytes[i * 3], &pending_.bytes[i * 4 + 1], 3);
  }
  pending_.pos = pos;
  pending_.frames = n;
  pending_.offset = 0;
  pending_.decodeErrors = Codec::LoggedErrors(frame);
  nextDecoded_ = pos + n;
  if (placement_ == AudioPlacement::kStreamStart) placement_ = AudioPlacement::kFromStart;
  return true;
}

HRESULT AudioDecoder::Next(BufferPool& pool, SampleBytes* out) {
  const size_t blockAlign = shape_.BlockAlign();
  const int64_t rate = shape_.rate;
  if (blockAlign == 0 || rate <= 0) return NS_E_INVALID_DATA;
  int64_t frames = 0;
  const uint8_t* source = nullptr;  // null: silence
  for (;;) {
    if (pending_.frames > 0) {
      if (pending_.pos + pending_.frames <= nextFrame_) {
        pending_.frames = 0;  // wholly before the range start
        continue;
      }
      // With nextFrame_ at 1000, a frame of 300 at 900 loses its first 100 and starts at 1000.
      if (pending_.pos < nextFrame_) {
        const int64_t drop = nextFrame_ - pending_.pos;
        pending_.offset += static_cast<size_t>(drop) * blockAlign;
        pending_.pos += drop;
        pending_.frames -= drop;
      }
      if (pending_.pos > nextFrame_) {
        // The pending frame stays untouched, for later calls to give once the silence reaches it.
        frames = std::min(pending_.pos - nextFrame_, kMaxAudioBlockFrames);
      } else {
        frames = std::min(pending_.frames, kMaxAudioBlockFrames);
        source = pending_.bytes.data() + pending_.offset;
        out->decodeErrors = std::move(pending_.decodeErrors);
        pending_.decodeErrors.clear();
        pending_.offset += static_cast<size_t>(frames) * blockAlign;
        pending_.pos += frames;
        pending_.frames -= frames;
      }
      break;
    }
    if (NextFrame()) {
      Convert(frame_.get());
      av_frame_unref(frame_.get());
      continue;
    }
    // The stream has ended: silence up to the end of the presentation.
    if (nextFrame_ >= endFrame_) return NS_E_NO_MORE_SAMPLES;
    frames = std::min(endFrame_ - nextFrame_, kMaxAudioBlockFrames);
    break;
  }
  const size_t size = static_cast<size_t>(frames) * blockAlign;
  std::vector<uint8_t> bytes = pool.Take(size);
  if (source) {
    std::memcpy(bytes.data(), source, size);
  } else {
    // Unsigned 8-bit samples have their midpoint at 0x80.
    std::fill(bytes.begin(), bytes.end(), shape_.bits == 8 && !shape_.isFloat ? 0x80 : 0);
  }
  const int64_t start = TimeOfFrame(nextFrame_, rate);
  nextFrame_ += frames;
  out->time = static_cast<uint64_t>(start);
  // The difference of two rounded times, so blocks meet exactly: at 44100 Hz, frames 1024 to 2048
  // run from 232200 to 464399, which gives 232199.
  out->duration = static_cast<uint64_t>(TimeOfFrame(nextFrame_, rate) - start);
  out->flags = 0;
  out->bytes = std::move(bytes);
  return S_OK;
}

}  // namespace wmsdk::engine
