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

// FFmpeg sends its log to one callback a process, which the engine takes to count the errors
// its decoders log (its seeks start again before a damaged key picture by them). A second copy of
// the engine in a process beside the plug-in's (a host that reads a stream of its own choice)
// leaves the callback to the plug-in's copy, whose last install would otherwise be undone: called
// before its first decode, this copy's decoders' errors go uncounted.
void LeaveDecoderLog();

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
