// Indexing a 30 s file against `ffmpeg -i FILE -c copy -f null -` (the packet copy that is the
// floor of a scan) and against the same packet reading in process, side by side in one run, best
// of several. Prints ratios; not a test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/index/frame_index.h"
#include "platform/kelso/kelso.h"
#include "platform/wmsdk/wmsdk.h"
#include "tests/media/media.h"

namespace {

using namespace wmsdk::engine;

// Keeps the smallest of the timings, since other load on the machine can only lengthen a run. All
// that `work` does is timed, its preparation included, and with zero runs the result stays at
// 1e30.
double BestSeconds(const std::function<void()>& work, int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Waits for the indexer's end report.
class EndWaiter final : public IWMStatusCallback {
 public:
  // The waiter lives on main's stack, so the reference counts are constants and Release never
  // deletes it.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Other statuses pass without effect. A WMT_CLOSED that carries a negative `hr` counts as a
  // failure too.
  HRESULT OnStatus(WMStatus status, HRESULT hr, WMAttrType, uint8_t*, void*) override {
    if (status == WMT_CLOSED || status == WMT_ERROR) {
      std::lock_guard lock(mutex_);
      ended_ = true;
      failed_ = status == WMT_ERROR || hr < 0;
      cv_.notify_all();
    }
    return S_OK;
  }
  // The predicate covers a report that arrives before the wait begins. Clearing `ended_` readies
  // the same waiter for the next run; `failed_` needs no reset because the next end report
  // overwrites it.
  bool Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    ended_ = false;
    return !failed_;
  }

 private:
  // Guards both flags below, which OnStatus writes and Wait reads.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false, failed_ = false;
};

}  // namespace

int main() {
  const std::string path = testmedia::Generated(testmedia::kLong30s);
  // XDG_CACHE_HOME is pointed here before any index call, so the folder that `forget` deletes lies
  // under this temporary directory and not in the user's own cache.
  const std::string cache = testmedia::TempDir("bench-index-cache");
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  auto forget = [&] {
    ClearFrameIndexCache();
    std::filesystem::remove_all(cache + "/tarnwick");
  };
  const int runs = 7;

  const std::string copy = "ffmpeg -nostdin -v error -i '" + path + "' -c copy -f null - 2>&1";
  double copySeconds = BestSeconds(
      [&] {
        // A failed command could end early and pass for the best time, so it stops the benchmark.
        if (testmedia::Run(copy) != 0) std::abort();
      },
      runs);

  // The same packet reading in this process through libavformat: the copy without the
  // program's start-up, the stricter floor.
  double demuxSeconds = BestSeconds(
      [&] {
        // Must start as null: avformat_open_input then allocates the context, and
        // avformat_close_input frees it.
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) std::abort();
        if (avformat_find_stream_info(format, nullptr) < 0) std::abort();
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) av_packet_unref(packet);
        av_packet_free(&packet);
        avformat_close_input(&format);
      },
      runs);

  double scanSeconds = BestSeconds(
      [&] {
        // Inside the timed work, so the cost of emptying the cache counts towards the scan.
        forget();
        std::string error;
        if (!BuildFrameIndex(path, 1, nullptr, &error)) {
          std::fprintf(stderr, "index failed: %s\n", error.c_str());
          std::abort();
        }
      },
      runs);

  std::u16string path16 = kelso::utility::UTF8to16(path);
  EndWaiter waiter;
  double indexerSeconds = BestSeconds(
      [&] {
        forget();
        IWMIndexer* indexer = nullptr;
        if (WMCreateIndexer(&indexer) != S_OK) std::abort();
        indexer->StartIndexing(path16.c_str(), &waiter, nullptr);
        // Blocks until the end report, so the time covers the whole indexing and the indexer is
        // released only afterwards.
        if (!waiter.Wait()) std::abort();
        indexer->Release();
      },
      runs);

  // Depends on the index left on disk by the runs above, so it has to come after them and must not
  // call `forget`.
  double cachedSeconds = BestSeconds(
      [&] {
        ClearFrameIndexCache();  // the persisted index stays: a later process's view
        if (!FindFrameIndex(path, 1)) std::abort();
      },
      runs);

  // The last timed lookup has just succeeded, so the result is used without a null check.
  auto frames = FindFrameIndex(path, 1)->frames.size();
  std::printf("file: %s (%zu video frames), best of %d\n", path.c_str(), frames, runs);
  std::printf("%-44s %8s\n", "work", "ratio");
  std::printf("%-44s %8.3f\n", "index scan / packet copy (limit 2.0)", scanSeconds / copySeconds);
  std::printf("%-44s %8.3f\n", "index scan / libavformat packet read", scanSeconds / demuxSeconds);
  std::printf("%-44s %8.3f\n", "indexer, start to closed / packet copy",
              indexerSeconds / copySeconds);
  std::printf("%-44s %8.3f\n", "persisted index load / packet copy", cachedSeconds / copySeconds);
  // Only this ratio decides the exit status: a 0.19 s scan against a 0.10 s copy gives 1.9 and
  // returns 0, while 0.21 s gives 2.1 and returns 1.
  return scanSeconds / copySeconds <= 2.0 ? 0 : 1;
}
