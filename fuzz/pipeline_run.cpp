#include "fuzz/pipeline_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "entry/entry.h"
#include "hostkit/hostkit.h"

namespace {

// The frame cache's bound, as the tarnwick program sets it: unbounded, the whole-file pass over
// a length of millions of fast slots (a far-future stamp) holds every frame until the kernel
// kills the child, which the sweep would count as a crash rather than too-long.
constexpr size_t kCacheBytes = size_t(64) << 20;

// More audio than this per run is not read: a header may claim days.
constexpr int64_t kMaxAudioFrames = 48000 * 120;

// The whole-file check's limit: a start, then so much per reported frame and per reported
// second of audio (generous for a sanitizer build of small pictures).
constexpr double kWholeBase = 10, kWholePerFrame = 0.02, kWholePerAudioSecond = 0.02;
constexpr uint32_t kWholeAudioBlock = 65536;
// Slots and audio blocks fetched at random after the sequential pass, and last slots backwards.
constexpr int kOutOfOrder = 24;

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, so a change of system time cannot trip a limit.
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every slot from 0 to the count minus one, then every audio sample frame, in order; then some
// of each out of order.
Verdict WholeFile(hostkit::Host& host, hostkit::File& file, int64_t frames, double cap,
                  bool verbose) {
  const FileInfoRecord info = file.info;
  const double rate = info.audioSampleRate;
  const int64_t told = info.audioFrames;  // a packed field: copied, not bound
  const int64_t audioFrames = info.hasAudio ? std::max<int64_t>(told, 0) : 0;
  const double audioSeconds = rate > 0 ? double(audioFrames) / rate : 0;
  const double limit = std::min(
      cap, kWholeBase + double(frames) * kWholePerFrame + audioSeconds * kWholePerAudioSecond);
  const auto start = Clock::now();
  auto tooLong = [&](const std::string& done) {
    std::fprintf(stderr,
                 "PROBLEM: whole file: %s in %.1f s, past the %.1f s limit for %lld frames "
                 "and %.1f s of audio: a length the data does not support?\n",
                 done.c_str(), Since(start), limit, (long long)frames, audioSeconds);
    return Verdict::kTooLong;
  };
  if (info.hasVideo) {
    for (int64_t n = 0; n < frames; ++n) {
      const hostkit::FetchResult r = host.FetchFrame(file, n);
      if (r.result != kImportDone || !r.frame) {
        std::fprintf(stderr, "PROBLEM: whole file: frame %lld of %lld cannot be delivered (%d)\n",
                     (long long)n, (long long)frames, int(r.result));
        return Verdict::kUndelivered;
      }
      if (Since(start) > limit) {
        return tooLong(std::to_string(n + 1) + " of " + std::to_string(frames) + " frames");
      }
    }
  }
  for (int64_t at = 0; at < audioFrames; at += kWholeAudioBlock) {
    const auto n = uint32_t(std::min<int64_t>(kWholeAudioBlock, audioFrames - at));
    const hostkit::AudioResult a = host.ReadAudio(file, at, n);
    if (a.result != kImportDone) {
      std::fprintf(stderr,
                   "PROBLEM: whole file: audio at sample frame %lld of %lld cannot be read (%d)\n",
                   (long long)at, (long long)audioFrames, int(a.result));
      return Verdict::kUndelivered;
    }
    if (Since(start) > limit) {
      return tooLong("audio to sample frame " + std::to_string(at + n) + " of " +
                     std::to_string(audioFrames));
    }
  }
  // Then out of order: a few slots and audio blocks at random, and the last slots backwards; what
  // the open counts is delivered in every order, not only from the start.
  std::mt19937_64 random(uint64_t(frames) * 31 + uint64_t(audioFrames));
  std::vector<int64_t> slots;
  for (int i = 0; i < kOutOfOrder && frames > 0; ++i)
    slots.push_back(int64_t(random() % uint64_t(frames)));
  for (int64_t n = frames - 1; n >= std::max<int64_t>(frames - kOutOfOrder, 0); --n)
    slots.push_back(n);
  if (info.hasVideo) {
    for (int64_t n : slots) {
      const hostkit::FetchResult r = host.FetchFrame(file, n);
      if (r.result != kImportDone || !r.frame) {
        std::fprintf(stderr, "PROBLEM: out of order: frame %lld of %lld cannot be delivered (%d)\n",
                     (long long)n, (long long)frames, int(r.result));
        return Verdict::kUndelivered;
      }
      if (Since(start) > limit) return tooLong("frames out of order");
    }
  }
  for (int i = 0; i < kOutOfOrder && audioFrames > 0; ++i) {
    const int64_t at = int64_t(random() % uint64_t(audioFrames));
    const auto n = uint32_t(std::min<int64_t>(4096, audioFrames - at));
    const hostkit::AudioResult a = host.ReadAudio(file, at, n);
    if (a.result != kImportDone) {
      std::fprintf(
          stderr, "PROBLEM: out of order: audio at sample frame %lld of %lld cannot be read (%d)\n",
          (long long)at, (long long)audioFrames, int(a.result));
      return Verdict::kUndelivered;
    }
    if (Since(start) > limit) return tooLong("audio out of order");
  }
  if (verbose) {
    std::fprintf(stderr, "whole file: %lld frames, %lld audio frames in %.1f s (limit %.1f s)\n",
                 (long long)frames, (long long)audioFrames, Since(start), limit);
  }
  return Verdict::kOk;
}

}  // namespace

Verdict RunPipeline(const std::string& path, bool verbose, double wholeFileCap) {
  Verdict verdict = Verdict::kOk;
  auto problem = [&](const std::string& what) {
    std::fprintf(stderr, "PROBLEM: %s\n", what.c_str());
    if (verdict == Verdict::kOk) verdict = Verdict::kProblem;
  };
  {
    hostkit::Host host(&xImportEntry);
    host.SetCacheByteLimit(kCacheBytes);
    // A length of millions of slots would otherwise keep a record of every suite call.
    host.SetRecordCalls(false);
    host.Startup();
    hostkit::File file(path);
    const ImportResult opened = host.Open(file);
    if (verbose) std::fprintf(stderr, "open: %d\n", int(opened));
    if (opened == kImportDone) {
      host.FileInfo(file);
      const FileInfoRecord info = file.info;
      const uint32_t scale = info.videoScale, duration = info.videoDuration;
      const int64_t frames = scale ? int64_t(duration / scale) : 0;
      const int64_t audioFrames = info.audioFrames;
      if (verbose)
        std::fprintf(stderr, "video %d %dx%d rate %u/%u frames %lld; audio %d ch %u frames %lld\n",
                     int(info.hasVideo), int(info.width), int(info.height),
                     unsigned(info.videoRate), unsigned(scale), (long long)frames,
                     int(info.hasAudio), unsigned(info.audioChannels), (long long)audioFrames);
      if (wholeFileCap > 0) verdict = WholeFile(host, file, frames, wholeFileCap, verbose);
      if (info.hasVideo) {
        for (int64_t n :
             {int64_t(0), int64_t(1), frames / 2, frames - 1, frames, frames + 7, int64_t(0)}) {
          hostkit::FetchResult r = host.FetchFrame(file, std::max<int64_t>(n, 0));
          if (r.result == kImportDone && !r.frame)
            problem("frame " + std::to_string(n) + " done without a frame");
        }
        // A stretch of sequential reading, then jumps about.
        for (int64_t n = std::max<int64_t>(frames / 2 - 20, 0); n < frames / 2 + 20; ++n)
          host.FetchFrame(file, n);
        for (int64_t n : {frames - 2, frames / 4, frames * 3 / 4, int64_t(2)})
          host.FetchFrame(file, std::max<int64_t>(n, 0));
        host.FetchAt(file, -1);
        host.FetchAt(file, INT64_MAX);
      }
      if (info.hasAudio) {
        const int64_t total = std::min<int64_t>(std::max<int64_t>(audioFrames, 0), kMaxAudioFrames);
        for (int64_t at = 0; at <= total; at += 4096) {
          hostkit::AudioResult a = host.ReadAudio(file, at, 4096);
          if (a.overrun) problem("audio written past a buffer at " + std::to_string(at));
          if (a.result != kImportDone) break;
        }
        host.ReadAudio(file, audioFrames + 100, 512);
      }
      host.Release(file);
      const ImportResult reopened = host.Open(file);
      if (verbose) std::fprintf(stderr, "reopen: %d\n", int(reopened));
      if (reopened == kImportDone) {
        host.FileInfo(file);
        if (file.info.hasVideo) host.FetchFrame(file, frames / 3);
        if (file.info.hasAudio) host.ReadAudio(file, audioFrames / 2, 1000);
      }
      if (file.privateData) host.Close(file);
    } else if (file.privateData) {
      problem("failed open left an object in the slot");
    }
    host.Shutdown();
    for (const auto& p : host.Problems()) problem("host: " + p);
    if (host.LiveFrames() != 0) problem(std::to_string(host.LiveFrames()) + " frames alive");
  }
  const auto stats = wmsdk::engine::GetStats();
  if (stats.liveReaders || stats.liveIndexers || stats.liveSamples || stats.openReaders)
    problem("engine objects alive: readers " + std::to_string(stats.liveReaders) + ", indexers " +
            std::to_string(stats.liveIndexers) + ", samples " + std::to_string(stats.liveSamples));
  return verdict;
}
