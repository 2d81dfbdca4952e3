// The host and one file of the delivery suites: frames and audio through xImportEntry and the
// host kit, on the real engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "hostkit/hostkit.h"
#include "tests/media/media.h"

namespace deliverytest {

class DeliveryEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    testmedia::UseCache(testmedia::TempDir("delivery-cache"));
    ASSERT_EQ(kImportDone, host.Startup());
  }
  void TearDown() override {
    if (file && file->privateData) host.Close(*file);
    host.Shutdown();
  }
  // A file opened in place of any before it.
  void Open(const std::string& path) {
    if (file && file->privateData) host.Close(*file);
    file = std::make_unique<hostkit::File>(path);
    ASSERT_EQ(kImportDone, host.Open(*file)) << path;
    ASSERT_EQ(kImportDone, host.FileInfo(*file));
  }
  int64_t FrameCount() const {
    return file->info.videoScale ? file->info.videoDuration / file->info.videoScale : 0;
  }
  // Frame n as the host gets it, upright; empty on failure.
  std::vector<uint8_t> Frame(int64_t n) {
    hostkit::FetchResult r = host.FetchFrame(*file, n);
    EXPECT_EQ(kImportDone, r.result) << "frame " << n;
    if (r.result != kImportDone || !r.frame) return {};
    EXPECT_TRUE(r.frame->PaddingUntouched());
    return r.frame->Upright();
  }

  hostkit::Host host{&xImportEntry};
  std::unique_ptr<hostkit::File> file;
};

}  // namespace deliverytest
