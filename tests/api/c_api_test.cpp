// The C interface: the same answers as the C++ one, statuses and the thread's last error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tarnwick/tarnwick.h"
#include "tarnwick/tarnwick.hpp"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

TEST(CApi, OpensReadsAndSaysWhy) {
  ::setenv("TARNWICK_PLUGIN", TARNWICK_PLUGIN_PATH, 1);  // what a NULL plug-in picks
  tarnwick_host* host = nullptr;
  ASSERT_EQ(tarnwick_host_new(nullptr, &host), TARNWICK_OK) << tarnwick_last_error();
  EXPECT_STREQ(tarnwick_host_plugin_path(host), TARNWICK_PLUGIN_PATH);
  EXPECT_STREQ(tarnwick_version(), tarnwick::version());

  const std::string path = testmedia::Corpus("elephant.asf");
  tarnwick_media* media = nullptr;
  ASSERT_EQ(tarnwick_open(host, path.c_str(), &media), TARNWICK_OK) << tarnwick_last_error();
  tarnwick_info info;
  ASSERT_EQ(tarnwick_info_get(media, &info), TARNWICK_OK);

  tarnwick::Host cxx(TARNWICK_PLUGIN_PATH);
  tarnwick::Media same = cxx.open(path);
  const auto& v = *same.info().video;
  const auto& a = *same.info().audio;
  EXPECT_TRUE(info.has_video);
  EXPECT_EQ(info.width, v.width);
  EXPECT_EQ(info.height, v.height);
  EXPECT_EQ(info.rate, v.rate);
  EXPECT_EQ(info.scale, v.scale);
  EXPECT_EQ(info.frames, v.frames);
  EXPECT_TRUE(info.has_audio);
  EXPECT_EQ(info.channels, a.channels);
  EXPECT_EQ(info.sample_rate, a.sample_rate);
  EXPECT_EQ(info.audio_frames, a.frames);

  tarnwick_frame* frame = nullptr;
  ASSERT_EQ(tarnwick_frame_get(media, info.frames - 1, &frame), TARNWICK_OK);
  const tarnwick::Picture picture = same.frame(info.frames - 1);
  ASSERT_EQ(frame->stride, picture.stride);
  EXPECT_EQ(
      std::vector<uint8_t>(frame->pixels, frame->pixels + size_t(frame->stride) * frame->height),
      picture.pixels);
  tarnwick_frame_free(frame);
  ASSERT_EQ(tarnwick_frame_at(media, 0.0, &frame), TARNWICK_OK);
  EXPECT_EQ(frame->width, info.width);
  tarnwick_frame_free(frame);

  std::vector<std::vector<float>> buffers(info.channels, std::vector<float>(500));
  std::vector<float*> pointers;
  for (auto& b : buffers) pointers.push_back(b.data());
  uint32_t got = 0;
  ASSERT_EQ(tarnwick_audio_read(media, 100, 500, pointers.data(), &got), TARNWICK_OK);
  EXPECT_EQ(got, 500u);
  EXPECT_EQ(buffers, same.audio(100, 500));

  // Failures: a status, and the thread's last error says what the C++ interface says.
  EXPECT_EQ(tarnwick_frame_get(media, info.frames, &frame), TARNWICK_E_ARGUMENT);
  EXPECT_EQ(frame, nullptr);
  EXPECT_THAT(tarnwick_last_error(), HasSubstr("past the end"));
  const std::string text = testmedia::TempDir("c-api") + "/notes.wmv";
  std::ofstream(text) << "not a media file";
  tarnwick_media* bad = nullptr;
  EXPECT_EQ(tarnwick_open(host, text.c_str(), &bad), TARNWICK_E_PLUGIN);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(tarnwick_last_result(), 31);
  try {
    cxx.open(text);
  } catch (const tarnwick::Error& e) {
    EXPECT_STREQ(tarnwick_last_error(), e.what());
  }
  EXPECT_EQ(tarnwick_open(host, nullptr, &bad), TARNWICK_E_ARGUMENT);
  EXPECT_EQ(tarnwick_open(nullptr, text.c_str(), &bad), TARNWICK_E_ARGUMENT);
  EXPECT_EQ(tarnwick_info_get(media, nullptr), TARNWICK_E_ARGUMENT);
  EXPECT_EQ(tarnwick_audio_read(media, 0, 10, nullptr, &got), TARNWICK_E_ARGUMENT);
  tarnwick_host* other = nullptr;
  EXPECT_EQ(tarnwick_host_new(FAKE_PLUGIN, &other), TARNWICK_E_LOAD);
  EXPECT_EQ(other, nullptr);

  tarnwick_close(media);
  tarnwick_host_free(host);
}

TEST(CApi, APlugInStartedAgainAfterEveryHostWent) {
  for (int round = 0; round < 3; ++round) {
    tarnwick_host* host = nullptr;
    ASSERT_EQ(tarnwick_host_new(TARNWICK_PLUGIN_PATH, &host), TARNWICK_OK) << tarnwick_last_error();
    tarnwick_media* media = nullptr;
    ASSERT_EQ(tarnwick_open(host, TARNWICK_SOURCE_DIR "/samples/sample.wmv", &media), TARNWICK_OK)
        << tarnwick_last_error();
    tarnwick_frame* frame = nullptr;
    EXPECT_EQ(tarnwick_frame_get(media, 3, &frame), TARNWICK_OK);
    tarnwick_frame_free(frame);
    tarnwick_close(media);
    tarnwick_host_free(host);
  }
}

}  // namespace
