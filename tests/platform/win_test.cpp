/*
 * Checks the Win32-style calls on a platform with dladdr: process entry, performance counter,
 * critical section and interlocked operations. The recording entry runs at load, before the tests,
 * and appends to a shared list that the attach test reads. The clock test swaps in its own counter
 * and frequency and puts the defaults back before it ends, because they are shared with the other
 * tests.
 */
#include "platform/win/win.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

struct EntryCall {
  HINSTANCE instance;
  DWORD reason;
};
// Allocated and never deleted, so the entry can still append when it runs with the detach reason
// at process exit, when static objects may already be gone.
std::vector<EntryCall>* entryCalls = new std::vector<EntryCall>();
bool announceDetach = false;

BOOL RecordingEntry(HINSTANCE instance, DWORD reason, void*) {
  entryCalls->push_back({instance, reason});
  if (reason == DLL_PROCESS_DETACH && announceDetach) std::fputs("process detach\n", stderr);
  return 1;
}

}  // namespace

WIN_PROCESS_ENTRY(RecordingEntry);

namespace {

const void* ImageOf(const void* address) {
  // The load base identifies an image, so two addresses belong together when their bases match; an
  // address in no image gives null.
  Dl_info info{};
  return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

TEST(Win, AttachRanAtLoadWithAnAddressInThisImage) {
  ASSERT_EQ(entryCalls->size(), 1u);
  EXPECT_EQ((*entryCalls)[0].reason, DLL_PROCESS_ATTACH);
  EXPECT_EQ(ImageOf((*entryCalls)[0].instance), ImageOf(reinterpret_cast<void*>(&RecordingEntry)));
}

TEST(Win, DetachRunsAtUnload) {
  // The exit happens in a child process, so the flag set here stays false in the parent and the
  // parent's own exit prints nothing.
  EXPECT_EXIT((announceDetach = true, std::exit(0)), ::testing::ExitedWithCode(0),
              "process detach");
}

TEST(Win, PerformanceCounterIsMonotonicNanoseconds) {
  LARGE_INTEGER frequency{}, a{}, b{};
  EXPECT_EQ(QueryPerformanceFrequency(&frequency), 1);
  EXPECT_EQ(frequency.QuadPart, 1'000'000'000);
  QueryPerformanceCounter(&a);
  Sleep(20);
  QueryPerformanceCounter(&b);
  EXPECT_GE(b.QuadPart - a.QuadPart, 20'000'000);  // Sleep waits at least as long as asked
  EXPECT_EQ(QueryPerformanceCounter(nullptr), 0);
  EXPECT_EQ(QueryPerformanceFrequency(nullptr), 0);
}

TEST(Win, InstalledClockIsUsedUntilRestored) {
  int64_t next = 100;
  win::testing::SetPerformanceCounter([&] { return next += 5; });
  win::testing::SetPerformanceFrequency([] { return int64_t{1000}; });
  int32_t queries = win::testing::FrequencyQueries();
  LARGE_INTEGER v{};
  QueryPerformanceCounter(&v);
  // The fake adds 5 before it answers: 100 becomes 105 on the first read.
  EXPECT_EQ(v.QuadPart, 105);
  QueryPerformanceFrequency(&v);
  EXPECT_EQ(v.QuadPart, 1000);
  EXPECT_EQ(win::testing::FrequencyQueries(), queries + 1);
  win::testing::SetPerformanceCounter({});
  win::testing::SetPerformanceFrequency({});
  QueryPerformanceFrequency(&v);
  EXPECT_EQ(v.QuadPart, 1'000'000'000);
  QueryPerformanceCounter(&v);
  EXPECT_GT(v.QuadPart, 105);
}

TEST(Win, CriticalSectionExcludesOtherThreadsAndNests) {
  CRITICAL_SECTION cs;
  ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&cs, 4000), 1);
  int64_t total = 0;  // unguarded but for the section
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);  // the owner may enter again
        ++total;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 40000);
  DeleteCriticalSection(&cs);
}

TEST(Win, InterlockedOperationsAnswerTheNewOrOldValue) {
  std::atomic<int32_t> v{5};
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(v.load(), 9);
}

}  // namespace
