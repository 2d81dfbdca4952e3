// Seek to a frame: the frame on screen at the range start, decoded from the key frame before it,
// and the frames that follow it.
#include <algorithm>

#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

void SyncReader::PositionVideo(Output& o, int64_t t, int64_t exactKey, bool indexed, bool history) {
  const int stream = o.facts.avIndex;
  if (auto at = demux_.SeekToKey(stream, t, exactKey, t + kStampSlack, true)) o.landedAt = *at;
  o.lastTime = -1;
  if (const AVPacket* first = demux_.Peek(stream); history && !indexed && first) {
    const int64_t key = demux_.PacketTime(stream, first);
    if (key > 0) {
      if (auto at = demux_.SeekToKey(stream, key - 1, -1, key - 1, true)) o.landedAt = *at;
      o.lastTime = -1;
    }
  }
  o.seekingFrame = true;
  o.target = t;
}

HRESULT SyncReader::NextVideo(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                              uint32_t* flags) {
  AVFrame* deliver = nullptr;
  if (o.seekingFrame) {
    // Keep the last frame that starts at or before the target; the one after it comes next.
    o.seekingFrame = false;
    bool haveCandidate = false;
    int64_t step = kHnsPerSecond;
    // A decoder that reorders may first put out frames shown before the key frame it started
    // at; they lean on the group before and are not to be trusted.
    const bool reorders = o.facts.codec->capabilities & AV_CODEC_CAP_DELAY;
    bool seenKey = !reorders;
    const auto startEarlier = [&] {
      av_frame_unref(o.frame.get());
      OpenDecoder(o);  // should it fail, there is no decoder and the stream ends
      const int64_t earlier = std::max<int64_t>(0, o.landedAt - step);
      step *= 2;
      if (auto at = demux_.SeekToKey(o.facts.avIndex, earlier, -1, earlier + kStampSlack, true))
        o.landedAt = *at;
      o.lastTime = -1;
      seenKey = !reorders;
      haveCandidate = false;
    };
    for (;;) {
      if (!DecodeNext(o, o.frame.get())) {
        if (!haveCandidate || o.target >= LastFrameEnd(o, o.candidate.get()))
          return NS_E_NO_MORE_SAMPLES;
        deliver = o.candidate.get();
        break;
      }
      const int64_t start = FrameTime(o, o.frame.get());
      if (o.untimed && o.landedAt > 0) {
        // Nothing places this frame (the last of a stream that reorders, when the frames shown
        // before it were left out for want of their references): the frames before it will.
        startEarlier();
        continue;
      }
      seenKey |= o.frame->key_frame != 0;
      if (!seenKey && o.landedAt > 0) {
        av_frame_unref(o.frame.get());
        if (start + o.facts.avgTimePerFrame > o.target - kStampSlack) startEarlier();
        continue;
      }
      if (start <= o.target + kStampSlack) {
        av_frame_unref(o.candidate.get());
        av_frame_move_ref(o.candidate.get(), o.frame.get());
        haveCandidate = true;
        // Without reordering the next packet's stamp is the next frame's: a look at it saves
        // decoding that frame just to learn where this one ends.
        if (!(o.facts.codec->capabilities & AV_CODEC_CAP_DELAY)) {
          PacketPtr next = demux_.Next(o.facts.avIndex);
          const bool ends =
              !next || demux_.PacketTime(o.facts.avIndex, next.get()) > o.target + kStampSlack;
          if (next) demux_.PushFront(o.facts.avIndex, std::move(next));
          if (ends && next) {
            deliver = o.candidate.get();
            break;
          }
        }
        continue;
      }
      if (haveCandidate) {
        av_frame_move_ref(o.lookahead.get(), o.frame.get());
        o.haveLookahead = true;
        deliver = o.candidate.get();
      } else if (o.landedAt > 0) {
        // Frames shown before the key frame we started at (reordered ones that lean on the
        // previous group) are missing: start from an earlier key frame.
        startEarlier();
        continue;
      } else {
        deliver = o.frame.get();
      }
      break;
    }
  } else {
    if (!NextInSequence(o, o.frame.get())) return NS_E_NO_MORE_SAMPLES;
    deliver = o.frame.get();
  }
  const HRESULT hr = VideoSample(o, deliver, sample, time, duration, flags);
  av_frame_unref(deliver);
  return hr;
}

bool SyncReader::NextInSequence(Output& o, AVFrame* out) {
  if (!o.haveLookahead) return DecodeNext(o, out);
  o.haveLookahead = false;
  av_frame_move_ref(out, o.lookahead.get());
  return true;
}

int64_t SyncReader::LastFrameEnd(Output& o, const AVFrame* last) {
  // The last frame has no next one to end it: it stays on screen for as long as the stream's
  // frames are apart on average, when that is longer than its own duration (which FFmpeg may
  // only have guessed from a nominal rate). A host counts the frames of a stream by that
  // spacing, so its last slot can lie up to half a spacing after the last frame's start.
  int64_t step = std::max(o.facts.avgTimePerFrame, o.lastStep);
  if (auto index = IndexFor(o)) {
    int64_t first = INT64_MAX, latest = INT64_MIN, frames = 0;
    for (const auto& f : index->frames) {
      if (f.time > file_->stampLimit) continue;
      first = std::min(first, f.time);
      latest = std::max(latest, f.time);
      ++frames;
    }
    if (frames > 1 && latest > first) step = std::max(step, (latest - first) / (frames - 1));
  }
  const int64_t end = FrameEnd(o, last);
  return end == INT64_MAX ? end : std::max(end, FrameTime(o, last) + step);
}

}  // namespace wmsdk::engine
