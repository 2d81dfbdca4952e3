// Many files open at once, on several hosts, read from several threads: each thread's frames and
// audio are those that one file read alone gives.
#include <gtest/gtest.h>

#include <thread>

#include "tarnwick/tarnwick.hpp"
#include "tests/media/media.h"

namespace {

// What one reading of a file gave. The defaulted comparison covers every frame and every sample,
// so two readings are equal only if nothing differs.
struct Read {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<float>> audio;
  bool operator==(const Read&) const = default;
};

// Reads at most the first 12 frames, in order, and then asks for 8192 sample frames from the
// start. A stream the file lacks leaves its vector empty, so files of only audio compare correctly
// too.
Read ReadSome(tarnwick::Media& media) {
  Read read;
  if (const auto& v = media.info().video) {
    for (int64_t n = 0; n < std::min<int64_t>(v->frames, 12); ++n)
      read.frames.push_back(media.frame(n).pixels);
  }
  if (media.info().audio) read.audio = media.audio(0, 8192);
  return read;
}

TEST(ApiThreads, ManyFilesOnSeveralHostsReadFromSeveralThreads) {
  const std::vector<std::string> files = {
      testmedia::Corpus("elephant.asf"),
      testmedia::Corpus("wmv1-208x160-vfr-par40x39-moviemaker.wmv"),
      testmedia::Corpus("wmv2-160x112-wmavoice-8k.wmv"),
      testmedia::Corpus("lossless.wma"),
      TARNWICK_SOURCE_DIR "/samples/sample.wmv",
  };
  std::vector<tarnwick::Host> hosts;
  for (int i = 0; i < 3; ++i) hosts.emplace_back(TARNWICK_PLUGIN_PATH);
  // Each file read alone first.
  std::vector<Read> alone;
  for (const auto& file : files) {
    // The media goes out of scope on each turn, so the reference readings are made with one file
    // open at a time.
    tarnwick::Media media = hosts[0].open(file);
    alone.push_back(ReadSome(media));
  }
  // Then eight of each open at once, spread over the hosts and opened from the threads too.
  constexpr int kCopies = 8;
  constexpr int kThreads = 4;
  // The outer vectors get their full size before any thread starts, and each thread touches only
  // the element at its own index. That is why no lock is needed; growing them from a thread would
  // break this.
  std::vector<std::vector<tarnwick::Media>> open(kThreads);
  std::vector<std::vector<size_t>> which(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        // Threads take every fourth index: of 5 * 8 = 40 openings, thread 1 takes 1, 5, 9 and so
        // on, ten in all. As 5 files and 3 hosts share no factor, every file gets opened on every
        // host.
        for (int i = t; i < int(files.size()) * kCopies; i += kThreads) {
          open[size_t(t)].push_back(
              hosts[size_t(i) % hosts.size()].open(files[size_t(i) % files.size()]));
          // Added only after the open succeeded, so which[t][k] names the file behind open[t][k].
          which[size_t(t)].push_back(size_t(i) % files.size());
        }
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process, so its text is
        // kept and checked after the join.
        failures[size_t(t)] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The joined threads are dropped so that the second round can fill the same vector.
  threads.clear();
  for (const auto& f : failures) ASSERT_EQ(f, "");
  size_t total = 0;
  for (const auto& list : open) total += list.size();
  ASSERT_EQ(total, files.size() * kCopies);

  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (size_t k = 0; k < open[size_t(t)].size(); ++k) {
          // These are new threads, so each media is read on a different thread from the one that
          // opened it.
          if (!(ReadSome(open[size_t(t)][k]) == alone[which[size_t(t)][k]])) ++wrong[size_t(t)];
        }
      } catch (const std::exception& e) {
        failures[size_t(t)] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
    EXPECT_EQ(wrong[size_t(t)], 0) << "thread " << t;
  }
}

TEST(ApiThreads, ChosenStreamsReadFromThreadsBesideThePlugIn) {
  const std::string five = testmedia::Corpus("wmav2-five-audio-languages-marker.wma");
  const std::vector<std::string> languages = {"fre", "ger", "jpn", "por", "eng"};
  tarnwick::Host host(TARNWICK_PLUGIN_PATH);
  std::vector<std::vector<std::vector<float>>> alone;
  // Number 0 leaves the choice to the language.
  for (const auto& language : languages)
    alone.push_back(host.open(five, {0, language}).audio(0, 60000));
  // If the language were ignored, all the readings would be equal and the comparisons below would
  // prove nothing about the choice.
  for (size_t i = 1; i < alone.size(); ++i) ASSERT_NE(alone[i], alone[0]) << languages[i];
  tarnwick::Media video = host.open(TARNWICK_SOURCE_DIR "/samples/sample.wmv");
  const Read pictures = ReadSome(video);
  std::vector<tarnwick::Media> media;
  for (const auto& language : languages) media.push_back(host.open(five, {0, language}));
  // One slot per language and a last one for the thread that reads the video.
  std::vector<std::string> failures(languages.size() + 1);
  // Integers and not bools: vector<bool> packs its elements into shared bytes, so threads writing
  // neighbouring ones would race.
  std::vector<int> same(languages.size() + 1, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < languages.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        same[i] = media[i].audio(0, 60000) == alone[i];
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  threads.emplace_back([&] {  // the plug-in decodes meanwhile
    try {
      tarnwick::Media again = host.open(TARNWICK_SOURCE_DIR "/samples/sample.wmv");
      same.back() = ReadSome(again) == pictures;
    } catch (const std::exception& e) {
      failures.back() = e.what();
    }
  });
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < same.size(); ++i) {
    EXPECT_EQ(failures[i], "") << i;
    EXPECT_TRUE(same[i]) << i;
  }
}

}  // namespace
