/*
 * Gives FFmpeg video decoders their picture planes and reuses them across decoders. Serve hooks
 * GetBuffer into a codec context, and GetBuffer passes plain planar pictures on to Get, leaving
 * the rest to FFmpeg's default. Get keeps one buffer pool per plane for the current layout; a pool
 * with no returned plane calls Make, which takes one that Fill prepared or allocates it.
 * aheadMutex_ guards just ahead_ and sizes_, so Fill can overlap Get, while Get, Empty and Drop
 * touch layout_ and planes_ unlocked and must not overlap each other.
 */
#include "engine/decode/picture_pool.h"

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "engine/os/os.h"

namespace wmsdk::engine {

namespace {

// What FFmpeg's own pictures leave past each plane: decoders read a little beyond its end.
inline constexpr size_t kPlaneSlack = 16 + 64 - 1;

// A plane zeroed, as FFmpeg's own are, its pages mapped at once.
AVBufferRef* FreshPlane(size_t size) {
  auto* data = static_cast<uint8_t*>(av_malloc(size));
  if (!data) return nullptr;
  os::FaultIn(data, size);
  std::memset(data, 0, size);
  AVBufferRef* plane = av_buffer_create(data, size, av_buffer_default_free, nullptr, 0);
  // The buffer owns the bytes only once it is created, so a failure here must free them by hand.
  if (!plane) av_free(data);
  return plane;
}

}  // namespace

PicturePool::~PicturePool() { Drop(); }

void PicturePool::Serve(AVCodecContext* context) {
  context->opaque = this;
  context->get_buffer2 = GetBuffer;
}

void PicturePool::Drop() {
  for (AVBufferPool*& p : planes_) av_buffer_pool_uninit(&p);  // freed once the last is back
  // A blank layout matches no real picture, so the next Get builds the pools again; zeroed sizes_
  // make Fill do nothing until then.
  layout_ = Layout();
  std::lock_guard lock(aheadMutex_);
  sizes_ = {};
  for (AVBufferRef*& b : ahead_) av_buffer_unref(&b);
  ahead_.clear();
}

void PicturePool::Empty() {
  const Layout shape = layout_;
  for (size_t i = 0; i < 4; ++i) {
    if (!planes_[i]) continue;
    av_buffer_pool_uninit(&planes_[i]);
    planes_[i] = av_buffer_pool_init2(shape.size[i] + kPlaneSlack, this, Make, nullptr);
    // layout_ still matches here, so Get would skip the missing plane without an error; Drop
    // clears the layout and forces a full rebuild.
    if (!planes_[i]) {
      Drop();
      break;
    }
  }
  std::lock_guard lock(aheadMutex_);
  for (AVBufferRef*& b : ahead_) av_buffer_unref(&b);
  ahead_.clear();
}

void PicturePool::Fill(size_t pictures) {
  std::array<size_t, 4> sizes;
  {
    std::lock_guard lock(aheadMutex_);
    sizes = sizes_;
  }
  for (size_t n = 0; n < pictures; ++n) {
    for (const size_t size : sizes) {
      if (size == 0) continue;
      AVBufferRef* b = FreshPlane(size);
      if (!b) return;
      ++made_;
      // Locked for the push alone: the slow allocation runs outside, so a decoder in Make does not
      // wait for it.
      std::lock_guard lock(aheadMutex_);
      ahead_.push_back(b);
    }
  }
}

AVBufferRef* PicturePool::Make(void* pool, size_t size) {
  auto* self = static_cast<PicturePool*>(pool);
  {
    std::lock_guard lock(self->aheadMutex_);
    auto& ahead = self->ahead_;
    for (auto it = ahead.begin(); it != ahead.end(); ++it) {
      // Sizes must match exactly, slack included, so a plane made for another shape is passed
      // over.
      if (size_t((*it)->size) != size) continue;
      AVBufferRef* b = *it;
      ahead.erase(it);
      return b;
    }
  }
  ++self->made_;
  return FreshPlane(size);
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
    // Adds the lowest set bit: 1928 becomes 1936, 1952, then 1984, a multiple of 64. Half-width
    // chroma rows of 992 bytes still miss 64, so the next step is 2048.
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
    // Set only once every pool exists, so a failed build is tried again on the next call.
    layout_ = want;
    std::lock_guard lock(aheadMutex_);
    for (size_t i = 0; i < 4; ++i) sizes_[i] = want.size[i] ? want.size[i] + kPlaneSlack : 0;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!planes_[i]) continue;
    frame->buf[i] = av_buffer_pool_get(planes_[i]);
    if (!frame->buf[i]) {
      // Planes already taken for this frame go back to their pools, leaving no half-filled frame.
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
