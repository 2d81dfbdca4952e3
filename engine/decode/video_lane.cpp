/*
 * Pairs a private demuxer with the decoder that Decode builds on it; until then Seek and Next
 * return false.
 */
#include "engine/decode/video_lane.h"

#include <utility>

namespace wmsdk::engine {

void VideoLane::Decode(std::shared_ptr<const OpenFile> file, const StreamFacts& facts,
                       FirstPicture first) {
  stream_ = facts.avIndex;
  file_ = file;
  // A lane opens no lanes of its own.
  video_ = std::make_unique<VideoDecoder>(demux_, facts, std::move(file), nullptr);
  video_->TakePicturesFrom(&pictures_);
  video_->Adopt(std::move(first));
}

bool VideoLane::Seek(int64_t time, AVFrame* out) {
  if (!video_) return false;
  demux_.Select(stream_);
  if (FAILED(video_->Position(time))) return false;
  AVFrame* frame = nullptr;
  if (!video_->NextFrame(&frame)) return false;
  // The frame is the decoder's own, so its references move out and leave it blank; `out` must
  // arrive empty, since the move does not unref it.
  av_frame_move_ref(out, frame);
  return true;
}

bool VideoLane::Next(AVFrame* out) { return video_ && video_->NextInSequence(out); }

}  // namespace wmsdk::engine
