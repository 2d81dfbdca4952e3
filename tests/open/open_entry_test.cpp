// The open as the host reaches it: through xImportEntry, with the host's own suites.
#include <gtest/gtest.h>

#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "importer/tarnwick.h"
#include "platform/tolk/tolk.h"
#include "tests/open/fake_host.h"
#include "tests/support/scripted_reader.h"

namespace {

// Drives open, release, reopen and close through the entry the host calls, and checks the result
// code, the private data and the file handle. A successful open puts the importer object in the
// private data. Release closes both readers but keeps that object, so the next open finds it again
// and creates two new readers, four in total. In the tests where the open fails, the private data
// is null afterwards.
TEST(OpenEntry, OpenReleaseReopenClose) {
  scripted::Harness harness(scripted::VideoAndAudio());
  hostkit::Host host(&xImportEntry);
  hostkit::File file("/media/clip.wmv");
  ASSERT_EQ(host.Open(file), kImportDone) << harness.CallText();
  auto* importer = static_cast<Tarnwick::Tarnwick*>(file.privateData);
  ASSERT_NE(importer, nullptr);
  EXPECT_EQ(file.fileHandle, importer->video.reader.Get());
  EXPECT_EQ(importer->video.cacheKey, file.cacheKey);
  EXPECT_EQ(importer->video.ticksPerFrame, hostkit::kTicksPerSecond / 25);
  EXPECT_EQ(host.CountCalls(hostkit::Fn::AcquireSuite), 4u);

  ASSERT_EQ(host.Release(file), kImportDone);
  EXPECT_EQ(harness.Reader(0).closes, 1);
  EXPECT_EQ(harness.Reader(1).closes, 1);
  ASSERT_EQ(host.Open(file), kImportDone);
  EXPECT_EQ(file.privateData, importer);  // the same object, opened again
  EXPECT_EQ(harness.ReadersCreated(), 4);
  EXPECT_EQ(host.Close(file), kImportDone);
}

TEST(OpenEntry, FailedOpenLeavesNoObject) {
  scripted::Script script = scripted::VideoAndAudio();
  // The last argument is a reader index, so the video reader 0 opens and the audio reader 1 is
  // refused. The failure comes when half of the work is already done.
  script.Fail("SyncReader.Open", NS_E_PROTECTED_CONTENT, 1);
  scripted::Harness harness(script);
  hostkit::Host host(&xImportEntry);
  hostkit::File file("/media/protected.wmv");
  EXPECT_EQ(host.Open(file), kImportProtected);
  EXPECT_EQ(file.privateData, nullptr);
}

TEST(OpenEntry, HostWithoutSuitesIsRefused) {
  scripted::Harness harness(scripted::VideoAndAudio());
  hostkit::Host host(&xImportEntry);
  // One absent suite is enough to refuse the open. The suites are acquired before the readers,
  // hence the count of zero below.
  host.WithholdSuite(kTimeSuiteName);
  hostkit::File file("/media/clip.wmv");
  EXPECT_EQ(host.Open(file), kImportFailed);
  EXPECT_EQ(file.privateData, nullptr);
  EXPECT_EQ(harness.ReadersCreated(), 0);
}

}  // namespace

namespace {

// The leak check of the address sanitizer proves the new object went with the exception.
TEST(OpenEntry, ExceptionBeforeTheReadersLeavesNoObject) {
  scripted::Harness harness(scripted::VideoAndAudio());
  int alerts = 0;
  Tolk::testing::SetAlertHandler([&](std::atomic<bool>& alerted, const std::string&) {
    ++alerts;
    alerted = true;
    return false;
  });
  openhost::settings().throwInBroker = true;
  FileHandleRecord handle{};
  FileOpenRecord open{};
  open.path = u"/media/clip.wmv";
  EXPECT_EQ(xImportEntry(kSelOpenFile, openhost::StdParms(), reinterpret_cast<intptr_t>(&handle),
                         reinterpret_cast<intptr_t>(&open)),
            kImportUnsupported);
  EXPECT_EQ(open.privateData, nullptr);
  EXPECT_EQ(alerts, 1);
  EXPECT_EQ(harness.ReadersCreated(), 0);
  // The handler captures the local alerts by reference, so it must be cleared before this test
  // returns.
  Tolk::testing::SetAlertHandler({});
}

}  // namespace
