// Sequential reads of an indexed file decode on lanes, each on every n-th run of groups of
// pictures: the frames and their times are those of one decoder, every call that moves the reader
// stops them all, the lanes and what they hold follow the processors and a bound in bytes, and
// fewer than three processors keep to one decoder.
#include "engine/decode/leapfrog.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/decode/picture_pool.h"
#include "engine/decode/scale.h"
#include "engine/engine.h"
#include "engine/index/frame_index.h"
#include "engine/utf16_path.h"
#include "tests/engine_reader/reader_support.h"
#include "tests/media/media.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace {

using namespace readertest;
using wmsdk::engine::GetStats;

class Leapfrogging : public ::testing::Test {
 protected:
  void SetUp() override {
    testmedia::UseCache(testmedia::TempDir("leapfrog-cache"));
    wmsdk::engine::ClearFrameIndexCache();
  }
  void TearDown() override { wmsdk::engine::ClearFrameIndexCache(); }

  static void Index(const std::string& path, uint16_t stream) {
    std::string error;
    ASSERT_TRUE(wmsdk::engine::BuildFrameIndex(path, stream, nullptr, &error)) << error;
  }
  static bool TwoDecodersAllowed() { return wmsdk::engine::AvailableProcessors() >= 3; }
};

void ExpectSame(const std::vector<Sample>& got, const std::vector<Sample>& want,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].time, want[i].time) << what << " frame " << i;
    ASSERT_EQ(got[i].duration, want[i].duration) << what << " frame " << i;
    ASSERT_EQ(got[i].flags, want[i].flags) << what << " frame " << i;
    ASSERT_EQ(got[i].bytes, want[i].bytes) << what << " frame " << i;
  }
}

// Eight seconds of video in groups of `gop` pictures, made once per test run.
std::string Made(const std::string& name, const std::string& codec, int gop,
                 const std::string& size = "160x120", int seconds = 8) {
  const std::string path = testmedia::TempDir("leapfrog-media") + "/" + name;
  return testmedia::MadeBy("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                               ":rate=25 -t " + std::to_string(seconds) + " -c:v " + codec +
                               " -g " + std::to_string(gop) + " -f asf -y {out}",
                           path);
}

// A copy of `path` with bytes in the middle of its data overwritten.
std::string Damaged(const std::string& path) {
  const std::string copy = path + ".damaged.wmv";
  std::vector<uint8_t> bytes = testmedia::ReadAll(path);
  std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2), 2900, uint8_t{0xff});
  testmedia::WriteAll(copy, bytes);
  return copy;
}

TEST_F(Leapfrogging, GivesTheFramesOfOneDecoder) {
  struct Case {
    std::string path;
    bool engages;  // more than one run of groups after the first key frame ahead
  };
  const std::string wmv8 = Made("wmv2.wmv", "wmv2", 12);
  const Case cases[] = {
      {wmv8, true},
      {Made("wmv1.wmv", "wmv1", 12), true},
      {Made("msmpeg4.asf", "msmpeg4", 12, "175x97"), true},
      // WMV 8 whose key frames lean on the pictures before them: each run starts as a seek does.
      {Made("wmv2-loop.wmv", "wmv2 -flags +loop", 12), true},
      {testmedia::Corpus("wmv2-160x112-wmavoice-8k.wmv"), true},
      {Made("wmv2-one-group.wmv", "wmv2", 250), false},
      // A damaged packet in mid-stream: the frames it held are not the index's, and from there
      // one decoder goes on.
      {Damaged(wmv8), true},
  };
  for (const Case& c : cases) {
    wmsdk::engine::ClearFrameIndexCache();
    std::vector<Sample> truth;
    uint16_t stream = 0;
    {
      auto reader = OpenOrFail(c.path);
      stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
      truth = ReadAll(reader.Get(), stream);  // no index: one decoder
    }
    ASSERT_GT(truth.size(), 2u) << c.path;
    Index(c.path, stream);
    const int64_t before = GetStats().leapfrogFrames;
    auto reader = OpenOrFail(c.path);
    ExpectSame(ReadAll(reader.Get(), stream), truth, c.path);
    const int64_t given = GetStats().leapfrogFrames - before;
    if (c.engages && TwoDecodersAllowed()) {
      EXPECT_GT(given, 0) << c.path;
    } else {
      EXPECT_EQ(given, 0) << c.path;
    }
  }
}

// Plays `path` through every call that moves the reader, each frame checked against one
// decoder's.
void ExpectHandOversExact(const std::string& path, size_t step) {
  std::vector<Seen> truth;
  uint16_t stream = 0;
  {
    auto reader = OpenOrFail(path);
    stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    while (auto s = Next(reader.Get(), stream)) truth.push_back(SeenOf(*s));
  }
  const size_t n = truth.size();
  ASSERT_GT(n, 2 * step) << path;
  std::string error;
  ASSERT_TRUE(wmsdk::engine::BuildFrameIndex(path, stream, nullptr, &error)) << error;
  const auto plays = [&](IWMSyncReader* reader, size_t first, size_t count) {
    for (size_t i = first; i < std::min(first + count, n); ++i) {
      auto s = Next(reader, stream);
      ASSERT_TRUE(s) << path << " frame " << i;
      const Seen seen = SeenOf(*s);
      ASSERT_EQ(seen.time, truth[i].time) << path << " frame " << i;
      ASSERT_EQ(seen.bytes, truth[i].bytes) << path << " frame " << i;
    }
  };
  const auto before = GetStats();
  {
    auto reader = OpenOrFail(path);
    // Far enough into playback that the lanes are on runs ahead, then a range: forwards, into
    // what was decoded ahead, backwards, to the end.
    plays(reader.Get(), 0, step);
    for (size_t at : {2 * step, 2 * step - 2, size_t{10}, size_t{0}, n - 4}) {
      ASSERT_EQ(reader->SetRange(truth[at].time, 0), S_OK);
      plays(reader.Get(), at, step);
    }
    HRESULT hr = S_OK;
    EXPECT_FALSE(Next(reader.Get(), stream, &hr));
    EXPECT_EQ(hr, NS_E_NO_MORE_SAMPLES);
    // A switch of mode and back starts at the range.
    ASSERT_EQ(reader->SetRange(truth[10].time, 0), S_OK);
    plays(reader.Get(), 10, step);
    ASSERT_EQ(reader->SetReadStreamSamples(stream, 1), S_OK);
    ASSERT_TRUE(Next(reader.Get(), stream));
    ASSERT_EQ(reader->SetReadStreamSamples(stream, 0), S_OK);
    plays(reader.Get(), 10, step);
    // Closed mid-playback, then opened again: from the start.
    ASSERT_EQ(reader->Close(), S_OK);
    EXPECT_EQ(GetStats().leapfrogDecoders, before.leapfrogDecoders);
    ASSERT_EQ(reader->Open(wmsdk::engine::Utf16FromPath(path).c_str()), S_OK);
    plays(reader.Get(), 0, step);
  }  // released while the lanes decode ahead
  const auto after = GetStats();
  EXPECT_EQ(after.leapfrogDecoders, before.leapfrogDecoders);
  EXPECT_EQ(after.liveReaders, before.liveReaders);
  EXPECT_EQ(after.openReaders, before.openReaders);
  EXPECT_EQ(after.liveSamples, before.liveSamples);
  if (wmsdk::engine::AvailableProcessors() >= 3) {
    EXPECT_GT(after.leapfrogFrames, before.leapfrogFrames) << path;
  }
}

TEST_F(Leapfrogging, EveryCallThatMovesTheReaderStopsEveryLane) {
  ExpectHandOversExact(Made("wmv2.wmv", "wmv2", 12), 60);
}

TEST_F(Leapfrogging, EveryCallThatMovesTheReaderStopsEveryLaneAt720p) {
  ExpectHandOversExact(Made("wmv2-720p.wmv", "wmv2", 12, "1280x720"), 60);
}

// Short groups, so that a lane's queue of a few 2160p pictures holds a run.
TEST_F(Leapfrogging, EveryCallThatMovesTheReaderStopsEveryLaneAt2160p) {
  ExpectHandOversExact(Made("wmv2-2160p.wmv", "wmv2", 4, "3840x2160", 2), 22);
}

// Reads from the stream's start are taken for playback and get lanes at once; a few frames read
// after a seek elsewhere open none.
TEST_F(Leapfrogging, LanesStartAtOnceFromTheStartAndOnlyLaterAfterASeek) {
  const std::string path = Made("wmv2-g4.wmv", "wmv2", 4);
  uint16_t stream = 0;
  std::vector<Sample> truth;
  {
    auto reader = OpenOrFail(path);
    stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    truth = ReadAll(reader.Get(), stream);
  }
  ASSERT_GT(truth.size(), 150u);
  Index(path, stream);
  auto reader = OpenOrFail(path);
  const auto plays = [&](size_t first, size_t count) {
    for (size_t i = first; i < first + count; ++i) {
      auto s = Next(reader.Get(), stream);
      ASSERT_TRUE(s) << "frame " << i;
      ASSERT_EQ(s->time, truth[i].time) << "frame " << i;
      ASSERT_EQ(s->bytes, truth[i].bytes) << "frame " << i;
    }
  };
  const int64_t before = GetStats().leapfrogFrames;
  plays(0, 12);
  const int64_t fromStart = GetStats().leapfrogFrames - before;
  ASSERT_EQ(reader->SetRange(truth[100].time, 0), S_OK);
  const int64_t beforeSeek = GetStats().leapfrogFrames;
  plays(100, 12);
  EXPECT_EQ(GetStats().leapfrogFrames, beforeSeek);
  if (TwoDecodersAllowed()) {
    EXPECT_GT(fromStart, 0);
  }
}

TEST(LeapfrogPlan, LanesFollowTheProcessorsAndStayWithinTheBound) {
  using wmsdk::engine::kDecodedBytes;
  using wmsdk::engine::kDecoderPictures;
  struct Case {
    const char* what;
    size_t picture;
    size_t group;
    int processors;
    int lanes;  // expected; 0: one decoder alone
  };
  constexpr size_t k720 = 1280 * 720 * 3 / 2, k2160 = 3840 * 2160 * 3 / 2;
  const Case cases[] = {
      {"720p, 2 processors", k720, 12, 2, 0},
      {"720p, 3 processors", k720, 12, 3, 2},
      {"720p, 4 processors", k720, 12, 4, 3},
      {"720p, 15 processors", k720, 12, 15, 7},
      {"720p, 64 processors", k720, 12, 64, 7},
      {"720p in groups of 48, 15 processors: deep queues before many lanes", k720, 48, 15, 2},
      {"2160p, 4 processors", k2160, 12, 4, 2},
      {"2160p, 15 processors", k2160, 12, 15, 2},
      {"8192x8192, 15 processors", size_t{8192} * 8192 * 3 / 2, 12, 15, 0},
  };
  for (const Case& c : cases) {
    const size_t elsewhere = 5 * c.picture;  // the read-ahead's two and the output's decoder
    const auto plan = wmsdk::engine::PlanLeapfrog(c.picture, c.group, elsewhere, c.processors);
    EXPECT_EQ(plan.lanes, c.lanes) << c.what;
    if (plan.lanes == 0) continue;
    EXPECT_LE(plan.lanes, c.processors - 1) << c.what;
    EXPECT_GE(plan.queueFrames, wmsdk::engine::kLeapfrogMinQueue) << c.what;
    EXPECT_EQ(plan.laneBytes, plan.queueFrames * c.picture) << c.what;
    EXPECT_LE(elsewhere + size_t(plan.lanes) * (plan.laneBytes + kDecoderPictures * c.picture),
              kDecodedBytes)
        << c.what;
  }
}

// The processors this process may run on, and a way to change them.
#ifdef _WIN32
using Processors = DWORD_PTR;
Processors Allowed() {
  DWORD_PTR process = 0, system = 0;
  EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  return process;
}
Processors FirstTwo(Processors all) {
  Processors two = 0;
  for (int cpu = 0, taken = 0; cpu < int(8 * sizeof all) && taken < 2; ++cpu)
    if (all & (Processors{1} << cpu)) {
      two |= Processors{1} << cpu;
      ++taken;
    }
  return two;
}
bool Allow(Processors set) { return SetProcessAffinityMask(GetCurrentProcess(), set); }
#else
using Processors = cpu_set_t;
Processors Allowed() {
  cpu_set_t all;
  EXPECT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  return all;
}
Processors FirstTwo(const Processors& all) {
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  return two;
}
bool Allow(const Processors& set) { return sched_setaffinity(0, sizeof(set), &set) == 0; }
#endif

TEST_F(Leapfrogging, FewerThanThreeProcessorsKeepToOneDecoder) {
  const Processors all = Allowed();
  ASSERT_TRUE(Allow(FirstTwo(all)));
  const std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  {
    auto reader = OpenOrFail(path);
    const uint16_t stream = StreamOf(reader.Get(), WMMEDIATYPE_Video);
    Index(path, stream);
    const int64_t before = GetStats().leapfrogFrames;
    EXPECT_GT(ReadAll(reader.Get(), stream).size(), 60u);
    EXPECT_EQ(GetStats().leapfrogFrames, before);
  }
  ASSERT_TRUE(Allow(all));
}

// FFmpeg opens the file by name here, with its file protocol, which the Windows build leaves out
// (the engine reads through its own).
#ifndef _WIN32
// Every picture of the file's video through one fresh decoder, served from `pool` when given:
// the pictures' visible bytes, in order.
std::vector<std::vector<uint8_t>> DecodeAll(const std::string& path,
                                            wmsdk::engine::PicturePool* pool) {
  std::vector<std::vector<uint8_t>> pictures;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return pictures;
  const AVCodec* codec = nullptr;
  const int stream = avformat_find_stream_info(format, nullptr) < 0
                         ? -1
                         : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  AVCodecContext* context = stream >= 0 ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto receive = [&] {
    while (avcodec_receive_frame(context, frame) >= 0) {
      const auto f = static_cast<AVPixelFormat>(frame->format);
      std::vector<uint8_t> bytes(
          static_cast<size_t>(av_image_get_buffer_size(f, frame->width, frame->height, 1)));
      av_image_copy_to_buffer(bytes.data(), static_cast<int>(bytes.size()), frame->data,
                              frame->linesize, f, frame->width, frame->height, 1);
      pictures.push_back(std::move(bytes));
      av_frame_unref(frame);
    }
  };
  if (context && packet && frame &&
      avcodec_parameters_to_context(context, format->streams[stream]->codecpar) >= 0) {
    context->thread_count = 1;
    if (pool) pool->Serve(context);
    if (avcodec_open2(context, codec, nullptr) >= 0) {
      while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(context, packet) >= 0) receive();
        av_packet_unref(packet);
      }
      avcodec_send_packet(context, nullptr);
      receive();
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&format);
  return pictures;
}

TEST(PicturePool, DecodersOneAfterAnotherTakeThePicturesBackAndDecodeAlike) {
  for (const std::string& path : {Made("pool-wmv2.wmv", "wmv2", 12, "176x144", 2),
                                  Made("pool-wmv1.wmv", "wmv1", 12, "175x97", 2),
                                  testmedia::Corpus("wmv2-160x112-wmavoice-8k.wmv")}) {
    const auto truth = DecodeAll(path, nullptr);  // FFmpeg's own pictures
    ASSERT_GT(truth.size(), 12u) << path;
    wmsdk::engine::PicturePool pool;
    EXPECT_EQ(DecodeAll(path, &pool), truth) << path;
    const size_t made = pool.Made();
    EXPECT_GT(made, 0u) << path;
    // The next decoder takes the pictures the first one gave back: no fresh memory, and
    // whatever those pictures held before, the same frames.
    EXPECT_EQ(DecodeAll(path, &pool), truth) << path;
    EXPECT_EQ(pool.Made(), made) << path;
  }
}

// Emptied, the pool keeps no picture, but their shape: pictures made ahead in it are those the
// next decoder takes, whatever thread made them, and it decodes alike.
TEST(PicturePool, PicturesMadeAheadAreTheOnesTheNextDecoderTakes) {
  const std::string path = Made("pool-wmv2.wmv", "wmv2", 12, "176x144", 2);
  const auto truth = DecodeAll(path, nullptr);
  ASSERT_GT(truth.size(), 12u);
  wmsdk::engine::PicturePool pool;
  ASSERT_EQ(DecodeAll(path, &pool), truth);
  pool.Empty();
  size_t made = pool.Made();
  ASSERT_EQ(DecodeAll(path, &pool), truth);
  EXPECT_GT(pool.Made(), made) << "an emptied pool keeps no picture";

  pool.Empty();
  made = pool.Made();
  pool.Fill(wmsdk::engine::kDecoderPictures);
  const size_t ahead = pool.Made() - made;
  EXPECT_EQ(ahead, 3 * wmsdk::engine::kDecoderPictures) << "three planes a picture";
  ASSERT_EQ(DecodeAll(path, &pool), truth);
  EXPECT_EQ(pool.Made(), made + ahead) << "the decoder took those made ahead";

  // Made on another thread while a decoder takes pictures.
  pool.Empty();
  std::thread filling([&] { pool.Fill(wmsdk::engine::kDecoderPictures); });
  EXPECT_EQ(DecodeAll(path, &pool), truth);
  filling.join();
}
#endif

// A stream of frames by number: frame i at time 10 i, a key frame every `gop`; a source seeks to
// a key frame and reads on. One made with `wrongAt` gives a wrong time there.
struct Stream {
  int frames = 40;
  int gop = 5;
};

class FakeSource final : public wmsdk::engine::LeapfrogSource {
 public:
  FakeSource(Stream s, int wrongAt) : s_(s), wrongAt_(wrongAt) {}
  bool Seek(int64_t key, AVFrame* out) override {
    at_ = static_cast<int>(key / 10);
    return Next(out);
  }
  bool Next(AVFrame* out) override {
    if (at_ >= s_.frames) return false;
    out->width = out->height = 16;
    out->format = AV_PIX_FMT_GRAY8;
    if (av_frame_get_buffer(out, 0) < 0) return false;
    out->pts = at_ == wrongAt_ ? 10 * at_ + 1 : 10 * at_;
    out->key_frame = at_ % s_.gop == 0;
    ++at_;
    return true;
  }

 private:
  Stream s_;
  int wrongAt_;
  int at_ = 0;
};

std::vector<wmsdk::engine::LeapfrogRun> RunsOf(Stream s, int first, int groupsPerRun) {
  std::vector<wmsdk::engine::LeapfrogRun> runs;
  for (int i = first; i < s.frames;) {
    auto& run = runs.emplace_back();
    run.key = 10 * i;
    for (int end = std::min(s.frames, i + groupsPerRun * s.gop); i < end; ++i)
      run.times.push_back(10 * i);
  }
  runs.back().last = true;
  return runs;
}

TEST(Leapfrog, TakesRunsInOrderAndGoesOnAloneWhereTheIndexIsWrong) {
  struct Case {
    const char* what;
    int wrongAt;       // a frame the two decoders give a wrong time (-1: none)
    int extraFrames;   // the stream runs on past what the runs foretell
    size_t laneBytes;  // one frame held, or many
    int lanes;
    bool alone;  // a decoder goes on alone after the lanes
  };
  const Case cases[] = {
      {"as foretold", -1, 0, 1 << 20, 2, false},
      {"as foretold, three lanes", -1, 0, 1 << 20, 3, false},
      {"as foretold, more lanes than runs", -1, 0, 1 << 20, 5, false},
      {"one frame held each", -1, 0, 1, 2, false},
      {"one frame held each, three lanes", -1, 0, 1, 3, false},
      {"a wrong time inside a run", 27, 0, 1 << 20, 2, true},
      {"a wrong time inside a run, three lanes", 27, 0, 1 << 20, 3, true},
      {"a wrong time at a run's key frame", 15, 0, 1, 2, true},
      {"a wrong time at a run's key frame, three lanes", 15, 0, 1, 3, true},
      {"frames past the last run", -1, 3, 1 << 20, 2, true},
      {"frames past the last run, three lanes", -1, 3, 1 << 20, 3, true},
  };
  const Stream foretold{.frames = 40, .gop = 5};
  for (const Case& c : cases) {
    Stream actual = foretold;
    actual.frames += c.extraFrames;
    std::atomic<int> lanesMade{0}, aloneMade{0};
    const std::thread::id taker = std::this_thread::get_id();
    {
      wmsdk::engine::Leapfrog leap(RunsOf(foretold, 5, 2), c.lanes, c.laneBytes, [&] {
        // The lanes, each on a thread of its own, see the surprise; the one going on alone, opened
        // by the caller that takes the frames, gives what the stream holds. Which of them opens
        // first is the scheduler's: a lane not yet started may open after the one alone.
        const bool alone = std::this_thread::get_id() == taker;
        ++(alone ? aloneMade : lanesMade);
        return std::make_unique<FakeSource>(actual, alone ? -1 : c.wrongAt);
      });
      AVFrame* f = av_frame_alloc();
      int64_t expect = 50;
      while (leap.Take(f)) {
        ASSERT_EQ(f->pts, expect) << c.what;
        expect += 10;
        av_frame_unref(f);
      }
      av_frame_free(&f);
      EXPECT_EQ(expect, 10 * actual.frames) << c.what;
      EXPECT_FALSE(leap.StoppedAtStart()) << c.what;
    }
    // A lane whose thread starts after the stop (the surprise, or the end's cancel) opens
    // nothing, so some lanes may never open; the first gave frames, so it did.
    EXPECT_GE(lanesMade.load(), 1) << c.what;
    EXPECT_LE(lanesMade.load(), c.lanes) << c.what;
    EXPECT_EQ(aloneMade.load(), c.alone ? 1 : 0) << c.what;
  }
}

TEST(Leapfrog, ASurpriseBeforeAnyFrameLeavesItToTheDecoderBefore) {
  const Stream s{.frames = 40, .gop = 5};
  wmsdk::engine::Leapfrog leap(RunsOf(s, 5, 2), 3, 1 << 20,
                               [s] { return std::make_unique<FakeSource>(s, 5); });
  AVFrame* f = av_frame_alloc();
  EXPECT_FALSE(leap.Take(f));
  EXPECT_TRUE(leap.StoppedAtStart());
  av_frame_free(&f);
}

// Lanes whose opening outlasts the stop decode nothing: each lane's open waits until the
// cancel has been given, and no source of theirs is asked for a frame.
TEST(Leapfrog, ALaneOpenedAfterTheStopDecodesNothing) {
  class Counted final : public wmsdk::engine::LeapfrogSource {
   public:
    explicit Counted(std::atomic<int>* decodes) : decodes_(decodes) {}
    bool Seek(int64_t, AVFrame*) override { return ++*decodes_, false; }
    bool Next(AVFrame*) override { return ++*decodes_, false; }

   private:
    std::atomic<int>* decodes_;
  };
  const Stream s{.frames = 40, .gop = 5};
  constexpr int kLanes = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int opening = 0;
  bool stopped = false;
  std::atomic<int> decodes{0};
  {
    wmsdk::engine::Leapfrog leap(RunsOf(s, 0, 1), kLanes, 1 << 20, [&] {
      std::unique_lock lock(mutex);
      ++opening;
      changed.notify_all();
      changed.wait(lock, [&] { return stopped; });
      return std::make_unique<Counted>(&decodes);
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return opening == kLanes; });
    }
    leap.Cancel();
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    changed.notify_all();
    AVFrame* f = av_frame_alloc();
    EXPECT_FALSE(leap.Take(f));
    av_frame_free(&f);
  }  // joins the lanes
  EXPECT_EQ(decodes.load(), 0);
}

TEST(Leapfrog, ACancelWakesATakeAndEndsIt) {
  const Stream s{.frames = 400, .gop = 5};
  wmsdk::engine::Leapfrog leap(RunsOf(s, 0, 1), 3, 1,
                               [s] { return std::make_unique<FakeSource>(s, -1); });
  AVFrame* f = av_frame_alloc();
  ASSERT_TRUE(leap.Take(f));
  av_frame_unref(f);
  leap.Cancel();
  EXPECT_FALSE(leap.Take(f));
  av_frame_free(&f);
}

}  // namespace
