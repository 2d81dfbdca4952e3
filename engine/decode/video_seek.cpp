// Seek to a frame: the frame on screen at the range start, decoded from the key frame before it,
// and the frames that follow it.
#include <algorithm>

#include "engine/decode/picture_pool.h"
#include "engine/decode/video_decoder.h"

namespace wmsdk::engine {

VideoDecoder::VideoDecoder(Demuxer& demux, const StreamFacts& facts,
                           std::shared_ptr<const OpenFile> file, LaneOpener openLane)
    : demux_(demux),
      facts_(facts),
      file_(std::move(file)),
      openLane_(std::move(openLane)),
      pictures_(std::make_shared<PicturePool>()),
      frame_(av_frame_alloc()),
      candidate_(av_frame_alloc()),
      lookahead_(av_frame_alloc()) {
  codec_.pictures = pictures_.get();
}

VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::Reset() {
  position_ = VideoPosition::kSequential;
  resumeAfter_.reset();
  av_frame_unref(candidate_.get());
  av_frame_unref(lookahead_.get());
}

void VideoDecoder::Unposition() {
  Reset();
  codec_.clock.Reset();
}

std::shared_ptr<const FrameIndex> VideoDecoder::Index() const {
  return FindFrameIndex(file_->path, facts_.number);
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

// Decoders whose key frames still depend on the frames decoded before them. FFmpeg's WMV 8
// decoder loop-filters a key frame by macroblock skip flags it never sets for an intra picture:
// they are what its reused picture buffer kept from the P frame decoded into it three pictures
// earlier, and none in a fresh decoder. Starting at the key frame before gives the sequential
// picture. Only streams whose header turns the loop filter on (0x40 in its third byte) lean so;
// the others start at their key frame.
bool KeyFramesLeanOnHistory(const AVCodecParameters* p) {
  return p->codec_id == AV_CODEC_ID_WMV2 &&
         (p->extradata_size < 3 || !p->extradata || (p->extradata[2] & 0x40));
}

// Key frames gone back over for one seek where each decodes with errors; past them the seek
// takes what it has rather than decode a badly damaged capture from its start.
constexpr int kMostDamagedRestarts = 8;

}  // namespace

HRESULT VideoDecoder::Position(int64_t t) {
  Unposition();
  // A flushed video decoder is not a fresh one (the WMV 8 decoder keeps state across a flush
  // and then decodes even a key frame differently): video starts each position anew.
  if (HRESULT hr = codec_.Open(facts_); FAILED(hr)) return hr;
  // Decoding the group before a key frame sets up a decoder whose key frames lean on history as
  // decoding from the start would.
  const bool history = KeyFramesLeanOnHistory(facts_.stream->codecpar);
  int64_t exactKey = -1;
  int64_t historyKey = -1;
  const std::shared_ptr<const FrameIndex> index = Index();
  if (index) {
    demux_.UseIndex(facts_.avIndex, index);
    const KeyFramesAt keys = FindKeyFrames(*index, t, kStampLateness, file_->stampLimit);
    exactKey = keys.at;
    if (history && keys.before >= 0) {
      historyKey = exactKey;
      exactKey = keys.before;
    }
  }
  Seek(t, exactKey, index != nullptr, history, historyKey);
  return S_OK;
}

void VideoDecoder::TrimHistory(int64_t key) {
  const int stream = facts_.avIndex;
  const bool startsStream = landedAt_ == 0;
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

void VideoDecoder::Seek(int64_t t, int64_t exactKey, bool indexed, bool history,
                        int64_t historyKey) {
  const int stream = facts_.avIndex;
  if (auto at = demux_.SeekToKey(stream, t, exactKey, t + kStampLateness, true)) landedAt_ = *at;
  codec_.clock.Reset();
  if (const AVPacket* first = demux_.Peek(stream); history && !indexed && first) {
    const int64_t key = demux_.PacketTime(stream, first);
    if (key > 0) {
      if (auto at = demux_.SeekToKey(stream, key - 1, -1, key - 1, true)) landedAt_ = *at;
      codec_.clock.Reset();
      historyKey = key;
    }
  }
  if (history && historyKey >= 0) TrimHistory(historyKey);
  position_ = VideoPosition::kSeekingFrame;
  target_ = t;
}

HRESULT VideoDecoder::Next(const VideoShape& shape, BufferPool& pool, SampleBytes* out) {
  AVFrame* deliver = nullptr;
  if (!NextFrame(&deliver)) return NS_E_NO_MORE_SAMPLES;
  const HRESULT hr = ToSample(deliver, shape, pool, out);
  av_frame_unref(deliver);
  return hr;
}

bool VideoDecoder::NextFrame(AVFrame** found) {
  AVFrame* deliver = nullptr;
  if (position_ == VideoPosition::kSeekingFrame) {
    // Keep the last frame that starts at or before the target; the one after it comes next.
    position_ = VideoPosition::kSequential;
    bool haveCandidate = false;
    int64_t step = kHnsPerSecond;
    // A decoder that reorders may first put out frames shown before the key frame it started
    // at; they lean on the group before and are not to be trusted.
    const bool reorders = facts_.codec->capabilities & AV_CODEC_CAP_DELAY;
    bool seenKey = !reorders;
    bool watching = true;  // for the first key picture's errors (below)
    const auto startEarlier = [&] {
      av_frame_unref(frame_.get());
      codec_.Open(facts_);  // should it fail, there is no decoder and the stream ends
      const int64_t earlier = std::max<int64_t>(0, landedAt_ - step);
      step *= 2;
      if (auto at = demux_.SeekToKey(facts_.avIndex, earlier, -1, earlier + kStampLateness, true))
        landedAt_ = *at;
      codec_.clock.Reset();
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
      const bool decoded = DecodeNext(frame_.get());
      if (watching && (!decoded || frame_->key_frame)) {
        watching = false;
        const bool damaged = decoded && codec_.firstKey() == FirstKey::kDamaged;
        if (damaged && landedAt_ > 0 && restarts < kMostDamagedRestarts) {
          ++restarts;
          av_frame_unref(frame_.get());
          const int64_t target = target_;
          Position(landedAt_ - kStampLateness - 1);
          target_ = target;
          position_ = VideoPosition::kSequential;
          haveCandidate = false;
          seenKey = !reorders;
          watching = true;
          continue;
        }
      }
      if (!decoded) {
        if (!haveCandidate || target_ >= LastFrameEnd(candidate_.get())) return false;
        deliver = candidate_.get();
        break;
      }
      const int64_t start = FrameTime(frame_.get());
      if (codec_.clock.state == ClockState::kFirstUntimed && landedAt_ > 0) {
        // Nothing places this frame (the last of a stream that reorders, when the frames shown
        // before it were left out for want of their references): the frames before it will.
        startEarlier();
        continue;
      }
      seenKey |= frame_->key_frame != 0;
      if (!seenKey && landedAt_ > 0) {
        av_frame_unref(frame_.get());
        if (start + facts_.avgTimePerFrame > target_ - kStampLateness) startEarlier();
        continue;
      }
      if (start <= target_ + kStampLateness) {
        av_frame_unref(candidate_.get());
        av_frame_move_ref(candidate_.get(), frame_.get());
        haveCandidate = true;
        // Without reordering the next packet's stamp is the next frame's: a look at it saves
        // decoding that frame just to learn where this one ends.
        if (!(facts_.codec->capabilities & AV_CODEC_CAP_DELAY)) {
          PacketPtr next = demux_.Next(facts_.avIndex);
          // At the stream's end the decoder is drained first (below).
          const bool more = next != nullptr;
          const bool ends =
              more && demux_.PacketTime(facts_.avIndex, next.get()) > target_ + kStampLateness;
          if (more) demux_.PushFront(facts_.avIndex, std::move(next));
          if (ends) {
            deliver = candidate_.get();
            break;
          }
        }
        continue;
      }
      if (haveCandidate) {
        av_frame_move_ref(lookahead_.get(), frame_.get());
        position_ = VideoPosition::kLookaheadHeld;
        deliver = candidate_.get();
      } else if (landedAt_ > 0) {
        // Frames shown before the key frame we started at (reordered ones that lean on the
        // previous group) are missing: start from an earlier key frame.
        startEarlier();
        continue;
      } else {
        deliver = frame_.get();
      }
      break;
    }
  } else {
    if (!NextInSequence(frame_.get())) return false;
    deliver = frame_.get();
  }
  *found = deliver;
  return true;
}

bool VideoDecoder::NextInSequence(AVFrame* out) {
  if (position_ != VideoPosition::kLookaheadHeld) return DecodeNext(out);
  position_ = VideoPosition::kSequential;
  av_frame_move_ref(out, lookahead_.get());
  return true;
}

int64_t VideoDecoder::LastFrameEnd(const AVFrame* last) {
  // The last frame has no next one to end it: it stays on screen for as long as the stream's
  // frames are apart on average, when that is longer than its own duration (which FFmpeg may
  // only have guessed from a nominal rate). A host counts the frames of a stream by that
  // spacing, so its last slot can lie up to half a spacing after the last frame's start.
  int64_t step = std::max(facts_.avgTimePerFrame, codec_.clock.step);
  // Packets after it that give no picture (damaged ones at the stream's end, or ones a seek
  // did not pass, their stamps out of order) leave it on screen for as long as they last: the
  // stream's length is what its packets hold, as read since the seek and as the index has them.
  int64_t packets = demux_.LatestTime(facts_.avIndex);
  if (auto index = Index()) {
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
  const int64_t end = FrameEnd(facts_, last);
  if (end == INT64_MAX) return end;
  return std::max({end, FrameTime(last) + step, packets < 0 ? 0 : packets + step});
}

}  // namespace wmsdk::engine
