// The indexer behind WMCreateIndexer: StartIndexing scans the file's packets on a thread of its
// own and reports started, progress and then exactly one closed or error to the callback.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {

class Indexer final : public com::ComObject<Indexer, IWMIndexer2> {
 public:
  Indexer();
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;

  HRESULT StartIndexing(const char16_t* path, IWMStatusCallback* callback, void* context) override;
  HRESULT Configure(uint16_t stream, WMIndexerType type, void* interval, void* indexType) override;

 private:
  void Run(std::string path, uint16_t stream, IWMStatusCallback* callback, void* context);

  std::mutex mutex_;  // guards the fields below against StartIndexing and Configure racing
  std::thread worker_;
  enum State { kIdle, kRunning, kEnding };
  std::atomic<State> state_{kIdle};
  std::atomic<bool> cancel_{false};
  uint16_t stream_ = 0;  // 0: the file's first video stream
};

}  // namespace wmsdk::engine
