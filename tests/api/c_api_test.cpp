// The C interface: the same answers as the C++ one, statuses and the thread's last error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tarnwick/tarnwick.h"
#include "tarnwick/tarnwick.hpp"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

// `count` sample frames from `start` through the C interface, one vector per channel.
std::vector<std::vector<float>> ReadC(tarnwick_media* media, uint32_t channels, int64_t start,
                                      uint32_t count) {
  // The pointers stay valid because the buffers are not resized after they are taken. The checks
  // below expect exactly `count` sample frames, so callers must ask for a range that lies wholly
  // inside the file.
  std::vector<std::vector<float>> buffers(channels, std::vector<float>(count));
  std::vector<float*> pointers;
  for (auto& b : buffers) pointers.push_back(b.data());
  uint32_t got = 0;
  EXPECT_EQ(tarnwick_audio_read(media, start, count, pointers.data(), &got), TARNWICK_OK)
      << tarnwick_last_error();
  EXPECT_EQ(got, count);
  return buffers;
}

TEST(CApi, OpensReadsAndSaysWhy) {
  ::setenv("TARNWICK_PLUGIN", TARNWICK_PLUGIN_PATH, 1);  // what a NULL plug-in picks
  tarnwick_host* host = nullptr;
  ASSERT_EQ(tarnwick_host_new(nullptr, &host), TARNWICK_OK) << tarnwick_last_error();
  // With no path given, the host must report the one taken from the environment variable set
  // above.
  EXPECT_STREQ(tarnwick_host_plugin_path(host), TARNWICK_PLUGIN_PATH);
  EXPECT_STREQ(tarnwick_version(), tarnwick::version());

  const std::string path = testmedia::Corpus("elephant.asf");
  tarnwick_media* media = nullptr;
  ASSERT_EQ(tarnwick_open(host, path.c_str(), &media), TARNWICK_OK) << tarnwick_last_error();
  tarnwick_info info;
  ASSERT_EQ(tarnwick_info_get(media, &info), TARNWICK_OK);

  // A second host, made through the C++ interface in the same process, supplies the expected
  // values for the same file.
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
  // Must match before the pixels are compared, since the stride sets how many bytes are read from
  // the frame.
  ASSERT_EQ(frame->stride, picture.stride);
  EXPECT_EQ(
      std::vector<uint8_t>(frame->pixels, frame->pixels + size_t(frame->stride) * frame->height),
      picture.pixels);
  // Every frame handed out is freed by the caller, and here before the pointer is reused for the
  // next call.
  tarnwick_frame_free(frame);
  ASSERT_EQ(tarnwick_frame_at(media, 0.0, &frame), TARNWICK_OK);
  EXPECT_EQ(frame->width, info.width);
  tarnwick_frame_free(frame);

  EXPECT_EQ(ReadC(media, info.channels, 100, 500), same.audio(100, 500));

  // Failures: a status, and the thread's last error says what the C++ interface says.
  EXPECT_EQ(tarnwick_frame_get(media, info.frames, &frame), TARNWICK_E_ARGUMENT);
  // The pointer still held the address of the frame freed above, so null here shows that the
  // failing call itself cleared it.
  EXPECT_EQ(frame, nullptr);
  EXPECT_THAT(tarnwick_last_error(), HasSubstr("past the end"));
  const std::string text = testmedia::TempDir("c-api") + "/notes.wmv";
  std::ofstream(text) << "not a media file";
  tarnwick_media* bad = nullptr;
  EXPECT_EQ(tarnwick_open(host, text.c_str(), &bad), TARNWICK_E_PLUGIN);
  EXPECT_EQ(bad, nullptr);
  // The same result the C++ interface gives for a text file. It is read before another C call can
  // fail and replace it.
  EXPECT_EQ(tarnwick_last_result(), 31);
  try {
    cxx.open(text);
  } catch (const tarnwick::Error& e) {
    // The C call that failed last is still the opening of this file, so its stored message can be
    // set against the exception's text.
    EXPECT_STREQ(tarnwick_last_error(), e.what());
  }
  // A null path, host, info or buffer list must come back as an argument error and not crash.
  EXPECT_EQ(tarnwick_open(host, nullptr, &bad), TARNWICK_E_ARGUMENT);
  EXPECT_EQ(tarnwick_open(nullptr, text.c_str(), &bad), TARNWICK_E_ARGUMENT);
  EXPECT_EQ(tarnwick_info_get(media, nullptr), TARNWICK_E_ARGUMENT);
  uint32_t got = 0;
  EXPECT_EQ(tarnwick_audio_read(media, 0, 10, nullptr, &got), TARNWICK_E_ARGUMENT);
  tarnwick_host* other = nullptr;
  // The first host is still alive, so its plug-in occupies the process and another is refused,
  // with the out pointer left null.
  EXPECT_EQ(tarnwick_host_new(FAKE_PLUGIN, &other), TARNWICK_E_LOAD);
  EXPECT_EQ(other, nullptr);

  tarnwick_close(media);
  tarnwick_host_free(host);
}

TEST(CApi, ListsAndChoosesAudioStreams) {
  const std::string path = testmedia::Corpus("wmav2-five-audio-languages-marker.wma");
  tarnwick_host* host = nullptr;
  ASSERT_EQ(tarnwick_host_new(TARNWICK_PLUGIN_PATH, &host), TARNWICK_OK) << tarnwick_last_error();
  tarnwick_media* media = nullptr;
  ASSERT_EQ(tarnwick_open(host, path.c_str(), &media), TARNWICK_OK) << tarnwick_last_error();
  tarnwick::Host cxx(TARNWICK_PLUGIN_PATH);
  tarnwick::Media same = cxx.open(path);
  const std::vector<tarnwick::AudioStream> listed = same.audio_streams();

  uint32_t count = 0;
  ASSERT_EQ(tarnwick_audio_stream_count(media, &count), TARNWICK_OK) << tarnwick_last_error();
  // Ends the test on a mismatch because the loop indexes the C++ list with the C count.
  ASSERT_EQ(count, listed.size());
  for (uint32_t i = 0; i < count; ++i) {
    tarnwick_audio_stream s{};
    // The caller states how large its struct is, and the library writes no further than that; the
    // shorter struct below depends on it.
    s.size = sizeof s;
    ASSERT_EQ(tarnwick_audio_stream_get(media, i, &s), TARNWICK_OK) << tarnwick_last_error();
    const tarnwick::AudioStream& e = listed[i];
    EXPECT_EQ(s.size, sizeof s);
    EXPECT_EQ(s.number, e.number);
    EXPECT_STREQ(s.language, e.language.c_str());
    EXPECT_STREQ(s.language_name, e.language_name.c_str());
    EXPECT_STREQ(s.codec, e.codec.c_str());
    EXPECT_STREQ(s.codec_long_name, e.codec_long_name.c_str());
    EXPECT_EQ(s.channels, e.channels);
    EXPECT_EQ(s.sample_rate, e.sample_rate);
    EXPECT_EQ(s.frames, e.frames);
    EXPECT_EQ(s.is_default, e.is_default);
    EXPECT_EQ(s.is_chosen, e.is_chosen);
    EXPECT_STREQ(s.error, "");
  }
  // A caller built against a shorter struct gets what it knows and nothing past it.
  struct {
    // The real struct followed by eight spare bytes, so that a write past its end would show up as
    // well.
    tarnwick_audio_stream head;
    char after[8];
  } shorter;
  // Fills everything with a known pattern, so that any byte the call writes where it should not
  // can be seen.
  std::memset(&shorter, 0x5A, sizeof shorter);
  // Claims a struct that ends just before `language`, as a caller would that knows only the fields
  // ahead of it.
  shorter.head.size = offsetof(tarnwick_audio_stream, language);
  ASSERT_EQ(tarnwick_audio_stream_get(media, 1, &shorter.head), TARNWICK_OK);
  EXPECT_EQ(shorter.head.number, listed[1].number);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&shorter);
  // From the claimed end through the spare bytes, the pattern must be untouched.
  for (size_t i = offsetof(tarnwick_audio_stream, language); i < sizeof shorter; ++i)
    ASSERT_EQ(bytes[i], 0x5A) << "byte " << i;
  // Two bytes is too little to be accepted, unlike the cut at `language`, which gets a partial
  // answer.
  shorter.head.size = 2;
  EXPECT_EQ(tarnwick_audio_stream_get(media, 0, &shorter.head), TARNWICK_E_ARGUMENT);
  tarnwick_audio_stream past{};
  past.size = sizeof past;
  // Indexes run from 0 to count - 1, so the count itself is the first one refused.
  EXPECT_EQ(tarnwick_audio_stream_get(media, count, &past), TARNWICK_E_ARGUMENT);

  // Chosen by language: the info and the samples are the C++ interface's.
  ASSERT_EQ(tarnwick_audio_choose(media, 0, "ja"), TARNWICK_OK) << tarnwick_last_error();
  // Both interfaces make the same choice, each on its own media, so that the readings below can be
  // compared.
  same.choose_audio({0, "ja"});
  tarnwick_info info;
  ASSERT_EQ(tarnwick_info_get(media, &info), TARNWICK_OK);
  EXPECT_EQ(info.audio_frames, same.info().audio->frames);
  EXPECT_EQ(ReadC(media, info.channels, 40000, 3000), same.audio(40000, 3000));
  for (uint32_t i = 0; i < count; ++i) {
    tarnwick_audio_stream s{};
    s.size = sizeof s;
    ASSERT_EQ(tarnwick_audio_stream_get(media, i, &s), TARNWICK_OK);
    // Japanese is stream number 4 in this file. The test goes by that number and not by the index
    // i, and the flag must be off for the others.
    EXPECT_EQ(s.is_chosen, s.number == 4) << s.number;
  }

  // Unmet: a status of its own and the C++ interface's words; the choice stays.
  EXPECT_EQ(tarnwick_audio_choose(media, 0, "swe"), TARNWICK_E_STREAM);
  try {
    same.choose_audio({0, "swe"});
  } catch (const tarnwick::Error& e) {
    EXPECT_STREQ(tarnwick_last_error(), e.what());
  }
  // The message lists what the file does have, so a caller can choose again from it.
  EXPECT_THAT(tarnwick_last_error(), HasSubstr("#4 Japanese (ja)"));
  // ASF stream numbers end at 127: 12 is a possible number that this file lacks, while 128 can
  // never be one and is an argument error.
  EXPECT_EQ(tarnwick_audio_choose(media, 12, nullptr), TARNWICK_E_STREAM);
  EXPECT_EQ(tarnwick_audio_choose(media, 128, nullptr), TARNWICK_E_ARGUMENT);
  // A number and a language together are refused; a choice is made by one or the other.
  EXPECT_EQ(tarnwick_audio_choose(media, 3, "fr"), TARNWICK_E_ARGUMENT);
  EXPECT_EQ(tarnwick_audio_choose(nullptr, 3, nullptr), TARNWICK_E_ARGUMENT);
  // After all the refused choices, the samples must still be those of the Japanese stream.
  EXPECT_EQ(ReadC(media, info.channels, 40000, 3000), same.audio(40000, 3000));

  // Neither: the plug-in's own again.
  ASSERT_EQ(tarnwick_audio_choose(media, 0, nullptr), TARNWICK_OK);
  // An empty choice matches number 0 with a null language in C: both drop the earlier selection.
  same.choose_audio({});
  EXPECT_EQ(ReadC(media, info.channels, 0, 3000), same.audio(0, 3000));
  EXPECT_EQ(tarnwick_audio_stream_count(nullptr, &count), TARNWICK_E_ARGUMENT);
  EXPECT_EQ(tarnwick_audio_stream_count(media, nullptr), TARNWICK_E_ARGUMENT);

  tarnwick_close(media);
  tarnwick_host_free(host);
}

TEST(CApi, APlugInStartedAgainAfterEveryHostWent) {
  // Each round closes its media and frees the only host this test holds, so the next
  // tarnwick_host_new has to bring the plug-in up again. A single round would not show state left
  // over from the one before.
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
