#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "engine/decode/scale.h"
#include "engine/decode/video_decoder.h"
#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

void VideoConverter::Reset() {
  sws_freeContext(sws);
  sws = nullptr;
}

HRESULT SyncReader::VideoSample(Output& o, AVFrame* frame, INSSBuffer** sample, uint64_t* time,
                                uint64_t* duration, uint32_t* flags) {
  const VideoShape& v = o.settings.video;
  VideoConverter& c = o.video->converter;
  const uint32_t stride = BitmapStride(v.width, v.bitCount);
  const int rows = std::abs(v.height);
  c.sws = ScalerFor(c.sws, frame, v.width, rows, v.pixelFormat);
  if (!c.sws) return NS_E_INVALID_DATA;
  // swscale's vector code gives other pixels at a picture's edge when it writes rows upwards or
  // rows with no padding: it converts into a picture laid out as FFmpeg's own, whose rows then go
  // into the sample.
  if (!c.picture) c.picture.reset(av_frame_alloc());
  AVFrame* pic = c.picture.get();
  if (!pic) return E_OUTOFMEMORY;
  if (pic->width != v.width || pic->height != rows || pic->format != v.pixelFormat ||
      !pic->data[0]) {
    av_frame_unref(pic);
    pic->width = v.width;
    pic->height = rows;
    pic->format = v.pixelFormat;
    if (av_frame_get_buffer(pic, 0) < 0) return E_OUTOFMEMORY;
  }
  if (!Scale(c.sws, frame, pic->data[0], pic->linesize[0], rows)) return NS_E_INVALID_DATA;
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

}  // namespace wmsdk::engine
