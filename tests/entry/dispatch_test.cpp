// The selector table through xImportEntry: unhandled selectors, fixed answers, missing objects and
// the creation path.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "importer/tarnwick.h"
#include "tests/entry/alloc_probe.h"
#include "tests/entry/entry_support.h"
#include "tests/support/scripted_reader.h"

namespace {

using entrytest::Entry;
using entrytest::Filled;
using entrytest::P;
using entrytest::Untouched;
using entrytest::Val;

// Each test sends selectors through xImportEntry and checks the answer code, and often the record
// bytes as well. Where a record must stay as it was, it starts out filled with 0xA5, so that a
// stray write shows up as a differing byte. An importer that outlives its test step goes back
// through kSelCloseFile, and the allocation probe counts the blocks of its size that are still
// alive. The later tests make a reader or an allocation fail, to follow the creation path through
// its failures.
struct Scratch {
  uint8_t bytes[512];
};

TEST(Dispatch, UnhandledSelectorsAnswer3AndTouchNeitherRecord) {
  // A lookup that used the selector as an index without a range check would read out of bounds at
  // -1 and at the two int limits.
  std::vector<ImporterSelector> selectors = {57, 58, -1, INT_MIN, INT_MAX, 1000};
  for (ImporterSelector s : {2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 26, 38}) selectors.push_back(s);
  for (ImporterSelector s = 15; s <= 24; ++s) selectors.push_back(s);
  for (ImporterSelector s = 29; s <= 35; ++s) selectors.push_back(s);
  for (ImporterSelector s = 40; s <= 44; ++s) selectors.push_back(s);
  for (ImporterSelector s = 48; s <= 55; ++s) selectors.push_back(s);
  for (ImporterSelector selector : selectors) {
    // Fresh records on each pass keep a write made for one selector from being blamed on the next.
    auto one = Filled<Scratch>();
    auto two = Filled<Scratch>();
    EXPECT_EQ(Entry(selector, P(&one), P(&two)), kImportUnsupported) << selector;
    EXPECT_TRUE(Untouched(one)) << selector;
    EXPECT_TRUE(Untouched(two)) << selector;
  }
}

// Each fixed selector is asked once with records and once with null parameters, in swapped order
// around the start-up, so the answer is shown to depend on neither.
TEST(Dispatch, FixedAnswersBeforeAndAfterStartup) {
  auto scratch = Filled<Scratch>();
  EXPECT_EQ(Entry(kSelFixed100, P(&scratch), P(&scratch)), kImportFixed100);
  EXPECT_EQ(Entry(kSelFixed101), kImportFixed101);
  StartupRecord startup{};
  ASSERT_EQ(Entry(kSelStartup, P(&startup)), kImportDone);
  EXPECT_EQ(Entry(kSelFixed100), kImportFixed100);
  EXPECT_EQ(Entry(kSelFixed101, P(&scratch), P(&scratch)), kImportFixed101);
  EXPECT_TRUE(Untouched(scratch));
  // Pairs the start-up above; without it COM and the filter graph would still be held when the
  // test ends.
  EXPECT_EQ(Entry(kSelShutdown), kImportDone);
}

// Every per-file selector without its object: the answer, and the record left as it was.
TEST(Dispatch, MissingObjectAnswers) {
  // The fill would leave a non-null garbage pointer in privateData, which the entry could take for
  // an object, so each slot is cleared by hand.
  auto pixel = Filled<PixelFormatRecord>();
  pixel.privateData = nullptr;
  auto size = Filled<FrameSizeRecord>();
  size.privateData = nullptr;
  auto fetch = Filled<FrameRequestRecord>();
  fetch.privateData = nullptr;
  auto audio = Filled<AudioRequestRecord>();
  audio.privateData = nullptr;
  auto query = Filled<PrivateDataRecord>();
  query.privateData = nullptr;
  // The record travels in param1 for some selectors and in param2 for others, so each case spells
  // out both. kSelCloseFile is the one case that answers kImportUnsupported instead of
  // kImportFailed.
  struct Case {
    ImporterSelector selector;
    intptr_t param1, param2;
    ImportResult expected;
  } cases[] = {
      {kSelReleaseReaders, 0, 0, kImportFailed},
      {kSelCloseFile, 0, 0, kImportUnsupported},
      {kSelReadAudio, 0, P(&audio), kImportFailed},
      {kSelPixelFormat, 0, P(&pixel), kImportFailed},
      {kSelFrameSize, P(&size), 0, kImportFailed},
      {kSelDeclinedQuery46, P(&query), 0, kImportFailed},
      {kSelFetchFrames, 0, P(&fetch), kImportFailed},
      {kSelDeclinedQuery56, P(&query), 0, kImportFailed},
      // A host that passes no record at all is told the same.
      {kSelPixelFormat, 0, 0, kImportFailed},
      {kSelFrameSize, 0, 0, kImportFailed},
      {kSelFetchFrames, 0, 0, kImportFailed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Entry(c.selector, c.param1, c.param2), c.expected) << c.selector;
  // Copied out bytewise from its offset, because a field of a packed record may be misaligned.
  uint32_t format;
  std::memcpy(&format,
              reinterpret_cast<const uint8_t*>(&pixel) + offsetof(PixelFormatRecord, pixelFormat),
              4);
  EXPECT_EQ(format, 0xA5A5A5A5u) << "nothing written at the pixel format";
  // EXPECT_EQ binds its arguments by reference, so the packed fields are copied to locals first.
  // They are signed: the fill reads as -1515870811, hence the casts below.
  int32_t width = size.width, height = size.height;
  EXPECT_EQ(width, static_cast<int32_t>(0xA5A5A5A5u));
  EXPECT_EQ(height, static_cast<int32_t>(0xA5A5A5A5u));
}

// Without an object these two selectors answer kImportFailed (see MissingObjectAnswers); with one
// they answer kImportUnsupported. The object is therefore looked at before the query is declined.
TEST(Dispatch, DeclinedQueriesAnswer3WithAnObject) {
  // Made with new and never deleted here: kSelCloseFile destroys the object it is handed.
  auto* importer = new Tarnwick::Tarnwick();
  auto query = Filled<PrivateDataRecord>();
  query.privateData = importer;
  EXPECT_EQ(Entry(kSelDeclinedQuery46, P(&query)), kImportUnsupported);
  EXPECT_EQ(Entry(kSelDeclinedQuery56, P(&query)), kImportUnsupported);
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(importer)), kImportDone);
}

TEST(Dispatch, FileInfoWithoutObjectKeepsTheNewObject) {
  // Counting starts at this call, so it must come before the entry makes the object.
  probe::Watch(sizeof(Tarnwick::Tarnwick));
  auto info = Filled<FileInfoRecord>();
  info.privateData = nullptr;
  ASSERT_EQ(Entry(kSelFileInfo, 0, P(&info)), kImportDone);
  // Kept in a local because the slot is overwritten with the fill before the whole record is
  // compared, and the close still needs the pointer.
  void* object = info.privateData;
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(probe::Live(), 1);
  // Only the slot changed: an object without readers reports nothing.
  info.privateData = entrytest::Filled<FileInfoRecord>().privateData;
  EXPECT_TRUE(Untouched(info));

  EXPECT_EQ(Entry(kSelCloseFile, 0, P(object)), kImportDone);
  EXPECT_EQ(probe::Live(), 0);
}

// Readers whose Open fails: the open gives up whatever it is built on.
scripted::Script OpenFails() {
  // The script otherwise offers both streams, so the reader's Open is the one step set to fail.
  scripted::Script script = scripted::VideoAndAudio();
  script.Fail("SyncReader.Open", E_FAIL);
  return script;
}

// A host whose broker hands out the four suites, so that an open gets as far as its readers.
// Nothing calls into the suites before the readers have opened the file.
HostStdParms* HostWithSuites() {
  // All of these are static because the returned pointer leads through callbacks and utilities to
  // the broker after this function has returned. It also lets the lambdas name `suite` and
  // `broker` without a capture.
  static const TimeSuite suite{};
  // Answers 0 and the same empty suite whatever name and version are asked for.
  static SuiteBroker broker{[](const char*, int32_t, const void** out) -> int32_t {
    *out = &suite;
    return 0;
  }};
  static HostUtilities utilities{{}, [] { return &broker; }};
  static HostCallbacks callbacks{{}, &utilities};
  static HostStdParms parms{{}, &callbacks};
  return &parms;
}

// Passes its own host parameters instead of using Entry, whose zeroed ones hold no callbacks and
// so no way to the suites.
ImportResult OpenThroughEntry(FileHandleRecord& handle, FileOpenRecord& open) {
  return xImportEntry(kSelOpenFile, HostWithSuites(), P(&handle), P(&open));
}

TEST(Dispatch, OpenFileWithoutObjectDestroysItWhenTheOpenFails) {
  scripted::Harness harness(OpenFails());
  probe::Watch(sizeof(Tarnwick::Tarnwick));
  FileHandleRecord handle{};
  FileOpenRecord open{};
  // The failure comes from the script, not from the path.
  open.path = u"/nowhere/missing.wmv";
  EXPECT_EQ(OpenThroughEntry(handle, open), kImportReaderCreateFailed);
  // A slot left pointing at the destroyed object would come back to the entry with the host's next
  // selector.
  EXPECT_EQ(Val(open.privateData), nullptr);
  EXPECT_EQ(probe::Live(), 0);
}

// Ownership follows who made the object: a failed open destroys one made during that same call,
// but an object the host already held stays alive until kSelCloseFile.
TEST(Dispatch, OpenFileOnExistingObjectKeepsItAndTheSlot) {
  scripted::Harness harness(OpenFails());
  probe::Watch(sizeof(Tarnwick::Tarnwick));
  auto* importer = new Tarnwick::Tarnwick();
  importer->SetStdParms(HostWithSuites());  // as the creation path left it
  FileHandleRecord handle{};
  FileOpenRecord open{};
  open.path = u"/nowhere/missing.wmv";
  open.privateData = importer;
  EXPECT_EQ(OpenThroughEntry(handle, open), kImportReaderCreateFailed);
  EXPECT_EQ(Val(open.privateData), importer);
  EXPECT_EQ(probe::Live(), 1) << "neither a second object made nor the first destroyed";
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(importer)), kImportDone);
  EXPECT_EQ(probe::Live(), 0);
}

TEST(Dispatch, CreationPathHandsTheHostParameters) {
  // A local of its own, so that its address can be told from the one Entry passes. It outlives the
  // importer, which keeps the pointer.
  HostStdParms parms{};
  auto info = Filled<FileInfoRecord>();
  info.privateData = nullptr;
  ASSERT_EQ(xImportEntry(kSelFileInfo, &parms, 0, P(&info)), kImportDone);
  auto* importer = static_cast<Tarnwick::Tarnwick*>(info.privateData);
  ASSERT_NE(importer, nullptr);
  EXPECT_EQ(importer->stdParms, &parms);
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(importer)), kImportDone);
}

TEST(Dispatch, ObjectThatCannotBeMadeAnswers99WithAnEmptySlot) {
  entrytest::AlertRecorder alerts;
  // Armed by exact size, so allocations of other sizes on the way still succeed.
  probe::FailNextAllocation(sizeof(Tarnwick::Tarnwick));
  FileHandleRecord handle{};
  FileOpenRecord open{};
  EXPECT_EQ(Entry(kSelOpenFile, P(&handle), P(&open)), kImportCannotCreate);
  EXPECT_EQ(Val(open.privateData), nullptr);

  // The failure is used up by one allocation and has to be armed again.
  probe::FailNextAllocation(sizeof(Tarnwick::Tarnwick));
  auto info = Filled<FileInfoRecord>();
  info.privateData = nullptr;
  EXPECT_EQ(Entry(kSelFileInfo, 0, P(&info)), kImportCannotCreate);
  EXPECT_EQ(Val(info.privateData), nullptr);
  info.privateData = Filled<FileInfoRecord>().privateData;
  EXPECT_TRUE(Untouched(info));

  // One alert for the process, with the class's readable name.
  ASSERT_EQ(alerts.texts.size(), 1u);
  EXPECT_EQ(alerts.texts[0],
            "<plugin.HvImportModule> An exception occured creating ImportModule class "
            "Tarnwick::Tarnwick what() returned std::bad_alloc\n");
}

TEST(Dispatch, CreationAlertThatAsksToRethrowReachesTheDispatcherGuard) {
  // Its handler is replaced below; the recorder stays useful for its list of texts and for its
  // destructor, which removes whatever handler is set.
  entrytest::AlertRecorder alerts;
  int calls = 0;
  // Rethrow from the creation alert only; the dispatcher's own alert answers false.
  Tolk::testing::SetAlertHandler([&](std::atomic<bool>& alerted, const std::string& text) {
    alerts.texts.push_back(text);
    alerted = true;
    // The first call makes `calls` 1 and answers true; the second makes it 2 and answers false.
    return ++calls == 1;
  });
  probe::FailNextAllocation(sizeof(Tarnwick::Tarnwick));
  FileHandleRecord handle{};
  FileOpenRecord open{};
  // The rethrown exception skips the kImportCannotCreate answer of the creation path, and the
  // guard around the dispatcher turns it into kImportUnsupported.
  EXPECT_EQ(Entry(kSelOpenFile, P(&handle), P(&open)), kImportUnsupported);
  EXPECT_EQ(Val(open.privateData), nullptr);
  ASSERT_EQ(alerts.texts.size(), 2u);
  // The object address prints as 0x0 because no importer was made; texts[0] is the creation alert.
  EXPECT_EQ(alerts.texts[1],
            "plugin.HvImportModule  importmod:0x0 Threw an EXCEPTION during  selector:39. what() "
            "returned std::bad_alloc\n");
}

}  // namespace
