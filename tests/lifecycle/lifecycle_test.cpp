// The importer object's own life: construction, ReleaseReaders, CloseFile and destruction, with
// scripted readers whose references the harness checks at teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/entry.h"
#include "importer/tarnwick.h"
#include "tests/support/scripted_reader.h"
#include "tests/support/stub_reader.h"

namespace {

using Tarnwick::Tarnwick;

// The entry point takes its object as an integer argument, so tests that go through xImportEntry
// pass the importer's address in this form.
intptr_t P(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Returns an opened reader with one reference that the caller owns. Tests hand it straight to
// Attach, which takes that reference over without adding another. The harness numbers readers in
// creation order, so the order of these calls decides which is reader 0.
IWMSyncReader* NewReader() {
  IWMSyncReader* reader = nullptr;
  EXPECT_EQ(WMCreateSyncReader(nullptr, 0, &reader), S_OK);
  EXPECT_EQ(reader->Open(u"/media/clip.wmv"), S_OK);
  return reader;
}

TEST(Lifecycle, ConstructionValues) {
  Tarnwick importer;
  EXPECT_EQ(importer.stdParms, nullptr);
  EXPECT_EQ(importer.Releasing(), 0);
  EXPECT_EQ(importer.indexing.done, 0);
  EXPECT_EQ(importer.audio.handler.maxOutputChannels, 6u);
  EXPECT_TRUE(importer.filePath.empty());
  EXPECT_EQ(importer.audio.reader.Get(), nullptr);
  EXPECT_EQ(importer.video.reader.Get(), nullptr);
  EXPECT_EQ(importer.video.aspectX, 1u);
  EXPECT_EQ(importer.video.aspectY, 1u);
  EXPECT_EQ(importer.video.width, 0);
  EXPECT_EQ(importer.video.height, 0);
  EXPECT_EQ(importer.audio.savedPosition, 0);
  EXPECT_EQ(importer.indexing.indexer.Get(), nullptr);
  EXPECT_EQ(importer.indexing.callback.Get(), nullptr);
  EXPECT_EQ(importer.video.lastFrameNumber, -1);
  HostStdParms parms{};
  importer.SetStdParms(&parms);
  // The importer stores the pointer itself and copies nothing, so the caller's structure has to
  // outlive its use.
  EXPECT_EQ(importer.stdParms, &parms);
}

// Which readers the object holds, and what a release leaves behind.
TEST(Lifecycle, ReleaseReadersClosesWhatIsHeldAndKeepsTheAudioPosition) {
  // The position is saved only when an audio reader is held. Without one, the 77 set beforehand
  // stays; with one, the handler's 4410 replaces it, whether or not video is held.
  struct Case {
    bool video, audio;
    int64_t savedAfter;
  } cases[] = {
      {false, false, 77},
      {true, false, 77},
      {false, true, 4410},
      {true, true, 4410},
  };
  for (const Case& c : cases) {
    // Declared before the importer so that it is destroyed after it, and the scripted readers
    // outlast the object that holds them.
    scripted::Harness harness(scripted::VideoAndAudio());
    Tarnwick importer;
    importer.audio.savedPosition = 77;
    importer.audio.handler.nextPosition = 4410;
    if (c.video) importer.video.reader.Attach(NewReader());
    if (c.audio) importer.audio.reader.Attach(NewReader());
    EXPECT_EQ(xImportEntry(kSelReleaseReaders, nullptr, 0, P(&importer)), kImportDone);
    EXPECT_EQ(importer.video.reader.Get(), nullptr);
    EXPECT_EQ(importer.audio.reader.Get(), nullptr);
    EXPECT_EQ(importer.audio.savedPosition, c.savedAfter) << c.video << c.audio;
    // The count follows the row: no readers in the first, one in the next two, two in the last.
    for (int i = 0; i < harness.ReadersCreated(); ++i) {
      EXPECT_EQ(harness.Reader(i).closes, 1);
      EXPECT_TRUE(harness.Reader(i).destroyed);
    }

    // A second release finds nothing and changes nothing.
    importer.audio.handler.nextPosition = 9999;
    // The handler now says 9999, so a save made without an audio reader would show up in
    // savedPosition.
    EXPECT_EQ(importer.ReleaseReaders(0), kImportDone);
    EXPECT_EQ(importer.audio.savedPosition, c.savedAfter);
  }
}

TEST(Lifecycle, ReleaseKeepsEverythingElse) {
  scripted::Harness harness(scripted::VideoAndAudio());
  Tarnwick importer;
  importer.filePath = u"/media/clip.wmv";
  importer.video.stream = 1;
  importer.audio.stream = 2;
  importer.video.width = 320;
  importer.video.frameCount = 50;
  ASSERT_EQ(WMCreateIndexer(importer.indexing.indexer.ReleaseAndGetAddressOf()), S_OK);
  importer.video.reader.Attach(NewReader());
  EXPECT_EQ(importer.ReleaseReaders(0), kImportDone);
  EXPECT_EQ(importer.filePath, u"/media/clip.wmv");
  EXPECT_EQ(importer.video.stream, 1);
  EXPECT_EQ(importer.audio.stream, 2);
  EXPECT_EQ(importer.video.width, 320);
  EXPECT_EQ(importer.video.frameCount, 50);
  EXPECT_NE(importer.indexing.indexer.Get(), nullptr)
      << "kept for the next open, released at destruction";
}

TEST(Lifecycle, CloseFileClosesVideoThenAudioAndDestroys) {
  scripted::Harness harness(scripted::VideoAndAudio());
  // Allocated with new because the close selector destroys the object; a local would be destroyed
  // twice.
  auto* importer = new Tarnwick();
  // Audio is created first, so the expected order, reader1 before reader0, follows the readers'
  // roles and not their creation.
  importer->audio.reader.Attach(NewReader());  // reader0
  importer->video.reader.Attach(NewReader());  // reader1
  ASSERT_EQ(WMCreateIndexer(importer->indexing.indexer.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(xImportEntry(kSelCloseFile, nullptr, 0, P(importer)), kImportDone);
  std::vector<std::string> closes;
  for (const std::string& call : harness.Calls())
    if (call.find(".Close(") != std::string::npos) closes.push_back(call);
  EXPECT_EQ(closes, (std::vector<std::string>{"reader1.Close()", "reader0.Close()"}));
  EXPECT_TRUE(harness.Reader(0).destroyed);
  EXPECT_TRUE(harness.Reader(1).destroyed);
  EXPECT_EQ(harness.Outstanding(), "") << "the indexer went with the object";
}

TEST(Lifecycle, DestructionClosesReadersStillHeld) {
  scripted::Harness harness(scripted::VideoAndAudio());
  {
    // The inner block ends the importer's life before the checks, while the harness still exists
    // to be asked.
    Tarnwick importer;
    importer.audio.reader.Attach(NewReader());
    importer.video.reader.Attach(NewReader());
  }
  EXPECT_EQ(harness.Reader(0).closes, 1);
  EXPECT_EQ(harness.Reader(1).closes, 1);
  EXPECT_EQ(harness.Outstanding(), "");
}

TEST(Lifecycle, CloseThatThrowsStillGivesTheReaderBack) {
  scripted::Script script = scripted::VideoAndAudio();
  // The throw is tied to reader 0, so the video reader has to be the first one created below.
  script.Throw("SyncReader.Close", scripted::Failure::Throw::kStandard, /*reader=*/0);
  scripted::Harness harness(script);
  auto* importer = new Tarnwick();
  importer->video.reader.Attach(NewReader());  // reader0: its Close throws
  importer->audio.reader.Attach(NewReader());
  importer->audio.handler.nextPosition = 10;
  EXPECT_THROW(importer->ReleaseReaders(0), std::runtime_error);
  EXPECT_EQ(importer->video.reader.Get(), nullptr);
  EXPECT_TRUE(harness.Reader(0).destroyed);
  EXPECT_EQ(importer->Releasing(), 0) << "the next release is not shut out";
  // The return value alone proves little, since a release that is shut out also returns
  // kImportDone. The cleared audio reader and the saved 10 show that this one did its work.
  EXPECT_EQ(importer->ReleaseReaders(0), kImportDone);
  EXPECT_EQ(importer->audio.reader.Get(), nullptr);
  EXPECT_EQ(importer->audio.savedPosition, 10);
  delete importer;
}

TEST(Lifecycle, DestructionThatThrowsStillReleasesEverything) {
  scripted::Script script = scripted::VideoAndAudio();
  script.Throw("SyncReader.Close", scripted::Failure::Throw::kNonStandard, /*reader=*/0);
  scripted::Harness harness(script);
  auto* importer = new Tarnwick();
  importer->video.reader.Attach(NewReader());  // reader0: its Close throws
  importer->audio.reader.Attach(NewReader());
  ASSERT_EQ(WMCreateIndexer(importer->indexing.indexer.ReleaseAndGetAddressOf()), S_OK);
  // Destructors are noexcept by default, so an exception that escaped here would terminate the
  // whole test program. Reaching the next line is itself part of the check.
  delete importer;  // contains the throw
  EXPECT_EQ(harness.Reader(1).closes, 1) << "the audio reader is closed after the video's throw";
  EXPECT_EQ(harness.Outstanding(), "");
}

// A reader whose Close starts a second release of the same object, as a re-entrant host would.
class ReentrantReader final : public scripted::StubReader {
 public:
  explicit ReentrantReader(Tarnwick* owner) : owner_(owner) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Only counts and never deletes, because the test keeps this object on the stack.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT Open(const char16_t*) override { return S_OK; }
  HRESULT Close() override {
    ++closes;
    // Runs while the outer release is still inside Close. If the inner call closed the video
    // reader again, it would come back here and closes would pass 1.
    innerResult = owner_->ReleaseReaders(0);
    // Sampled after the inner call returns, so true means that call left the audio reader in
    // place.
    audioDuringInner = owner_->audio.reader.Get() != nullptr;
    return S_OK;
  }

  // Starts at 1 for the reference that Attach takes over; a balanced release brings it to 0.
  int refs = 1;
  int closes = 0;
  ImportResult innerResult = -1;
  bool audioDuringInner = false;

 private:
  // A plain back pointer with no ownership, since the importer is what holds this reader.
  Tarnwick* owner_;
};

TEST(Lifecycle, ReleaseThatStartsDuringARelease) {
  scripted::Harness harness(scripted::VideoAndAudio());
  Tarnwick importer;
  // Declared after the importer and so destroyed before it. The release below must drop the
  // pointer, or the importer's destructor would reach a dead object.
  ReentrantReader video(&importer);
  importer.video.reader.Attach(&video);
  importer.audio.reader.Attach(NewReader());
  EXPECT_EQ(importer.ReleaseReaders(0), kImportDone);
  EXPECT_EQ(video.innerResult, kImportDone);
  EXPECT_TRUE(video.audioDuringInner) << "the inner release did nothing";
  EXPECT_EQ(video.closes, 1);
  EXPECT_EQ(video.refs, 0);
  // Reader 0 is the audio reader here, because the video stub was not made through
  // WMCreateSyncReader. One close shows that the outer release carried on to audio after the
  // nested call.
  EXPECT_EQ(harness.Reader(0).closes, 1);
  EXPECT_EQ(importer.audio.reader.Get(), nullptr);
}

}  // namespace
