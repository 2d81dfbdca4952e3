// Readers not read for a while let their video decoders and pictures go: a host keeps many clips
// open and reads one. One thread for the process, while readers live, looks at each in turn; it
// takes a reader's lock only when no call holds it (so a call never waits on it), and a reader
// leaves the list before it goes, under the list's lock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/decode/leapfrog.h"
#include "engine/decode/picture_pool.h"
#include "engine/decode/scale.h"
#include "engine/engine.h"
#include "engine/reader/sync_reader.h"
#include "engine/stats.h"

namespace wmsdk::engine {

using IdleClock = std::chrono::steady_clock;

class IdleReaper {
 public:
  static IdleReaper& Get() {
    static IdleReaper* reaper = new IdleReaper;  // never destroyed: a reader may outlive statics
    return *reaper;
  }

  void Add(SyncReader* r) {
    std::lock_guard lock(mutex_);
    readers_.push_back(r);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this, g = ++generation_] { Run(g); });
      } catch (const std::system_error&) {
        // No thread to spare: readers keep their decoders until the next reader tries again.
      }
    }
    changed_.notify_all();
  }

  void Remove(SyncReader* r) {
    std::thread ending;
    {
      std::lock_guard lock(mutex_);
      readers_.erase(std::remove(readers_.begin(), readers_.end(), r), readers_.end());
      if (readers_.empty() && thread_.joinable()) {
        ++generation_;  // the thread ends; another starts with the next reader
        ending = std::move(thread_);
        changed_.notify_all();
      }
    }
    if (ending.joinable()) ending.join();
  }

  // Runs `make` on this thread: it makes memory a reader woken from idle needs, faulted in
  // while the reader decodes.
  void MakeAhead(std::function<void()> make) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    ahead_.push_back(std::move(make));
    changed_.notify_all();
  }

  void SetAfter(std::chrono::milliseconds after) {
    std::lock_guard lock(mutex_);
    after_ = after;
    changed_.notify_all();
  }

 private:
  void Run(uint64_t generation) {
    std::unique_lock lock(mutex_);
    while (generation_ == generation) {
      while (!ahead_.empty()) {
        std::function<void()> make = std::move(ahead_.front());
        ahead_.pop_front();
        lock.unlock();
        make();
        make = nullptr;  // what it holds goes outside the lock too
        lock.lock();
      }
      const auto now = IdleClock::now();
      auto next = now + after_;
      bool released = false;
      for (SyncReader* r : readers_) {
        // A reader in a call is not idle; it is looked at again later.
        if (!r->mutex_.try_lock()) {
          next = std::min(next, now + after_ / 4);
          continue;
        }
        const auto due = r->ReleaseIfIdle(now, after_, &released);
        r->mutex_.unlock();
        next = std::min(next, due);
      }
      // What the decoders let go goes back to the system, not only to the allocator.
      if (released) ReturnFreeMemory();
      changed_.wait_until(lock, std::max(next, now + std::chrono::milliseconds(10)));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SyncReader*> readers_;
  std::deque<std::function<void()>> ahead_;
  std::chrono::milliseconds after_{kIdleReleaseAfter};
  uint64_t generation_ = 0;
  std::thread thread_;
};

void SetIdleRelease(std::chrono::milliseconds after) {
  IdleReaper::Get().SetAfter(std::max(after, std::chrono::milliseconds(1)));
}

void SyncReader::Register() { IdleReaper::Get().Add(this); }
void SyncReader::Unregister() { IdleReaper::Get().Remove(this); }

void SyncReader::Used() {
  lastUse_ = IdleClock::now();
  holding_ = true;
  if (!woken_) return;
  woken_ = false;
  // The memory given back faults in again page by page: the decoder's pictures, then a sample's
  // bytes, are made on the idle thread while this read decodes.
  for (const Output& o : outputs_) {
    if (!o.video || o.settings.compressed) continue;
    IdleReaper::Get().MakeAhead(
        [pictures = o.video->Pictures()] { pictures->Fill(kDecoderPictures); });
    if (const uint32_t bytes = MaxSampleSize(o))
      IdleReaper::Get().MakeAhead([pool = pool_, bytes] { pool->Give(pool->Take(bytes)); });
  }
}

HRESULT SyncReader::SetIdleListener(IWMReaderIdleListener* listener) {
  std::lock_guard lock(mutex_);
  if (listener && !file_) return NS_E_INVALID_REQUEST;
  listener_ = listener;
  tellListener_ = false;
  return S_OK;
}

bool SyncReader::TellListener() {
  if (tellListener_ && listener_->OnReaderIdle()) tellListener_ = false;
  return !tellListener_;
}

IdleClock::time_point SyncReader::ReleaseIfIdle(IdleClock::time_point now,
                                                std::chrono::milliseconds after, bool* released) {
  if ((!holding_ && !tellListener_) || !file_) return now + after;
  if (now - lastUse_ < after) return lastUse_ + after;
  if (!holding_) {  // let go before, while the listener was busy: it is told again
    if (!TellListener()) return now + after / 4;
    pool_->Clear();
    *released = true;
    return now + after;
  }
  holding_ = false;
  // A video stream in the middle of reading goes on from the frame it gave last, which a seek
  // finds again; that moves the demuxer every stream shares, so a reader reading another stream
  // too keeps its decoders.
  const auto reading = std::count_if(outputs_.begin(), outputs_.end(), [](const Output& o) {
    return o.phase == ReadPhase::kReading;
  });
  for (const Output& o : outputs_)
    if (o.phase == ReadPhase::kReading && (!o.video || reading > 1)) return now + after;
  StopReadAhead(true);
  for (Output& o : outputs_) {
    if (!o.video) continue;
    const bool resume = o.phase == ReadPhase::kReading;
    if (!resume) o.phase = ReadPhase::kUnpositioned;  // positioned anew at the range start
    o.video->LetGo(resume);
  }
  // The pictures the listener lets go come back to the pool, which is emptied after it.
  tellListener_ = listener_ != nullptr;
  const bool told = TellListener();
  pool_->Clear();
  woken_ = true;
  ++stats::idleReleases;
  *released = true;
  return now + (told ? after : after / 4);  // a busy listener is told again soon
}

}  // namespace wmsdk::engine
