// The FFmpeg-backed reader engine behind the factories, and the counters tests read.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

HRESULT CreateSyncReader(IWMSyncReader** reader);
HRESULT CreateIndexer(IWMIndexer** indexer);

// A reader not read for this long lets its video decoders and their pictures go; the next read
// brings them back, from where it stood. A host keeps many clips open and reads one.
inline constexpr std::chrono::milliseconds kIdleReleaseAfter{2000};
void SetIdleRelease(std::chrono::milliseconds after);  // for tests: another delay

// Process-wide counts, for tests and benchmarks.
struct Stats {
  int64_t setRangeCalls;  // SetRange calls on every reader
  int64_t seeks;          // demuxer seeks actually made
  int64_t indexBuilds;    // packet scans run by the indexer (cache hits excluded)
  int64_t liveSamples;    // INSSBuffer objects alive
  int64_t openReaders;    // readers with a file open
  int64_t liveReaders;    // reader objects alive
  int64_t liveIndexers;   // indexer objects alive

  int64_t leapfrogFrames;    // video frames a second decoder gave sequential reads
  int64_t leapfrogDecoders;  // second decoders' threads alive

  int64_t videoPackets;  // packets given to video decoders (a look at a first picture aside)
  int64_t idleReleases;  // readers that let their decoders go, idle
};
Stats GetStats();
void ResetStats();  // zeroes the cumulative counts; live counts are left alone

}  // namespace wmsdk::engine
