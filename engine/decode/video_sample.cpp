#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "engine/decode/scale.h"
#include "engine/decode/video_decoder.h"

namespace wmsdk::engine {

void VideoConverter::Reset() {
  sws_freeContext(sws);
  sws = nullptr;
  direct = Direct::kUnknown;
}

HRESULT VideoDecoder::ToSample(AVFrame* frame, const VideoShape& v, BufferPool& pool,
                               SampleBytes* out) {
  VideoConverter& c = converter_;
  const uint32_t stride = BitmapStride(v.width, v.bitCount);
  const int rows = std::abs(v.height);
  c.sws = ScalerFor(c.sws, frame, v.width, rows, v.pixelFormat);
  if (!c.sws) return NS_E_INVALID_DATA;
  const size_t rowBytes = std::min<size_t>(
      stride, static_cast<size_t>(std::max(0, av_image_get_linesize(v.pixelFormat, v.width, 0))));
  const bool bottomUp = v.height > 0;
  const VideoConverter::Shape shape{frame->width, frame->height, frame->format,
                                    v.width,      v.height,      v.pixelFormat};
  if (c.direct == VideoConverter::Direct::kUnknown || !(c.probed == shape)) {
    // Rows with padding between them take their zeroed ends from the upright copy, and a
    // picture scaled to another size takes the upright way too.
    const bool same = rowBytes == stride && frame->width == v.width && frame->height == rows &&
                      DirectIsSame(frame, v.pixelFormat, stride, bottomUp);
    c.direct = same ? VideoConverter::Direct::kSame : VideoConverter::Direct::kDiffers;
    c.probed = shape;
    if (same) c.picture.reset();
  }
  const size_t size = static_cast<size_t>(stride) * rows;
  std::vector<uint8_t> bytes = pool.Take(size);
  if (c.direct == VideoConverter::Direct::kSame) {
    if (!ScaleDirect(c.sws, frame, bytes.data(), stride, rows, bottomUp)) return NS_E_INVALID_DATA;
  } else {
    // swscale's vector code gives other pixels at a picture's edge when it writes rows upwards
    // or rows with no padding: it converts into a picture laid out as FFmpeg's own, whose rows
    // then go into the sample.
    if (!c.picture) c.picture.reset(av_frame_alloc());
    if (!c.picture) return E_OUTOFMEMORY;
    if (!ScaleUpright(c.sws, frame, c.picture.get(), v.width, rows, v.pixelFormat))
      return NS_E_INVALID_DATA;
    CopyUpright(c.picture.get(), bytes.data(), stride, rowBytes, rows, bottomUp);
  }
  lastGiven_ = frame->pts;
  const int64_t start = FrameTime(frame);
  const int64_t end = FrameEnd(facts_, frame);
  out->time = static_cast<uint64_t>(start);
  out->duration = end == INT64_MAX ? 0 : static_cast<uint64_t>(end - start);
  out->flags = frame->key_frame ? WM_SF_CLEANPOINT : 0;
  out->bytes = std::move(bytes);
  out->decodeErrors = Codec::LoggedErrors(frame);
  return S_OK;
}

}  // namespace wmsdk::engine
