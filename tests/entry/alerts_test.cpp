// Exceptions that escape a handler: one alert per kind for the process, naming the object and the
// selector, then the pending result; or out to the host when the alert routine asks for it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "importer/tarnwick.h"
#include "tests/entry/alloc_probe.h"
#include "tests/entry/entry_support.h"
#include "tests/support/scripted_reader.h"

namespace {

using entrytest::Entry;
using entrytest::Hex;
using entrytest::P;

// An importer object holding one scripted reader as its video reader.
struct ImporterWithReader {
  // Members are built in declaration order, so the harness and its script are in place before this
  // body asks for a reader. The reader made here is therefore the scripted one whose Close throws.
  explicit ImporterWithReader(scripted::Failure::Throw kind) : harness(Script(kind)) {
    EXPECT_EQ(WMCreateSyncReader(nullptr, 0, importer->video.reader.ReleaseAndGetAddressOf()),
              S_OK);
  }
  static scripted::Script Script(scripted::Failure::Throw kind) {
    scripted::Script script = scripted::VideoAndAudio();
    script.Throw("SyncReader.Close", kind);
    return script;
  }
  scripted::Harness harness;
  // Nothing here deletes the object. Each test has to end it with a kSelCloseFile that answers
  // kImportDone, and do so while the harness is still alive.
  Tarnwick::Tarnwick* importer = new Tarnwick::Tarnwick();
};

TEST(Alerts, StandardExceptionIsShownOnceThenAnswers3) {
  entrytest::AlertRecorder alerts;
  ImporterWithReader first(scripted::Failure::Throw::kStandard);
  EXPECT_EQ(Entry(kSelReleaseReaders, 0, P(first.importer)), kImportUnsupported);
  ASSERT_EQ(alerts.texts.size(), 1u);
  // The message carries the object's address, the selector as a number (8 for kSelReleaseReaders)
  // and the text of what(), which here names the scripted call that threw.
  EXPECT_EQ(alerts.texts[0], "plugin.HvImportModule  importmod:" + Hex(first.importer) +
                                 " Threw an EXCEPTION during  selector:8. what() returned "
                                 "scripted: reader0.Close()\n");
  // The reader went back although its Close threw; the object is still usable.
  EXPECT_EQ(first.importer->video.reader.Get(), nullptr);
  EXPECT_EQ(first.importer->Releasing(), 0);
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(first.importer)), kImportDone);

  // A different object with the same kind of exception gets the same answer but no new text, so
  // the count stays at 1: the limit does not start afresh for each object.
  ImporterWithReader second(scripted::Failure::Throw::kStandard);
  EXPECT_EQ(Entry(kSelReleaseReaders, 0, P(second.importer)), kImportUnsupported);
  EXPECT_EQ(alerts.texts.size(), 1u) << "shown once per process";
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(second.importer)), kImportDone);
}

TEST(Alerts, UnknownExceptionHasItsOwnOnceOnlyAlert) {
  entrytest::AlertRecorder alerts;
  ImporterWithReader standard(scripted::Failure::Throw::kStandard);
  ImporterWithReader unknown(scripted::Failure::Throw::kNonStandard);
  // This uses up the standard alert first, so the text at index 1 can only come from the unknown
  // kind.
  EXPECT_EQ(Entry(kSelReleaseReaders, 0, P(standard.importer)), kImportUnsupported);
  // Closing also releases the reader, so the same scripted throw surfaces under selector 9. The
  // thrown value is no std::exception, hence a message without what().
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(unknown.importer)), kImportUnsupported);
  ASSERT_EQ(alerts.texts.size(), 2u);
  EXPECT_EQ(alerts.texts[1], "plugin.HvImportModule  importmod:" + Hex(unknown.importer) +
                                 " Threw an unknown EXCEPTION during  selector:9\n");
  // The close threw before the object could go: a second close finds no reader and ends it.
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(unknown.importer)), kImportDone);
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(standard.importer)), kImportDone);
}

// This selector is handed a record rather than an importer, so the alert prints 0x0 where the
// object's address would stand.
TEST(Alerts, ExceptionInDescribeFormatNamesNoObject) {
  entrytest::AlertRecorder alerts;
  FormatDescriptionRecord record{};
  probe::FailNextAllocation();
  EXPECT_EQ(Entry(kSelDescribeFormat, 0, P(&record)), kImportUnsupported);
  ASSERT_EQ(alerts.texts.size(), 1u);
  EXPECT_EQ(alerts.texts[0],
            "plugin.HvImportModule  importmod:0x0 Threw an EXCEPTION during  selector:14. what() "
            "returned std::bad_alloc\n");
  // The failure is armed again for the second call, which fails alike but adds no alert because
  // the standard kind has already been shown.
  probe::FailNextAllocation();
  EXPECT_EQ(Entry(kSelDescribeFormat, 0, P(&record)), kImportUnsupported);
  EXPECT_EQ(alerts.texts.size(), 1u);
}

TEST(Alerts, RoutineThatAsksForItRethrowsToTheHost) {
  entrytest::AlertRecorder alerts(/*rethrow=*/true);
  ImporterWithReader standard(scripted::Failure::Throw::kStandard);
  EXPECT_THROW(Entry(kSelReleaseReaders, 0, P(standard.importer)), std::runtime_error);
  ImporterWithReader unknown(scripted::Failure::Throw::kNonStandard);
  // The non-standard exception reaches the caller with its own type, int. Both alerts are still
  // recorded, so rethrowing replaces the kImportUnsupported answer and not the message.
  EXPECT_THROW(Entry(kSelReleaseReaders, 0, P(unknown.importer)), int);
  EXPECT_EQ(alerts.texts.size(), 2u);
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(standard.importer)), kImportDone);
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(unknown.importer)), kImportDone);
}

// Its Release throws: the object's destruction meets an exception after the close answered.
class ThrowingIndexer final : public IWMIndexer {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The object lives on the test's stack and keeps no real count, so the returned 2 is only a
  // fixed answer.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Counted before the throw, so the test can still see that the call was made.
    ++releases;
    throw std::runtime_error("release failed");
  }
  HRESULT StartIndexing(const char16_t*, IWMStatusCallback*, void*) override { return E_FAIL; }
  int releases = 0;
};

TEST(Alerts, CloseKeepsItsResultWhenTheDestructionThrows) {
  entrytest::AlertRecorder alerts;
  // The watch is set before the object is allocated, so that its storage is included in the Live()
  // count checked at the end.
  probe::Watch(sizeof(Tarnwick::Tarnwick));
  ThrowingIndexer indexer;
  auto* importer = new Tarnwick::Tarnwick();
  // Attach takes the pointer over without AddRef, so destroying the importer makes exactly one
  // Release call, the one that throws.
  importer->indexing.indexer.Attach(&indexer);
  EXPECT_EQ(Entry(kSelCloseFile, 0, P(importer)), kImportDone);
  EXPECT_EQ(indexer.releases, 1);
  EXPECT_TRUE(alerts.texts.empty()) << "contained by the destruction itself";
  EXPECT_EQ(probe::Live(), 0) << "the storage is freed all the same";
}

}  // namespace
