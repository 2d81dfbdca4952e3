// A lane's decoder: a demuxer of its own on the file and a VideoDecoder on it, positioned at a
// run's key frame as a seek there positions, then reading on.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/decode/codec.h"
#include "engine/decode/leapfrog.h"
#include "engine/decode/picture_pool.h"
#include "engine/decode/video_decoder.h"
#include "engine/demux/demuxer.h"
#include "engine/demux/file.h"
#include "engine/ffmpeg.h"
#include "engine/stream.h"

namespace wmsdk::engine {

class VideoLane final : public LeapfrogSource {
 public:
  VideoLane() { demux_.CountSeeks(false); }  // a lane's seeks are not the caller's

  // The demuxer, to be opened on the file; then Decode says which of its streams.
  Demuxer& demux() { return demux_; }
  // Decodes `facts`'s stream of `file`; `first` is the picture the open decoded, if any.
  void Decode(std::shared_ptr<const OpenFile> file, const StreamFacts& facts, FirstPicture first);

  bool Seek(int64_t time, AVFrame* out) override;
  bool Next(AVFrame* out) override;

 private:
  int stream_ = -1;
  std::shared_ptr<const OpenFile> file_;  // after the demuxer reading it goes
  // A fresh decoder for every run, the pictures of the runs before; after the decoders go.
  PicturePool pictures_;
  Demuxer demux_;
  std::unique_ptr<VideoDecoder> video_;  // before the demuxer it reads goes
};

}  // namespace wmsdk::engine
