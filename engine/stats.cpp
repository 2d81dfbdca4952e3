/*
 * Copies the engine's counters into one value and zeroes some of them; each load or store is
 * atomic alone, so a snapshot taken during counting can mix moments.
 */
#include "engine/stats.h"

#include "engine/engine.h"

namespace wmsdk::engine {

Stats GetStats() {
  // Filled by position: the order here must follow that of Stats.
  return {stats::setRangeCalls.load(), stats::seeks.load(),          stats::indexBuilds.load(),
          stats::liveSamples.load(),   stats::openReaders.load(),    stats::liveReaders.load(),
          stats::liveIndexers.load(),  stats::leapfrogFrames.load(), stats::leapfrogDecoders.load(),
          stats::videoPackets.load(),  stats::idleReleases.load()};
}

// Live and open counts and leapfrogDecoders keep their values, so leak checks such as
// RunPipeline's still work after a reset.
void ResetStats() {
  stats::setRangeCalls = 0;
  stats::seeks = 0;
  stats::indexBuilds = 0;
  stats::leapfrogFrames = 0;
  stats::videoPackets = 0;
  stats::idleReleases = 0;
}

}  // namespace wmsdk::engine
