// The scripted reader must itself be right, or every suite built on it proves nothing.
#include "tests/support/scripted_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using scripted::Harness;
using scripted::Script;

// Goes through the global factory, so a Harness must already be alive for the scripted reader to
// answer. A failed creation gives back an empty pointer, with the reason in `hr` if asked for.
// Tests declare the Harness before their readers: locals are destroyed in reverse, so references
// are back before its teardown check.
com::ComPtr<IWMSyncReader> MakeReader(HRESULT* hr = nullptr) {
  com::ComPtr<IWMSyncReader> reader;
  HRESULT r = WMCreateSyncReader(nullptr, 0, reader.ReleaseAndGetAddressOf());
  if (hr) *hr = r;
  return reader;
}

TEST(ScriptedReader, FailuresPickReaderAndCallNumber) {
  Script script = scripted::VideoAndAudio();
  // With reader -1 the calls are counted overall, so this hits the third creation, whichever
  // reader it would have been.
  script.Fail("Factory.CreateSyncReader", E_OUTOFMEMORY, -1, 3);
  // Counted for reader 1 alone: the two opens of reader 0 below don't use up the count.
  script.Fail("SyncReader.Open", NS_E_PROTECTED_CONTENT, 1, 2);
  Harness h(script);
  auto r0 = MakeReader();
  auto r1 = MakeReader();
  HRESULT third = S_OK;
  auto r2 = MakeReader(&third);
  EXPECT_EQ(third, E_OUTOFMEMORY);
  EXPECT_FALSE(r2);
  EXPECT_EQ(r0->Open(u"/a.wmv"), S_OK);
  EXPECT_EQ(r0->Open(u"/a.wmv"), S_OK);  // only reader 1 fails its reopen
  EXPECT_EQ(r1->Open(u"/a.wmv"), S_OK);
  EXPECT_EQ(r1->Open(u"/a.wmv"), NS_E_PROTECTED_CONTENT);
  // The refused open counts too, in the record as in the log.
  EXPECT_EQ(h.Reader(1).opens, 2);
  EXPECT_EQ(h.Count("reader1.Open(/a.wmv)"), 2);
}

TEST(ScriptedReader, MediaTypeTakesTwoCallsAndPointsAtItsBlock) {
  Harness h(scripted::VideoAndAudio());
  auto reader = MakeReader();
  ASSERT_EQ(reader->Open(u"/a.wmv"), S_OK);
  com::ComPtr<IWMOutputMediaProps> props;
  ASSERT_EQ(reader->GetOutputFormat(0, 1, props.ReleaseAndGetAddressOf()), S_OK);
  uint32_t size = 0;
  ASSERT_EQ(props->GetMediaType(nullptr, &size), S_OK);
  ASSERT_EQ(size, sizeof(WMMediaType) + sizeof(VideoInfoHeader));
  // A separate variable, so that the refused call can't disturb `size`, which the next call passes
  // as the buffer's capacity.
  uint32_t small = size - 1;
  std::vector<uint8_t> buffer(size);
  auto* type = reinterpret_cast<WMMediaType*>(buffer.data());
  EXPECT_EQ(props->GetMediaType(type, &small), scripted::kBufferTooSmall);
  ASSERT_EQ(props->GetMediaType(type, &size), S_OK);
  EXPECT_EQ(type->subtype, WMMEDIASUBTYPE_RGB32);
  // The format pointer leads into the caller's own buffer, right behind the record, so it is valid
  // only as long as `buffer` is neither resized nor destroyed.
  EXPECT_EQ(type->pbFormat, buffer.data() + sizeof(WMMediaType));
  int32_t width;
  // The width follows two 16-byte rectangles, two 4-byte rates, the 8-byte frame time and the
  // bitmap header's 4-byte size: 32 + 8 + 8 + 4 = 52.
  std::memcpy(&width, type->pbFormat + 52, 4);
  EXPECT_EQ(width, 320);

  // What SetMediaType stored is what SetOutputProps records.
  ASSERT_EQ(props->SetMediaType(type), S_OK);
  ASSERT_EQ(reader->SetOutputProps(0, props.Get()), S_OK);
  EXPECT_EQ(h.Reader(0).outputProps[0].Video().bmiHeader.biHeight, 240);
}

TEST(ScriptedReader, RangeAndModeMoveThroughSamples) {
  Script script = scripted::VideoAndAudio();
  auto& compressed = script.streams[0].compressed;
  // Clean points at frames 0, 10, 20, 30 and 40. This has to precede the Harness, which takes the
  // script by value; later edits would go through h.script().
  for (size_t i = 0; i < compressed.size(); ++i)
    compressed[i].flags = i % 10 == 0 ? WM_SF_CLEANPOINT : 0;
  Harness h(script);
  auto reader = MakeReader();
  ASSERT_EQ(reader->Open(u"/a.wmv"), S_OK);
  // Gives the sample's time or, on failure, the HRESULT, which is negative and so can't be
  // mistaken for a time.
  auto next = [&](uint16_t stream) -> int64_t {
    com::ComPtr<INSSBuffer> sample;
    uint64_t time = 0, duration = 0;
    uint32_t flags = 0, output = 0;
    uint16_t number = 0;
    HRESULT hr = reader->GetNextSample(stream, sample.ReleaseAndGetAddressOf(), &time, &duration,
                                       &flags, &output, &number);
    return FAILED(hr) ? hr : static_cast<int64_t>(time);
  };
  EXPECT_EQ(next(1), 0);
  // 2000001 lies inside frame 5, which runs from 2000000 to 2400000, so that frame is delivered
  // although it starts before the range.
  ASSERT_EQ(reader->SetRange(5 * 400000 + 1, 0), S_OK);
  EXPECT_EQ(next(1), 5 * 400000);  // the frame holding the time
  ASSERT_EQ(reader->SetReadStreamSamples(1, 1), S_OK);
  EXPECT_EQ(next(1), 0);  // compressed: the clean point before it
  // Frame 19 starts at 7600000; in compressed mode reading backs up to the clean point at frame
  // 10, time 4000000.
  ASSERT_EQ(reader->SetRange(19 * 400000, 0), S_OK);
  EXPECT_EQ(next(1), 10 * 400000);
  // Changing the mode seeks again from the last range start: the next sample is frame 19, not
  // frame 11 after the one just read.
  ASSERT_EQ(reader->SetReadStreamSamples(1, 0), S_OK);
  EXPECT_EQ(next(1), 19 * 400000);
  // 20000000 is where the last frame, number 49, ends, so no sample holds it. SetRange still
  // succeeds and the read reports the end.
  ASSERT_EQ(reader->SetRange(50 * 400000, 0), S_OK);
  EXPECT_EQ(next(1), NS_E_NO_MORE_SAMPLES);
  EXPECT_EQ(next(7), E_INVALIDARG);
  EXPECT_EQ(h.Reader(0).ranges, (std::vector<uint64_t>{2000001, 7600000, 20000000}));
}

TEST(ScriptedReader, AttributesAnswerSizeThenValue) {
  Script script = scripted::VideoAndAudio();
  script.indexer.attributesAfterIndex = {scripted::QwordAttribute(1, u"NumberOfFrames", 77)};
  Harness h(script);
  auto reader = MakeReader();
  ASSERT_EQ(reader->Open(u"/a.wmv"), S_OK);
  com::ComPtr<IWMHeaderInfo> header;
  ASSERT_EQ(reader->QueryInterface(IID_IWMHeaderInfo, header.ReleaseAndGetVoidAddressOf()), S_OK);
  // `length` goes in as the capacity of `value`, 8 bytes, enough for a QWORD. `stream` is a
  // by-value copy because the call wants its address.
  auto read = [&](uint16_t stream, const char16_t* name, uint64_t* value) {
    WMAttrType type = WMT_TYPE_DWORD;
    uint16_t length = 8;
    return header->GetAttributeByName(&stream, name, &type, reinterpret_cast<uint8_t*>(value),
                                      &length);
  };
  uint64_t value = 0;
  EXPECT_EQ(read(0, u"Duration", &value), S_OK);
  EXPECT_EQ(value, 20000000u);
  // Duration belongs to stream 0, the whole file; asking for it on stream 1 doesn't fall back to
  // that.
  EXPECT_EQ(read(1, u"Duration", &value), scripted::kAttributeNotFound);
  EXPECT_EQ(read(1, u"NumberOfFrames", &value), S_OK);
  EXPECT_EQ(value, 50u);

  // After an index has closed, the indexed value shows.
  class Callback final : public IWMStatusCallback {
   public:
    // Lives on the stack, so Release only counts and never deletes. `statuses` and `thread` are
    // written on the indexer's thread without a lock, so they may be read only after JoinIndexers.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT OnStatus(WMStatus status, HRESULT, WMAttrType, uint8_t*, void*) override {
      statuses.push_back(status);
      thread = std::this_thread::get_id();
      return S_OK;
    }
    std::atomic<uint32_t> refs{0};
    std::vector<WMStatus> statuses;
    std::thread::id thread;
  } callback;
  com::ComPtr<IWMIndexer> indexer;
  ASSERT_EQ(WMCreateIndexer(indexer.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(indexer->StartIndexing(u"/a.wmv", &callback, nullptr), S_OK);
  h.JoinIndexers();
  EXPECT_EQ(callback.statuses,
            (std::vector<WMStatus>{WMT_STARTED, WMT_INDEX_PROGRESS, WMT_CLOSED}));
  EXPECT_NE(callback.thread, std::this_thread::get_id());
  // Back to zero: the indexer returned each reference it took on the callback.
  EXPECT_EQ(callback.refs, 0u);
  // The header interface obtained before indexing shows the new value, with no reopening: entries
  // added by the index win over the script's 50.
  EXPECT_EQ(read(1, u"NumberOfFrames", &value), S_OK);
  EXPECT_EQ(value, 77u);
}

TEST(ScriptedReader, TeardownNamesWhatWasKept) {
  auto h = std::make_unique<Harness>(scripted::VideoAndAudio());
  // The test holds references on purpose and inspects Outstanding() itself, so the destructor's
  // check is switched off.
  h->CheckAtTeardown(false);
  IWMSyncReader* reader = nullptr;
  ASSERT_EQ(WMCreateSyncReader(nullptr, 0, &reader), S_OK);
  ASSERT_EQ(reader->Open(u"/a.wmv"), S_OK);
  IWMProfile* profile = nullptr;
  ASSERT_EQ(reader->QueryInterface(IID_IWMProfile, reinterpret_cast<void**>(&profile)), S_OK);
  // Raw pointers make the release order explicit. The profile has its own count: the reader is
  // destroyed here while its profile is still out, and its record stays readable.
  reader->Release();
  EXPECT_EQ(h->Outstanding(), "reader0.profile holds 1\n");
  EXPECT_TRUE(h->Reader(0).destroyed);
  profile->Release();
  EXPECT_EQ(h->Outstanding(), "");
}

TEST(ScriptedReader, InjectedThrowsAndQueryFailures) {
  Script script = scripted::VideoAndAudio();
  // The call number defaults to 0, so each call throws: kStandard a std::runtime_error,
  // kNonStandard an int, which a handler for std::exception would miss.
  script.Throw("SyncReader.GetOutputCount", scripted::Failure::Throw::kStandard);
  script.Throw("SyncReader.SetRange", scripted::Failure::Throw::kNonStandard);
  script.Fail("SyncReader.QI.Profile", E_NOINTERFACE);
  Harness h(script);
  auto reader = MakeReader();
  ASSERT_EQ(reader->Open(u"/a.wmv"), S_OK);
  uint32_t count = 0;
  EXPECT_THROW(reader->GetOutputCount(&count), std::runtime_error);
  EXPECT_THROW(reader->SetRange(0, 0), int);
  com::ComPtr<IWMProfile> profile;
  EXPECT_EQ(reader->QueryInterface(IID_IWMProfile, profile.ReleaseAndGetVoidAddressOf()),
            E_NOINTERFACE);
  EXPECT_FALSE(profile);
  // Failures name this call "QI.Profile", but the log spells it QueryInterface(IWMProfile), and
  // logs it even when it fails.
  EXPECT_EQ(h.Count("reader0.QueryInterface(IWMProfile)"), 1);
}

}  // namespace
