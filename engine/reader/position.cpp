/*
 * Moves one output to a time, through its decoder when samples are handed out decoded, or by
 * moving the demuxer when they are handed out as stored. GetNextSample calls in here for an
 * unpositioned output, after selecting its stream on the demuxer.
 */
#include <algorithm>

#include "engine/demux/compressed.h"
#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

HRESULT SyncReader::Position(Output& o) {
  // Set before the attempt, so GetNextSample has to put kUnpositioned back when this fails.
  o.phase = ReadPhase::kPositioned;
  return PositionAt(o, static_cast<int64_t>(rangeStart_));
}

HRESULT SyncReader::PositionAt(Output& o, int64_t t) {
  const bool decoded =
      !o.settings.compressed && o.facts.kind != StreamKind::kOther && o.facts.codec;
  if (decoded) return o.video ? o.video->Position(t) : o.audio->Position(t);
  if (o.video) o.video->Unposition();
  if (o.audio) o.audio->Unposition();
  // Samples as the file holds them; video from the key frame the index gives.
  int64_t exactKey = -1;
  if (o.facts.kind == StreamKind::kVideo) {
    if (const auto index = IndexFor(o)) {
      demux_.UseIndex(o.facts.avIndex, index);
      exactKey = FindKeyFrames(*index, t, kStampLateness, file_->stampLimit).at;
    }
  }
  // The landing place is passed on only when there is one.
  if (const auto at = PositionCompressed(demux_, o.facts, t, exactKey); at && o.video)
    o.video->Landed(*at);
  return S_OK;
}

}  // namespace wmsdk::engine
