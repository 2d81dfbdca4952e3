// Engine counters shared by the reader and the indexer.
#pragma once

#include <atomic>
#include <cstdint>

namespace wmsdk::engine::stats {

// Process-wide counters: inline gives every including unit the same objects, and atomics let
// threads update them without a lock.
inline std::atomic<int64_t> setRangeCalls{0};
inline std::atomic<int64_t> seeks{0};
inline std::atomic<int64_t> indexBuilds{0};
// RunPipeline expects this and the next three to be zero once its host is gone, and reports a
// problem otherwise.
inline std::atomic<int64_t> liveSamples{0};
inline std::atomic<int64_t> openReaders{0};
inline std::atomic<int64_t> liveReaders{0};
inline std::atomic<int64_t> liveIndexers{0};
inline std::atomic<int64_t> leapfrogFrames{0};
inline std::atomic<int64_t> leapfrogDecoders{0};
inline std::atomic<int64_t> videoPackets{0};
inline std::atomic<int64_t> idleReleases{0};

}  // namespace wmsdk::engine::stats
