// Start-up and shutdown: the StartupRecord, COM on the calling thread, one filter graph held in
// between; process attach and detach hold the module object.
#include <gtest/gtest.h>

#include "entry/dispatch.h"
#include "platform/com/com.h"
#include "tests/entry/entry_support.h"

namespace {

using entrytest::Entry;
using entrytest::Filled;
using entrytest::P;
using entrytest::Val;
namespace comt = com::testing;

// Drives start-up and shutdown through the entry and DllMain directly, then reads the test
// counters of the COM and Tolk layers. Each start-up with a record adds one COM initialisation,
// while a single filter graph is shared: a start-up makes it if none is held, and the next
// shutdown drops it. Tests compare some counts with absolute numbers, so each one must undo its
// own start-ups. Counters that only grow, or that the library's load has already raised, are
// compared by difference.
TEST(Startup, WritesItsSixFieldsAndNothingElse) {
  auto record = Filled<StartupRecord>();
  ASSERT_EQ(Entry(kSelStartup, P(&record), P(&record)), kImportDone);
  EXPECT_EQ(Val(record.setting16), 1);
  EXPECT_EQ(Val(record.setting20), 0);
  EXPECT_EQ(Val(record.setting48), 0);
  EXPECT_EQ(Val(record.setting52), 2);
  EXPECT_EQ(Val(record.setting56), 1);
  EXPECT_EQ(Val(record.setting68), 0);
  auto expected = Filled<StartupRecord>();
  expected.setting16 = 1;
  expected.setting20 = 0;
  expected.setting48 = 0;
  expected.setting52 = 2;
  expected.setting56 = 1;
  expected.setting68 = 0;
  EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);
  EXPECT_EQ(Entry(kSelShutdown), kImportDone);
}

TEST(Startup, TwiceThenShutdownTwiceHoldsOneFilterGraph) {
  // This total only grows over the process, so the test looks at the difference.
  const int32_t created = comt::FilterGraphsCreated();
  StartupRecord record{};
  ASSERT_EQ(Entry(kSelStartup, P(&record)), kImportDone);
  ASSERT_EQ(Entry(kSelStartup, P(&record)), kImportDone);
  EXPECT_EQ(comt::InitCount(), 2);
  EXPECT_EQ(comt::FilterGraphsCreated() - created, 1);
  EXPECT_EQ(comt::FilterGraphObjects(), 1);
  // The second start-up neither makes another graph nor takes another reference to the first.
  EXPECT_EQ(comt::FilterGraphReferences(), 1);

  EXPECT_EQ(Entry(kSelShutdown), kImportDone);
  // The first shutdown drops the graph although one COM initialisation is still open; the second
  // finds none to release.
  EXPECT_EQ(comt::FilterGraphObjects(), 0);
  EXPECT_EQ(comt::InitCount(), 1);
  EXPECT_EQ(Entry(kSelShutdown), kImportDone);
  EXPECT_EQ(comt::InitCount(), 0);
  EXPECT_EQ(comt::FilterGraphReferences(), 0);
}

TEST(Startup, ShutdownWithoutStartupStillUninitialises) {
  const int32_t before = comt::UninitializeCalls();
  EXPECT_EQ(Entry(kSelShutdown), kImportDone);
  // Counts calls rather than the balance, as no initialisation stands against this one.
  EXPECT_EQ(comt::UninitializeCalls() - before, 1);
  EXPECT_EQ(comt::FilterGraphObjects(), 0);
}

TEST(Startup, FailedFilterGraphIsTriedAgainNextTime) {
  StartupRecord record{};
  // One creation fails, yet start-up still answers kImportDone; since nothing is held, the second
  // start-up tries again.
  comt::FailCreateInstance(1);
  EXPECT_EQ(Entry(kSelStartup, P(&record)), kImportDone);
  EXPECT_EQ(comt::FilterGraphObjects(), 0);
  EXPECT_EQ(Entry(kSelStartup, P(&record)), kImportDone);
  EXPECT_EQ(comt::FilterGraphObjects(), 1);
  EXPECT_EQ(Entry(kSelShutdown), kImportDone);
  // Two shutdowns for two start-ups: COM was initialised both times, even when the graph could not
  // be made.
  EXPECT_EQ(Entry(kSelShutdown), kImportDone);
  EXPECT_EQ(comt::FilterGraphObjects(), 0);
  EXPECT_EQ(comt::InitCount(), 0);
}

TEST(Startup, WithoutRecordAnswers3AndStartsNothing) {
  const int32_t before = comt::InitializeCalls();
  // The null record is refused before COM is initialised, so no shutdown is due.
  EXPECT_EQ(Entry(kSelStartup), kImportUnsupported);
  EXPECT_EQ(comt::InitializeCalls(), before);
}

TEST(ProcessAttach, HoldsTheModuleFromLoadUntilDetach) {
  using Tarnwick::entry::DllMain;
  static const char image = 0;
  // The library's load attached it already.
  ASSERT_NE(Tarnwick::entry::CurrentModule(), nullptr);
  // Taken while the module is attached, so the expected counts after a detach are one lower.
  const int32_t modules = Tolk::testing::LiveModules();
  const int32_t blocks = Tolk::testing::LiveAllocations();
  // Thread notices answer 1 and leave the module in place.
  EXPECT_EQ(DllMain(&image, DLL_THREAD_ATTACH, nullptr), 1);
  EXPECT_EQ(DllMain(&image, DLL_THREAD_DETACH, nullptr), 1);
  EXPECT_NE(Tarnwick::entry::CurrentModule(), nullptr);

  EXPECT_EQ(DllMain(&image, DLL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(Tarnwick::entry::CurrentModule(), nullptr);
  EXPECT_EQ(Tolk::testing::LiveModules(), modules - 1);
  EXPECT_EQ(Tolk::testing::LiveAllocations(), blocks - 1) << "the counter's block went back";
  // Detach with an empty holder, and the unload clean-up after it, do nothing.
  EXPECT_EQ(DllMain(&image, DLL_PROCESS_DETACH, nullptr), 1);
  Tarnwick::entry::ReleaseAtUnload();
  EXPECT_EQ(Tolk::testing::LiveModules(), modules - 1);

  // Puts the module back, so that later tests in this process find it as the load left it.
  EXPECT_EQ(DllMain(&image, DLL_PROCESS_ATTACH, nullptr), 1);
  EXPECT_NE(Tarnwick::entry::CurrentModule(), nullptr);
  EXPECT_EQ(Tolk::testing::LiveModules(), modules);
}

TEST(ProcessAttach, FailedModuleCreationLeavesTheHolderEmpty) {
  using Tarnwick::entry::DllMain;
  static const char image = 0;
  // The holder is emptied first; with the module from the load still in it, the test could not
  // show that a failed creation leaves it empty.
  EXPECT_EQ(DllMain(&image, DLL_PROCESS_DETACH, nullptr), 1);
  Tolk::testing::FailModuleCreate(1);
  // Attach answers 1 even without a module. A 0 from DllMain would make the load itself fail.
  EXPECT_EQ(DllMain(&image, DLL_PROCESS_ATTACH, nullptr), 1);
  EXPECT_EQ(Tarnwick::entry::CurrentModule(), nullptr);
}

TEST(ProcessAttach, UnloadLetsGoOfAFilterGraphStillHeld) {
  StartupRecord record{};
  ASSERT_EQ(Entry(kSelStartup, P(&record)), kImportDone);
  ASSERT_EQ(comt::FilterGraphObjects(), 1);
  // Lets go of the graph alone and leaves COM initialised.
  Tarnwick::entry::ReleaseAtUnload();
  EXPECT_EQ(comt::FilterGraphObjects(), 0);
  // Stands in for the shutdown that is never sent here, and balances the initialisation made by
  // the start-up.
  CoUninitialize();
}

}  // namespace
