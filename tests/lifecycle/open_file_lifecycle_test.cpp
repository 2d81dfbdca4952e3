// The object's life as a host drives it on an opened file: the queries on it, a release that
// keeps the audio position for the next open, and the close.
#include <gtest/gtest.h>

#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "importer/tarnwick.h"
#include "tests/support/scripted_reader.h"

namespace {

scripted::Script AudioOnly() {
  scripted::Script script = scripted::VideoAndAudio();
  script.streams.erase(script.streams.begin());
  return script;
}

TEST(OpenFileLifecycle, QueriesOnAnAudioOnlyFile) {
  scripted::Harness harness(AudioOnly());
  hostkit::Host host(&xImportEntry);
  hostkit::File file("/media/tune.wma");
  ASSERT_EQ(host.Open(file), kImportDone) << harness.CallText();
  int32_t width = -1, height = -1;
  EXPECT_EQ(host.FrameSize(file, &width, &height), kImportDone);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  uint32_t format = 0;
  EXPECT_EQ(host.PixelFormat(file, 0, &format), kImportDone);
  EXPECT_EQ(format, kPixelFormatBGRA) << "a constant, whatever the file holds";
  EXPECT_EQ(host.PixelFormat(file, 1, &format), kImportBadIndex);
  EXPECT_EQ(host.Close(file), kImportDone);
}

TEST(OpenFileLifecycle, ReleaseSavesTheAudioPositionAndCloseEndsIt) {
  scripted::Harness harness(scripted::VideoAndAudio());
  hostkit::Host host(&xImportEntry);
  hostkit::File file("/media/clip.wmv");
  ASSERT_EQ(host.Open(file), kImportDone) << harness.CallText();
  auto* importer = static_cast<Tarnwick::Tarnwick*>(file.privateData);
  ASSERT_NE(importer, nullptr);
  importer->audio.handler.nextPosition = 24000;  // as if half a second had been read
  ASSERT_EQ(host.Release(file), kImportDone);
  EXPECT_EQ(importer->video.reader.Get(), nullptr);
  EXPECT_EQ(importer->audio.reader.Get(), nullptr);
  EXPECT_EQ(importer->audio.savedPosition, 24000);
  EXPECT_EQ(host.Release(file), kImportDone) << "a second release finds nothing to do";

  ASSERT_EQ(host.Open(file), kImportDone);
  EXPECT_EQ(importer->audio.handler.nextPosition, 24000) << "the next open restores it";
  EXPECT_EQ(host.Close(file), kImportDone);
  EXPECT_EQ(harness.Outstanding(), "");
}

}  // namespace
