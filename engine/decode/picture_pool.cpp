#include "engine/decode/picture_pool.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace wmsdk::engine {

namespace {

// What FFmpeg's own pictures leave past each plane: decoders read a little beyond its end.
inline constexpr size_t kPlaneSlack = 16 + 64 - 1;

}  // namespace

PicturePool::~PicturePool() { Drop(); }

void PicturePool::Serve(AVCodecContext* context) {
  context->opaque = this;
  context->get_buffer2 = GetBuffer;
}

void PicturePool::Drop() {
  for (AVBufferPool*& p : planes_) av_buffer_pool_uninit(&p);  // freed once the last is back
  layout_ = Layout();
}

AVBufferRef* PicturePool::Make(void* pool, size_t size) {
  ++static_cast<PicturePool*>(pool)->made_;
  return av_buffer_allocz(size);
}

int PicturePool::GetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* self = static_cast<PicturePool*>(context->opaque);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  // Pictures in planes of plain memory only; anything else FFmpeg lays out itself.
  const bool planes =
      d &&
      !(d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM));
  if (!self || !planes || context->codec_type != AVMEDIA_TYPE_VIDEO ||
      !(context->codec->capabilities & AV_CODEC_CAP_DR1) || frame->width <= 0 || frame->height <= 0)
    return avcodec_default_get_buffer2(context, frame, flags);
  return self->Get(context, frame, flags);
}

int PicturePool::Get(AVCodecContext* context, AVFrame* frame, int flags) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  Layout want;
  want.format = frame->format;
  want.width = frame->width;
  want.height = frame->height;
  // Rows as wide and as aligned as this decoder asks for, and the rows it writes past the
  // picture's height.
  int width = frame->width, height = frame->height;
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(context, &width, &height, align);
  for (;;) {
    if (av_image_fill_linesizes(want.linesize.data(), format, width) < 0)
      return avcodec_default_get_buffer2(context, frame, flags);
    bool aligned = true;
    for (size_t i = 0; i < 4; ++i)
      aligned = aligned && (align[i] <= 0 || want.linesize[i] % align[i] == 0);
    if (aligned) break;
    width += width & ~(width - 1);  // the next wider one with a coarser alignment
  }
  const ptrdiff_t linesize[4] = {want.linesize[0], want.linesize[1], want.linesize[2],
                                 want.linesize[3]};
  if (av_image_fill_plane_sizes(want.size.data(), format, height, linesize) < 0)
    return avcodec_default_get_buffer2(context, frame, flags);

  if (!(want == layout_)) {
    Drop();  // another shape: the pictures of the old one go as their frames do
    for (size_t i = 0; i < 4; ++i) {
      if (want.size[i] == 0) continue;
      planes_[i] = av_buffer_pool_init2(want.size[i] + kPlaneSlack, this, Make, nullptr);
      if (!planes_[i]) {
        Drop();
        return AVERROR(ENOMEM);
      }
    }
    layout_ = want;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!planes_[i]) continue;
    frame->buf[i] = av_buffer_pool_get(planes_[i]);
    if (!frame->buf[i]) {
      for (AVBufferRef*& b : frame->buf) av_buffer_unref(&b);
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = layout_.linesize[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

}  // namespace wmsdk::engine
