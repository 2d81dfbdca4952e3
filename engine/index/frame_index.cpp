#include "engine/index/frame_index.h"

#include <algorithm>

namespace wmsdk::engine {

KeyFramesAt FindKeyFrames(const FrameIndex& index, int64_t t, int64_t lateness) {
  KeyFramesAt k;
  for (const auto& f : index.frames) {
    if (!f.key || f.time > t + lateness) continue;
    if (f.time > k.at) {
      k.before = std::max(k.before, k.at);
      k.at = f.time;
    } else if (f.time < k.at) {
      k.before = std::max(k.before, f.time);
    }
  }
  return k;
}

}  // namespace wmsdk::engine
