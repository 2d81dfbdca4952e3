// Picture memory that outlives a decoder. A lane opens a fresh decoder for every run it decodes,
// and a fresh decoder takes fresh pictures: memory zeroed, faulted in page by page, and given back
// to the system once the run's last frame goes. Decoders served from here take the pictures the
// ones before them gave back.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "engine/ffmpeg.h"

namespace wmsdk::engine {

class PicturePool {
 public:
  PicturePool() = default;
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;
  ~PicturePool();  // pictures frames still hold go with those frames

  // `context`, not yet opened, takes its pictures from here; it must not outlive the pool.
  void Serve(AVCodecContext* context);
  // Pictures' planes made so far: fresh memory, where the others were taken back.
  size_t Made() const { return made_; }

  // Lets go of the pictures given back (those frames hold go with them), keeping their shape.
  void Empty();
  // Makes `pictures` pictures of the last shape ahead, on the calling thread, while a decoder
  // may take pictures on another: memory given back to the system faults in page by page, and
  // these are faulted in before the decoder needs them.
  void Fill(size_t pictures);

 private:
  struct Layout {
    int format = -1, width = 0, height = 0;
    std::array<int, 4> linesize{};
    std::array<size_t, 4> size{};
    bool operator==(const Layout&) const = default;
  };
  static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);
  static AVBufferRef* Make(void* pool, size_t size);
  int Get(AVCodecContext* context, AVFrame* frame, int flags);
  void Drop();

  Layout layout_;
  std::array<AVBufferPool*, 4> planes_{};
  std::atomic<size_t> made_{0};
  // Planes Fill made, by size, for the next ones the pools make; and the sizes the pools make.
  std::mutex aheadMutex_;
  std::vector<AVBufferRef*> ahead_;
  std::array<size_t, 4> sizes_{};
};

}  // namespace wmsdk::engine
