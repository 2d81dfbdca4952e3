#include <algorithm>

#include "engine/demux/compressed.h"
#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

namespace {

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

}  // namespace

HRESULT SyncReader::Position(Output& o) {
  o.phase = ReadPhase::kPositioned;
  return PositionAt(o, static_cast<int64_t>(rangeStart_));
}

HRESULT SyncReader::PositionAt(Output& o, int64_t t) {
  if (o.video) {
    o.video->Reset();
    o.video->codec.clock.Reset();
  }
  if (o.audio) {
    o.audio->pending.frames = 0;
    o.audio->codec.clock.Reset();
  }
  const bool decoded =
      !o.settings.compressed && o.facts.kind != StreamKind::kOther && o.facts.codec;

  if (decoded) {
    // A flushed video decoder is not a fresh one (the WMV 8 decoder keeps state across a flush
    // and then decodes even a key frame differently): video starts each position anew.
    Codec& codec = o.video ? o.video->codec : o.audio->codec;
    if (o.video || codec.state() == CodecState::kNone) {
      if (HRESULT hr = codec.Open(o.facts); FAILED(hr)) return hr;
    } else {
      codec.Flush();
    }
  }

  // Decoding the group before a key frame sets up a decoder whose key frames lean on history as
  // decoding from the start would.
  const bool history = o.facts.kind == StreamKind::kVideo && decoded &&
                       KeyFramesLeanOnHistory(o.facts.stream->codecpar);
  int64_t exactKey = -1;
  int64_t historyKey = -1;
  std::shared_ptr<const FrameIndex> index;
  if (o.facts.kind == StreamKind::kVideo && (index = IndexFor(o))) {
    demux_.UseIndex(o.facts.avIndex, index);
    const KeyFramesAt keys = FindKeyFrames(*index, t, kStampLateness);
    exactKey = keys.at;
    if (history && keys.before >= 0) {
      historyKey = exactKey;
      exactKey = keys.before;
    }
  }

  if (!decoded) {
    if (const auto at = PositionCompressed(demux_, o.facts, t, exactKey); at && o.video)
      o.video->landedAt = *at;
  } else if (o.facts.kind == StreamKind::kVideo) {
    PositionVideo(o, t, exactKey, index != nullptr, history, historyKey);
  } else {
    PositionAudio(o, t);
  }
  return S_OK;
}

}  // namespace wmsdk::engine
