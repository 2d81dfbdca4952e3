// What each stream is comes from the file's own stream type: still images, script commands and
// binary data are not video or audio, whatever FFmpeg makes of them, and each still has an
// output that answers GetType.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine_reader/reader_support.h"
#include "tests/media/image_stream.h"
#include "tests/media/media.h"

namespace {

using namespace readertest;

struct Kind {
  uint16_t number;
  GUID major;
};

TEST(ReaderStreams, EachStreamHasTheMajorTypeOfItsStreamType) {
  struct Row {
    std::string path;
    std::vector<Kind> kinds;  // in output order
  } rows[] = {
      {testmedia::ImageStreamFile(), {{1, WMMEDIATYPE_Image}, {2, WMMEDIATYPE_Audio}}},
      {testmedia::ImageStreamFile(false), {{1, WMMEDIATYPE_Image}}},
      {testmedia::Corpus("mp3-in-asf-with-jfif-image-stream.wma"),
       {{1, WMMEDIATYPE_Image}, {2, WMMEDIATYPE_Audio}}},
      {testmedia::Corpus("mp3-in-asf-with-binary-stream.asf"),
       {{2, WMMEDIATYPE_Unknown}, {1, WMMEDIATYPE_Audio}}},
      {testmedia::Corpus("wvc1-120x80-streamed-markers-command-stream.wmv"),
       {{2, WMMEDIATYPE_Video}, {4, WMMEDIATYPE_Script}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto reader = OpenOrFail(row.path);
    ASSERT_TRUE(reader);
    const auto streams = Streams(reader.Get());
    ASSERT_EQ(streams.size(), row.kinds.size());
    for (size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(streams[i].number, row.kinds[i].number);
      EXPECT_EQ(streams[i].output, i);
      EXPECT_EQ(com::GuidToString(streams[i].major), com::GuidToString(row.kinds[i].major));
      EXPECT_GT(streams[i].bitrate, 0u) << "stream " << streams[i].number;
      // An output that is not video or audio offers no decoded format.
      uint32_t formats = 0;
      ASSERT_EQ(reader->GetOutputFormatCount(streams[i].output, &formats), S_OK);
      const bool media =
          streams[i].major == WMMEDIATYPE_Video || streams[i].major == WMMEDIATYPE_Audio;
      EXPECT_EQ(formats > 0, media) << "stream " << streams[i].number;
    }
  }
}

TEST(ReaderStreams, AnImageStreamBesideAudioLeavesTheAudioWhole) {
  auto reader = OpenOrFail(testmedia::ImageStreamFile());
  ASSERT_TRUE(reader);
  ChooseFormat(reader.Get(), 1, WMMEDIASUBTYPE_PCM);
  std::vector<int16_t> got;
  for (const auto& s : ReadAll(reader.Get(), 2)) {
    const auto* p = reinterpret_cast<const int16_t*>(s.bytes.data());
    got.insert(got.end(), p, p + s.bytes.size() / 2);
  }
  EXPECT_EQ(got, testmedia::ImageStreamAudio());
  // The picture is still there, as the compressed sample it is.
  ASSERT_EQ(reader->SetRange(0, 0), S_OK);
  const auto picture = Next(reader.Get(), 1);
  ASSERT_TRUE(picture);
  ASSERT_GE(picture->bytes.size(), 2u);
  EXPECT_EQ(picture->bytes[0], 0xFF);
  EXPECT_EQ(picture->bytes[1], 0xD8);  // a JPEG's start of image
}

}  // namespace
