// A fixed pool of threads for work that does not touch the plug-in (encoding pictures).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tool {

class WorkerPool {
 public:
  // The processors this process may run on: fewer than the machine's when it is pinned, and
  // more workers than those only take turns (and starve the thread that feeds them).
  static size_t Processors() {
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
      size_t n = 0;
      for (; process != 0; process &= process - 1) ++n;
      return n;
    }
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
  }
  // One per processor, a few at most beyond what encoding can use.
  static size_t DefaultSize() { return std::clamp<size_t>(Processors(), 1, 16); }
  // Jobs that may be in hand (queued or under way) when each holds `jobBytes`, within `budget`
  // bytes: one at least, so that a huge job still runs, alone.
  static size_t JobsWithin(size_t budget, size_t jobBytes) {
    return std::max<size_t>(1, budget / std::max<size_t>(jobBytes, 1));
  }
  explicit WorkerPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  // Work not yet started is dropped (its future then holds a broken promise); work under way
  // finishes.
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t size() const { return threads_.size(); }

  template <typename Fn>
  auto Submit(Fn fn) -> std::future<decltype(fn())> {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    if (threads_.empty()) {
      (*task)();  // no workers: run it here
      return result;
    }
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return result;
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tool
