/*
 * Exercises the module holder, allocator, string conversion and alert helpers against counters
 * that the tested code exposes for tests. A module is created into a holder made of an object
 * pointer and a shared counter, asked for resources, then released, after which the live counts
 * must be back at zero. Those counts, the injected creation failure and the alert handler are
 * shared between tests, so a test that leaves one changed would disturb the ones after it.
 */
#include "platform/tolk/tolk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using Holder = Tolk::ObjectPtr<Tolk::Module, Tolk::AtomicValue>;

// Releases a holder as the plug-in does at detach.
void ReleaseHolder(Holder& holder) {
  // The last reference deletes the object and returns the counter to the allocator, with the size
  // of the counter type. An empty holder has no counter and goes straight to the reset.
  if (holder.counter && --*holder.counter == 0) {
    delete holder.object;
    Tolk::Allocator::Dispose(holder.counter, sizeof(Tolk::AtomicValue));
  }
  holder = {};
}

const void* ThisImage() { return reinterpret_cast<const void*>(&ThisImage); }

TEST(Tolk, ModuleLoadsTheResourcesOfItsOwnImage) {
  Holder holder;
  ASSERT_EQ(Tolk::Module::Create(ThisImage(), holder), 0);
  ASSERT_NE(holder.object, nullptr);
  ASSERT_NE(holder.counter, nullptr);
  EXPECT_EQ(int32_t(*holder.counter), 1);
  EXPECT_EQ(Tolk::testing::LiveModules(), 1);
  EXPECT_EQ(Tolk::testing::LiveAllocations(), 1);

  struct Case {
    const char16_t* type;
    uint32_t id;
    // The bytes hold embedded zeros, so each string is built with an explicit length: four names
    // of three letters, each with a zero, make 16, and one more zero makes 17.
    std::string bytes;
  } cases[] = {
      {u"TEXT", 10000, std::string("wmv\0wma\0asf\0asx\0\0", 17)},
      {u"IMPT", 1000, std::string("\0\0DEMW", 6)},
      {u"TYPE", 1000, std::string("\0\0TPMI", 6)},
  };
  for (const Case& c : cases) {
    uint32_t size = 99;
    const void* data = holder.object->LoadResourceData(c.id, c.type, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), c.bytes);
    holder.object->ReleaseResourceData(data);
  }
  struct Missing {
    const char16_t* type;
    uint32_t id;
  } missing[] = {
      {u"TEXT", 1000},       {u"TEX", 10000},  {u"TEXTTEXTX", 10000},
      {u"T\u00C9XT", 10000}, {nullptr, 10000},
#ifndef _WIN32
      {u"text", 10000},  // Windows itself matches resource types without regard to case
#endif
  };
  for (const Missing& m : missing) {
    // Starts at a nonzero value so that the check below proves a failed lookup writes 0 to the
    // size.
    uint32_t size = 99;
    EXPECT_EQ(holder.object->LoadResourceData(m.id, m.type, &size), nullptr);
    EXPECT_EQ(size, 0u);
  }
  EXPECT_EQ(Tolk::testing::OutstandingResourceData(), 0);

  ReleaseHolder(holder);
  EXPECT_EQ(Tolk::testing::LiveModules(), 0);
  EXPECT_EQ(Tolk::testing::LiveAllocations(), 0);
}

TEST(Tolk, ModuleCreationFailuresLeaveTheHolderEmpty) {
  struct Case {
    const char* name;
    const void* instance;
    // 1 makes the next creation fail although the instance is valid; 0 leaves creation alone.
    int inject;
  } cases[] = {
      {"no instance", nullptr, 0},
#ifdef _WIN32
      {"another image", static_cast<const void*>(GetModuleHandleW(L"kernel32.dll")), 0},
#else
      {"another image", reinterpret_cast<const void*>(&std::fputs), 0},
#endif
      {"injected", ThisImage(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tolk::testing::FailModuleCreate(c.inject);
    Holder holder;
    EXPECT_LT(Tolk::Module::Create(c.instance, holder), 0);
    EXPECT_EQ(holder.counter, nullptr);
    EXPECT_EQ(holder.object, nullptr);
    EXPECT_EQ(Tolk::testing::LiveModules(), 0);
    EXPECT_EQ(Tolk::testing::LiveAllocations(), 0);
  }
  // The injection is spent: the next creation works.
  Holder holder;
  EXPECT_EQ(Tolk::Module::Create(ThisImage(), holder), 0);
  // A filled holder is not overwritten.
  Holder copy = holder;
  EXPECT_LT(Tolk::Module::Create(ThisImage(), holder), 0);
  EXPECT_EQ(holder.object, copy.object);
  ReleaseHolder(holder);
}

TEST(Tolk, AllocatorCountsLiveBlocks) {
  void* a = Tolk::Allocator::Allocate(4);
  // A request for zero bytes still yields a distinct block that counts as live, so it needs its
  // own Dispose; disposing null leaves the count alone.
  void* b = Tolk::Allocator::Allocate(0);
  EXPECT_NE(a, b);
  EXPECT_EQ(Tolk::testing::LiveAllocations(), 2);
  Tolk::Allocator::Dispose(a, 4);
  Tolk::Allocator::Dispose(nullptr, 4);
  Tolk::Allocator::Dispose(b, 0);
  EXPECT_EQ(Tolk::testing::LiveAllocations(), 0);
}

TEST(Tolk, StringsConvert) {
  EXPECT_EQ(Tolk::MakeString(u"Windows Media"), u"Windows Media");
  EXPECT_EQ(Tolk::MakeString(nullptr), u"");
  EXPECT_EQ(Tolk::MakeStdString(u"caf\u00E9"), "caf\xC3\xA9");
}

TEST(Tolk, AlertShowsOnceSetsTheFlagAndAnswersFalse) {
  std::atomic<bool> alerted{false};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Tolk::ThrowAfterUnhandledExceptionAlert(alerted, "first alert\n"));
  EXPECT_TRUE(alerted.load());
  // The flag is already set, so this call prints nothing and the captured text holds the first
  // message alone.
  EXPECT_FALSE(Tolk::ThrowAfterUnhandledExceptionAlert(alerted, "second alert\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first alert\n");
}

TEST(Tolk, InstalledAlertHandlerDecidesUntilRemoved) {
  std::string seen;
  // The handler captures a local by reference, so it has to be uninstalled before the test
  // returns.
  Tolk::testing::SetAlertHandler([&](std::atomic<bool>& flag, const std::string& text) {
    seen += text;
    flag = true;
    return true;  // asks the caller to rethrow
  });
  std::atomic<bool> alerted{false};
  EXPECT_TRUE(Tolk::ThrowAfterUnhandledExceptionAlert(alerted, "text\n"));
  EXPECT_TRUE(alerted.load());
  EXPECT_EQ(seen, "text\n");
  Tolk::testing::SetAlertHandler({});
  std::atomic<bool> fresh{false};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Tolk::ThrowAfterUnhandledExceptionAlert(fresh, "default\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "default\n");
}

}  // namespace
