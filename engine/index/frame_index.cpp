/*
 * Picks a seek's starting key frames in one pass, a running maximum of stamps deciding which
 * frames count.
 */
#include "engine/index/frame_index.h"

#include <algorithm>
#include <utility>

namespace wmsdk::engine {

const FrameIndexEntry* LandingKey(const FrameIndex& index, int64_t t,
                                  std::optional<int64_t> stampLimit,
                                  const FrameIndexEntry** before) {
  const FrameIndexEntry* at = nullptr;
  const FrameIndexEntry* earlier = nullptr;
  bool started = false;  // at the stream's first key frame
  int64_t latest = INT64_MIN;
  for (const FrameIndexEntry& f : index.frames) {
    started |= f.key;
    // Skipping before `latest` moves keeps a stamp past the limit from hiding later frames or
    // ending the walk.
    if (!started || (stampLimit && f.time > *stampLimit)) continue;
    if (f.time <= latest) continue;
    latest = f.time;
    if (f.time > t) break;  // the stamps that run on rise: none later is at or before `t`
    // Keys stamped 0, 50, 40 and 90 with `t` 60: 40 is passed over, 90 ends the walk, and 50 lands
    // with 0 before it.
    if (f.key) earlier = std::exchange(at, &f);
  }
  if (before) *before = earlier;
  return at;
}

KeyFramesAt FindKeyFrames(const FrameIndex& index, int64_t t, int64_t lateness,
                          std::optional<int64_t> stampLimit) {
  const FrameIndexEntry* before = nullptr;
  const FrameIndexEntry* at = LandingKey(index, t + lateness, stampLimit, &before);
  return {at ? at->time : -1, before ? before->time : -1};
}

}  // namespace wmsdk::engine
