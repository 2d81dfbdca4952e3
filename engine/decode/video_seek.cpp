// Seek to a frame: the frame on screen at the range start, decoded from the key frame before it,
// and the frames that follow it.
#include <algorithm>

#include "engine/decode/video_decoder.h"
#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

VideoDecoder::VideoDecoder()
    : frame(av_frame_alloc()), candidate(av_frame_alloc()), lookahead(av_frame_alloc()) {}

void VideoDecoder::Reset() {
  position = VideoPosition::kSequential;
  resumeAfter.reset();
  av_frame_unref(candidate.get());
  av_frame_unref(lookahead.get());
}

namespace {

// FFmpeg's WMV 8 decoder reuses its picture buffers in a cycle of three, so a key frame finds
// the skip flags of the P frame decoded three pictures before it (an I frame leaves them as
// they were, so then those of three before that).
constexpr ptrdiff_t kHistoryCycle = 3;

// Of `run` (decode order, the key frame last), where decoding starts for the key frame to find
// the flags it finds in sequence: the last P frame among the 3rd, 6th, ... packets before it;
// the key frame itself when none lies on that cycle and `run` starts the stream (nothing was
// left in a buffer); -1 when the cycle runs past the start of `run`.
ptrdiff_t HistoryStart(const std::deque<PacketPtr>& run, bool startsStream) {
  const auto key = static_cast<ptrdiff_t>(run.size()) - 1;
  for (ptrdiff_t s = key - kHistoryCycle; s >= 0; s -= kHistoryCycle)
    if (!(run[static_cast<size_t>(s)]->flags & AV_PKT_FLAG_KEY)) return s;
  return startsStream ? key : -1;
}

// Key frames gone back over for one seek where each decodes with errors; past them the seek
// takes what it has rather than decode a badly damaged capture from its start.
constexpr int kMostDamagedRestarts = 8;

}  // namespace

void SyncReader::TrimHistory(Output& o, int64_t key) {
  const int stream = o.facts.avIndex;
  const bool startsStream = o.video->landedAt == 0;
  std::deque<PacketPtr> run;
  while (PacketPtr p = demux_.Next(stream)) {
    const bool isKey = p->flags & AV_PKT_FLAG_KEY;
    const int64_t time = demux_.PacketTime(stream, p.get());
    run.push_back(std::move(p));
    if (isKey && time == key) {
      // Should the cycle reach past this group, the whole group stays (decoded in full).
      if (const ptrdiff_t s = HistoryStart(run, startsStream); s > 0)
        run.erase(run.begin(), run.begin() + s);
      break;
    }
    if (isKey && time > key) break;  // passed it: the file and the landing disagree
  }
  while (!run.empty()) {
    demux_.PushFront(stream, std::move(run.back()));
    run.pop_back();
  }
}

void SyncReader::PositionVideo(Output& o, int64_t t, int64_t exactKey, bool indexed, bool history,
                               int64_t historyKey) {
  VideoDecoder& v = *o.video;
  const int stream = o.facts.avIndex;
  if (auto at = demux_.SeekToKey(stream, t, exactKey, t + kStampLateness, true)) v.landedAt = *at;
  v.codec.clock.Reset();
  if (const AVPacket* first = demux_.Peek(stream); history && !indexed && first) {
    const int64_t key = demux_.PacketTime(stream, first);
    if (key > 0) {
      if (auto at = demux_.SeekToKey(stream, key - 1, -1, key - 1, true)) v.landedAt = *at;
      v.codec.clock.Reset();
      historyKey = key;
    }
  }
  if (history && historyKey >= 0) TrimHistory(o, historyKey);
  v.position = VideoPosition::kSeekingFrame;
  v.target = t;
}

HRESULT SyncReader::NextVideo(Output& o, INSSBuffer** sample, uint64_t* time, uint64_t* duration,
                              uint32_t* flags) {
  AVFrame* deliver = nullptr;
  if (!NextVideoFrame(o, &deliver)) return NS_E_NO_MORE_SAMPLES;
  const HRESULT hr = VideoSample(o, deliver, sample, time, duration, flags);
  av_frame_unref(deliver);
  return hr;
}

bool SyncReader::NextVideoFrame(Output& o, AVFrame** found) {
  VideoDecoder& v = *o.video;
  AVFrame* deliver = nullptr;
  if (v.position == VideoPosition::kSeekingFrame) {
    // Keep the last frame that starts at or before the target; the one after it comes next.
    v.position = VideoPosition::kSequential;
    bool haveCandidate = false;
    int64_t step = kHnsPerSecond;
    // A decoder that reorders may first put out frames shown before the key frame it started
    // at; they lean on the group before and are not to be trusted.
    const bool reorders = o.facts.codec->capabilities & AV_CODEC_CAP_DELAY;
    bool seenKey = !reorders;
    bool watching = true;  // for the first key picture's errors (below)
    const auto startEarlier = [&] {
      av_frame_unref(v.frame.get());
      v.codec.Open(o.facts);  // should it fail, there is no decoder and the stream ends
      const int64_t earlier = std::max<int64_t>(0, v.landedAt - step);
      step *= 2;
      if (auto at = demux_.SeekToKey(o.facts.avIndex, earlier, -1, earlier + kStampLateness, true))
        v.landedAt = *at;
      v.codec.clock.Reset();
      seenKey = !reorders;
      haveCandidate = false;
      watching = true;
    };
    // A key picture that decodes with errors where the seek landed is concealed from nothing,
    // while playing through conceals it from the picture before: then the seek starts again at
    // the key frame before, as a seek there does. What the decoder logged while it took the
    // first key frame is looked at once its picture is out (pictures decoded before it only set
    // up a WMV 8 decoder's history; one that reorders gives the key picture a packet later).
    int restarts = 0;
    for (;;) {
      const bool decoded = DecodeNext(o, v.frame.get());
      if (watching && (!decoded || v.frame->key_frame)) {
        watching = false;
        const bool damaged = decoded && v.codec.firstKey() == FirstKey::kDamaged;
        if (damaged && v.landedAt > 0 && restarts < kMostDamagedRestarts) {
          ++restarts;
          av_frame_unref(v.frame.get());
          const int64_t target = v.target;
          PositionAt(o, v.landedAt - kStampLateness - 1);
          v.target = target;
          v.position = VideoPosition::kSequential;
          haveCandidate = false;
          seenKey = !reorders;
          watching = true;
          continue;
        }
      }
      if (!decoded) {
        if (!haveCandidate || v.target >= LastFrameEnd(o, v.candidate.get())) return false;
        deliver = v.candidate.get();
        break;
      }
      const int64_t start = FrameTime(o, v.frame.get());
      if (v.codec.clock.state == ClockState::kFirstUntimed && v.landedAt > 0) {
        // Nothing places this frame (the last of a stream that reorders, when the frames shown
        // before it were left out for want of their references): the frames before it will.
        startEarlier();
        continue;
      }
      seenKey |= v.frame->key_frame != 0;
      if (!seenKey && v.landedAt > 0) {
        av_frame_unref(v.frame.get());
        if (start + o.facts.avgTimePerFrame > v.target - kStampLateness) startEarlier();
        continue;
      }
      if (start <= v.target + kStampLateness) {
        av_frame_unref(v.candidate.get());
        av_frame_move_ref(v.candidate.get(), v.frame.get());
        haveCandidate = true;
        // Without reordering the next packet's stamp is the next frame's: a look at it saves
        // decoding that frame just to learn where this one ends.
        if (!(o.facts.codec->capabilities & AV_CODEC_CAP_DELAY)) {
          PacketPtr next = demux_.Next(o.facts.avIndex);
          // At the stream's end the decoder is drained first (below).
          const bool more = next != nullptr;
          const bool ends =
              more && demux_.PacketTime(o.facts.avIndex, next.get()) > v.target + kStampLateness;
          if (more) demux_.PushFront(o.facts.avIndex, std::move(next));
          if (ends) {
            deliver = v.candidate.get();
            break;
          }
        }
        continue;
      }
      if (haveCandidate) {
        av_frame_move_ref(v.lookahead.get(), v.frame.get());
        v.position = VideoPosition::kLookaheadHeld;
        deliver = v.candidate.get();
      } else if (v.landedAt > 0) {
        // Frames shown before the key frame we started at (reordered ones that lean on the
        // previous group) are missing: start from an earlier key frame.
        startEarlier();
        continue;
      } else {
        deliver = v.frame.get();
      }
      break;
    }
  } else {
    if (!NextInSequence(o, v.frame.get())) return false;
    deliver = v.frame.get();
  }
  *found = deliver;
  return true;
}

bool SyncReader::NextInSequence(Output& o, AVFrame* out) {
  VideoDecoder& v = *o.video;
  if (v.position != VideoPosition::kLookaheadHeld) return DecodeNext(o, out);
  v.position = VideoPosition::kSequential;
  av_frame_move_ref(out, v.lookahead.get());
  return true;
}

int64_t SyncReader::LastFrameEnd(Output& o, const AVFrame* last) {
  // The last frame has no next one to end it: it stays on screen for as long as the stream's
  // frames are apart on average, when that is longer than its own duration (which FFmpeg may
  // only have guessed from a nominal rate). A host counts the frames of a stream by that
  // spacing, so its last slot can lie up to half a spacing after the last frame's start.
  int64_t step = std::max(o.facts.avgTimePerFrame, o.video->codec.clock.step);
  // Packets after it that give no picture (damaged ones at the stream's end, or ones a seek
  // did not pass, their stamps out of order) leave it on screen for as long as they last: the
  // stream's length is what its packets hold, as read since the seek and as the index has them.
  int64_t packets = demux_.LatestTime(o.facts.avIndex);
  if (auto index = IndexFor(o)) {
    int64_t first = INT64_MAX, latest = INT64_MIN, frames = 0;
    for (const auto& f : index->frames) {
      if (file_->stampLimit && f.time > *file_->stampLimit) continue;
      first = std::min(first, f.time);
      latest = std::max(latest, f.time);
      ++frames;
    }
    if (frames > 1 && latest > first) step = std::max(step, (latest - first) / (frames - 1));
    packets = std::max(packets, latest);
  }
  const int64_t end = FrameEnd(o, last);
  if (end == INT64_MAX) return end;
  return std::max({end, FrameTime(o, last) + step, packets < 0 ? 0 : packets + step});
}

}  // namespace wmsdk::engine
