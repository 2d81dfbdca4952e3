// The host side on its own: suites, frames, cache, ticks and the request helpers, driven by a
// small fake plug-in (and, for loading, by the real library).
#include "hostkit/hostkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "fake_plugin.h"

using hostkit::Fn;
using hostkit::Host;
using ::testing::ElementsAre;

namespace {

// Asks for a suite the way a plug-in does, through the broker. Without a broker it returns null
// and leaves the status unwritten. The starting value is not null, so a broker that fails without
// clearing the output is caught by a test expecting null.
const void* Acquire(Host& host, const char* name, int32_t version, int32_t* status) {
  SuiteBroker* broker = host.stdParms()->callbacks->utilities->GetSuiteBroker();
  if (broker == nullptr) return nullptr;
  const void* suite = reinterpret_cast<const void*>(0x1);  // must be overwritten
  *status = broker->AcquireSuite(name, version, &suite);
  return suite;
}

// The plug-in's own ticks per frame for a reported rate: the host's code where it has one.
int64_t PluginTicksPerFrame(uint32_t rate, uint32_t scale) {
  // The three codes dereferenced here are the ones that the test of common rates requires to have
  // a value.
  if (scale == 1001 && rate == 24000) return *hostkit::TicksForRateCode(kFrameRate23976);
  if (scale == 1001 && rate == 30000) return *hostkit::TicksForRateCode(kFrameRate2997);
  if (scale == 1001 && rate == 60000) return *hostkit::TicksForRateCode(kFrameRate5994);
  return hostkit::TicksPerFrame(rate, scale);
}

// Each test gets a Host of its own, with an empty call log. The fake's State is static and would
// carry counters and settings from one test to the next, so it is reset by assignment, which keeps
// its address.
class HostkitTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Get() = fake::State{}; }
  Host host{&fake::Entry};
};

// The expected values are exact: 705,600,000 * 1001 / 30000 = 23,543,520 with no remainder.
TEST(Ticks, WholeTicksPerFrameAtCommonRates) {
  for (int64_t perSecond : {24, 25, 30, 50, 60}) {
    EXPECT_EQ(hostkit::kTicksPerSecond % perSecond, 0) << perSecond;
  }
  EXPECT_EQ(hostkit::TicksForRateCode(kFrameRate23976), 29'429'400);
  EXPECT_EQ(hostkit::TicksForRateCode(kFrameRate2997), 23'543'520);
  EXPECT_EQ(hostkit::TicksForRateCode(kFrameRate5994), 11'771'760);
  // An unknown code gives an empty optional, not a tick count of zero.
  EXPECT_EQ(hostkit::TicksForRateCode(0), std::nullopt);
  EXPECT_EQ(hostkit::TicksForRateCode(2), std::nullopt);
  EXPECT_EQ(hostkit::TicksPerFrame(30000, 1001), 23'543'520);
  EXPECT_EQ(hostkit::TicksPerFrame(2500, 100), 28'224'000);
  // A rate of zero has to be answered with 0 instead of being divided by.
  EXPECT_EQ(hostkit::TicksPerFrame(0, 100), 0);
}

// The host's time for frame n must map back to n under the plug-in's truncated arithmetic,
// from the reported rate and scale alone.
TEST(Ticks, FrameTimeLandsInsideFrameForPluginArithmetic) {
  // Some of these rates have no whole number of ticks per frame: at 2893/100 a frame lasts about
  // 24,389,906.67. Rounding in the wrong direction would put the start of a frame into the one
  // before it, and the large frame numbers give small errors room to add up.
  const std::pair<uint32_t, uint32_t> rates[] = {
      {2500, 100}, {30000, 1001}, {24000, 1001}, {60000, 1001}, {48000, 1001}, {120000, 1001},
      {2400, 100}, {6000, 100},   {3000, 100},   {1250, 100},   {2893, 100},   {2397, 100}};
  for (const auto& [rate, scale] : rates) {
    const int64_t tpf = PluginTicksPerFrame(rate, scale);
    for (int64_t n : {int64_t(0), int64_t(1), int64_t(2), int64_t(1000), int64_t(3899),
                      int64_t(100'000), int64_t(1'000'000)}) {
      // The division truncates, so a time anywhere inside frame n passes; it need not be the exact
      // start.
      EXPECT_EQ(hostkit::FrameTime(n, rate, scale) / tpf, n)
          << rate << "/" << scale << " frame " << n;
    }
  }
}

TEST(Paths, BytesTravelAsUtf16WithLoneSurrogatesForNonUtf8) {
  struct Case {
    std::string bytes;
    std::u16string want;
  };
  const Case cases[] = {
      {"/tmp/a.wmv", u"/tmp/a.wmv"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x8E\xAC", u"\U0001F3AC"},  // a pair
      {"a\xFF"
       "b",
       std::u16string{u'a', char16_t(0xDCFF), u'b'}},                    // not UTF-8
      {"\xC3", std::u16string{char16_t(0xDCC3)}},                        // cut short
      {"\xC0\xAF", std::u16string{char16_t(0xDCC0), char16_t(0xDCAF)}},  // overlong
#ifdef _WIN32
      {"\xED\xA0\x80", std::u16string{char16_t(0xD800)}},  // WTF-8: a lone surrogate of the name
#else
      {"\xED\xA0\x80", std::u16string{char16_t(0xDCED), char16_t(0xDCA0), char16_t(0xDC80)}},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(hostkit::PathToUtf16(c.bytes), c.want) << c.bytes;
}

// Names the system gives in UTF-16 come back unchanged through PathToUtf16 on Windows, lone
// surrogates included; on Linux a well-formed name does.
TEST(HostkitNames, Utf16NamesRoundTrip) {
  const std::u16string names[] = {
      u"C:\\clips\\plain.wmv",
      u"v\u00eddeo \u6620\u753b \u043a\u0438\u043d\u043e.wmv",
      u"\U0001F3AC.asf",
#ifdef _WIN32
      std::u16string{u'a', char16_t(0xD800), u'b'},
      std::u16string{char16_t(0xDFFF)},
      std::u16string{char16_t(0xDC00), char16_t(0xD800)},  // a pair in the wrong order
#endif
  };
  for (const auto& name : names) {
    const std::string bytes = hostkit::PathFromUtf16(name);
    EXPECT_EQ(hostkit::PathToUtf16(bytes), name) << bytes;
  }
  EXPECT_EQ(hostkit::PathFromUtf16(u"\u00e9\U0001F3AC"), "\xC3\xA9\xF0\x9F\x8E\xAC");
}

// The name and the version must both match: the cache suite is given for version 5 and refused for
// version 4.
TEST_F(HostkitTest, BrokerGivesEachSuiteByNameAndVersionOnly) {
  int32_t status = 1;
  EXPECT_NE(Acquire(host, kFrameCreatorSuiteName, 3, &status), nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_NE(Acquire(host, kFrameBufferSuiteName, 1, &status), nullptr);
  EXPECT_NE(Acquire(host, kFrameCacheSuiteName, 5, &status), nullptr);
  EXPECT_NE(Acquire(host, kTimeSuiteName, 1, &status), nullptr);
  EXPECT_EQ(Acquire(host, kFrameCacheSuiteName, 4, &status), nullptr);
  EXPECT_LT(status, 0);
  EXPECT_EQ(Acquire(host, "No Such Suite", 1, &status), nullptr);
  EXPECT_LT(status, 0);

  // This suite was handed out a moment ago, so the refusal can only come from withholding it.
  host.WithholdSuite(kTimeSuiteName);
  EXPECT_EQ(Acquire(host, kTimeSuiteName, 1, &status), nullptr);
  EXPECT_LT(status, 0);
  host.WithholdBroker(true);
  EXPECT_EQ(host.stdParms()->callbacks->utilities->GetSuiteBroker(), nullptr);

  std::vector<std::string> names;
  for (const auto& c : host.Calls(Fn::AcquireSuite)) names.push_back(c.name);
  EXPECT_THAT(names,
              ElementsAre(kFrameCreatorSuiteName, kFrameBufferSuiteName, kFrameCacheSuiteName,
                          kTimeSuiteName, kFrameCacheSuiteName, "No Such Suite", kTimeSuiteName));
  // Seven come from Acquire, which asks for the broker each time, and one from the direct call
  // above. Refused requests are logged too.
  EXPECT_EQ(host.CountCalls(Fn::GetSuiteBroker), 8u);
}

TEST_F(HostkitTest, TimeSuiteAnswersTicksAndRateCodes) {
  int32_t status;
  auto* time = static_cast<const TimeSuite*>(Acquire(host, kTimeSuiteName, 1, &status));
  int64_t ticks = 0;
  EXPECT_EQ(time->TicksPerSecond(&ticks), 0);
  EXPECT_EQ(ticks, 705'600'000);
  EXPECT_EQ(time->TicksForFrameRate(kFrameRate2997, &ticks), 0);
  EXPECT_EQ(ticks, 23'543'520);
  // An arbitrary value that neither call would produce, so a write on failure shows.
  ticks = 77;
  EXPECT_LT(time->TicksForFrameRate(99, &ticks), 0);
  EXPECT_EQ(ticks, 77);  // untouched on failure
  // The same call succeeded above; an injected failure returns the given code and must leave the
  // output alone.
  host.Inject(Fn::TicksPerSecond, -9);
  EXPECT_EQ(time->TicksPerSecond(&ticks), -9);
  EXPECT_EQ(ticks, 77);
  const auto calls = host.Calls(Fn::TicksForFrameRate);
  // The log keeps calls apart by function, so the calls to TicksPerSecond are not among these two.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1].args, ElementsAre(99));
  EXPECT_LT(calls[1].result, 0);
}

// Walks a file through open, release, reopen and close, and checks both sides: what the fake
// received and what the host kept from it. The fake hands out addresses inside its State, so the
// pointers can be compared directly.
TEST_F(HostkitTest, OpenHandsOverPathKeyAndKeepsTheObject) {
  hostkit::File file("/tmp/caf\xC3\xA9.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  EXPECT_EQ(fake::Get().path, u"/tmp/caf\u00E9.wmv");
  EXPECT_EQ(file.privateData, &fake::Get());
  EXPECT_EQ(file.fileHandle, &fake::Get().path);
  EXPECT_NE(file.cacheKey, 0u);
  EXPECT_EQ(fake::Get().cacheKey, file.cacheKey);
  ASSERT_EQ(host.FileInfo(file), kImportDone);
  EXPECT_EQ(uint32_t{file.info.videoRate}, 2500u);
  EXPECT_EQ(host.Release(file), kImportDone);
  EXPECT_EQ(host.Open(file), kImportDone);  // reopen on the same object
  EXPECT_EQ(fake::Get().opens, 2);
  EXPECT_EQ(fake::Get().releases, 1);
  EXPECT_EQ(host.Close(file), kImportDone);
  EXPECT_EQ(file.privateData, nullptr);
  // The first close cleared the private data, so the second has no file to name and is declined.
  EXPECT_EQ(host.Close(file), kImportUnsupported);  // nothing left to close
}

// Fails the open for three different reasons in turn. ClearInjections also gives back a withheld
// broker or suite; without it the later opens would fail for the earlier reason and prove nothing.
TEST_F(HostkitTest, OpenFailsWithoutBrokerOrSuite) {
  hostkit::File file("/tmp/x.wmv");
  host.WithholdBroker(true);
  EXPECT_EQ(host.Open(file), kImportFailed);
  host.ClearInjections();
  host.WithholdSuite(kFrameCacheSuiteName);
  EXPECT_EQ(host.Open(file), kImportFailed);
  host.ClearInjections();
  // The fake acquires creator, buffer, cache and time in that order, so skipping three hits the
  // time suite.
  host.Inject(Fn::AcquireSuite, -3, /*skip=*/3);  // the fourth acquisition fails
  EXPECT_EQ(host.Open(file), kImportFailed);
  EXPECT_EQ(host.Calls(Fn::AcquireSuite).back().result, -3);
  EXPECT_EQ(host.Open(file), kImportDone);  // the injection was used up
}

TEST_F(HostkitTest, FramesHonourTheRowStrideAndComeOutUpright) {
  // Twelve extra bytes make the stride 8 * 4 + 12 = 44, so a plug-in that assumed tightly packed
  // rows would write into the padding. Both settings come before the fetch, as they apply when a
  // frame is made.
  host.SetRowPadding(12);
  host.SetFillFrames(true);
  hostkit::File file("/tmp/x.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  auto fetch = host.FetchFrame(file, 3);
  ASSERT_EQ(fetch.result, kImportDone);
  EXPECT_EQ(fake::Get().lastRequested, 3);
  ASSERT_TRUE(fetch.frame);
  const hostkit::Frame& f = *fetch.frame.get();
  EXPECT_EQ(f.stride(), fake::kWidth * 4 + 12);
  EXPECT_TRUE(f.PaddingUntouched());
  const auto upright = f.Upright();
  ASSERT_EQ(upright.size(), size_t(fake::kWidth * fake::kHeight * 4));
  for (int y = 0; y < fake::kHeight; ++y) {
    for (int x = 0; x < fake::kWidth; ++x) {
      uint32_t p;
      // Upright turns the rows over: picture row 0 is memory row 3. At x = 5 it must therefore
      // read 0xFF030305, which holds frame 3, row 3 and column 5.
      std::memcpy(&p, upright.data() + (y * fake::kWidth + x) * 4, 4);
      // The first row written is the bottom of the picture.
      EXPECT_EQ(p, fake::Pixel(3, fake::kHeight - 1 - y, x)) << x << "," << y;
    }
  }
  const auto probes = host.Calls(Fn::ProbeFrame);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].args[0], int64_t(f.serial()));
  const auto makes = host.Calls(Fn::MakeFrame);
  // Only one frame is made: a first fetch of frame 3 is not the jump of exactly two that makes the
  // fake add one in between.
  ASSERT_EQ(makes.size(), 1u);
  // The log adds the serial of the new frame after the arguments of the call.
  EXPECT_THAT(makes[0].args, ElementsAre(2, kPixelFormatBGRA, fake::kWidth, fake::kHeight, 0, 0, 1,
                                         1, int64_t(f.serial())));
}

TEST_F(HostkitTest, FrameReferencesCacheAndRelease) {
  hostkit::File file("/tmp/x.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  {
    auto first = host.FetchFrame(file, 0);
    ASSERT_EQ(first.result, kImportDone);
    EXPECT_EQ(first.frame->refs(), 2);     // the host's (slot) and the cache's
    auto skip = host.FetchFrame(file, 2);  // frame 1 is made, cached and released
    ASSERT_EQ(skip.result, kImportDone);
    EXPECT_THAT(host.CachedNumbers(file.cacheKey), ElementsAre(0, 1, 2));
    const hostkit::Frame* one = host.Cached(file.cacheKey, 0, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->refs(), 1);  // only the cache's now
    // The same frame number under another middle value is a different cache entry.
    EXPECT_EQ(host.Cached(file.cacheKey, 1, 1), nullptr);
    EXPECT_EQ(host.LiveFrames(), 3u);
  }
  EXPECT_EQ(host.LiveFrames(), 3u);       // the cache still holds them
  auto again = host.FetchFrame(file, 0);  // replaces cache entry 0
  EXPECT_EQ(host.CacheSize(), 3u);
  // The host's own reference has to go before the close, or the frame would still count as live
  // below.
  again.frame.reset();
  EXPECT_EQ(host.Close(file), kImportDone);
  EXPECT_EQ(host.CacheSize(), 0u);
  EXPECT_EQ(host.LiveFrames(), 0u);
  // Frames 0, 1 and 2, then 0 a second time: a repeated fetch makes a new frame even though one is
  // cached.
  EXPECT_EQ(host.FramesMade(), 4u);
  EXPECT_TRUE(host.Problems().empty());
}

// Frames leave the cache in the order they were stored, and storing one again makes it the newest.
// The fetch results are dropped at once, so the cache alone decides which frames stay alive.
TEST_F(HostkitTest, CacheLimitInBytesLetsGoOfTheOldestFrames) {
  hostkit::File file("/tmp/x.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  constexpr size_t kFrameBytes = fake::kWidth * fake::kHeight * 4;
  // Room for three and a half frames of 128 bytes, 448 in all, so the fourth frame pushes out the
  // oldest.
  host.SetCacheByteLimit(3 * kFrameBytes + kFrameBytes / 2);
  for (int64_t n : {0, 2, 3, 4}) {  // frame 1 is stored on the way to 2
    ASSERT_EQ(host.FetchFrame(file, n).result, kImportDone);
  }
  EXPECT_THAT(host.CachedNumbers(file.cacheKey), ElementsAre(2, 3, 4));
  EXPECT_EQ(host.LiveFrames(), 3u);  // frames 0 and 1 were let go
  EXPECT_EQ(host.CacheBytes(), 3 * kFrameBytes);
  ASSERT_EQ(host.FetchFrame(file, 2).result, kImportDone);  // stored again: now the newest
  // After the second store of frame 2 the order is 3, 4, 2. Lowering the limit takes effect at
  // once, without waiting for another store.
  host.SetCacheByteLimit(1);                                // less than one frame: the newest stays
  EXPECT_THAT(host.CachedNumbers(file.cacheKey), ElementsAre(2));
  EXPECT_EQ(host.LiveFrames(), 1u);
  EXPECT_EQ(host.CacheBytes(), kFrameBytes);
  EXPECT_TRUE(host.Problems().empty());
}

// A cache with room for one frame lets it go before the next is made, which takes its memory:
// one frame's memory, not two, for a playback of large frames.
TEST_F(HostkitTest, AFrameMadeTakesTheRoomOfTheFrameStoredLongestAgo) {
  hostkit::File file("/tmp/x.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  constexpr size_t kFrameBytes = fake::kWidth * fake::kHeight * 4;
  host.SetCacheByteLimit(kFrameBytes + kFrameBytes / 2);
  const uint8_t* first = host.FetchFrame(file, 0).frame->data();
  auto held = host.FetchFrame(file, 1);
  EXPECT_EQ(held.frame->data(), first);
  EXPECT_THAT(host.CachedNumbers(file.cacheKey), ElementsAre(1));
  // A frame its holder keeps stays whole when the cache lets it go; the next takes new memory.
  auto next = host.FetchFrame(file, 2);
  EXPECT_NE(next.frame->data(), held.frame->data());
  uint32_t pixel = 0;
  std::memcpy(&pixel, held.frame->row(0), 4);
  EXPECT_EQ(pixel, fake::Pixel(1, 0, 0));
  EXPECT_THAT(host.CachedNumbers(file.cacheKey), ElementsAre(2));
  EXPECT_EQ(host.LiveFrames(), 2u);
  EXPECT_TRUE(host.Problems().empty());
}

// Shows that the memory of frames let go is used again, and that padding can be checked only when
// frames are filled as they are made. The addresses are kept for comparison alone, as the frames
// behind them may be gone.
TEST_F(HostkitTest, FrameMemoryIsReusedAndFilledOnlyWhenAsked) {
  hostkit::File file("/tmp/x.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  host.SetRowPadding(4);
  host.SetCacheByteLimit(1);  // the newest frame only
  std::set<const uint8_t*> earlier;
  for (int64_t n : {0, 1}) {
    auto f = host.FetchFrame(file, n);
    earlier.insert(f.frame->data());
    EXPECT_FALSE(f.frame->PaddingUntouched()) << "an unfilled frame cannot tell";
  }
  // Storing frame 2 pushes frame 1 out of the cache, and the host's reference to it ended with the
  // loop, so its memory is free when frame 3 is made. A set is used because either earlier address
  // will do.
  auto f3 = host.FetchFrame(file, 3);  // frame 2 on the way, then 3
  EXPECT_EQ(earlier.count(f3.frame->data()), 1u) << "a released frame's memory serves a later one";
  host.SetFillFrames(true);
  auto filled = host.FetchFrame(file, 4);
  EXPECT_TRUE(filled.frame->PaddingUntouched());
  // The pixels take 32 bytes, so index 32 is the first byte of padding.
  EXPECT_EQ(filled.frame->row(0)[fake::kWidth * 4], 0xA5);
  EXPECT_EQ(host.FramesMade(), 5u);
  EXPECT_TRUE(host.Problems().empty());
}

// Each wrong call must return an error and add one problem: the fake's extra release, a release of
// the host's own frame, a release of an unknown handle and a probe of null make four.
TEST_F(HostkitTest, MisuseOfFramesIsReportedNotFatal) {
  hostkit::File file("/tmp/x.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  fake::Get().releaseSlot = true;  // the plug-in gives back the frame it leaves in the slot
  auto fetch = host.FetchFrame(file, 0);
  ASSERT_TRUE(fetch.frame);  // kept alive: the cache's reference is not the plug-in's
  EXPECT_EQ(host.Problems().size(), 1u);
  int32_t status;
  auto* buffer =
      static_cast<const FrameBufferSuite*>(Acquire(host, kFrameBufferSuiteName, 1, &status));
  EXPECT_LT(buffer->ReleaseFrame(fetch.frame->handle()), 0);  // none of it is the plug-in's
  int bogus;
  // A valid address that the host never gave out as a frame.
  EXPECT_LT(buffer->ReleaseFrame(reinterpret_cast<FrameHandle>(&bogus)), 0);
  EXPECT_LT(buffer->ProbeFrame(nullptr, &bogus), 0);
  EXPECT_EQ(host.Problems().size(), 4u);
  // Dropped before the live frames are counted, since this reference would keep the frame alive
  // after the close.
  fetch.frame.reset();
  host.Close(file);
  EXPECT_EQ(host.LiveFrames(), 0u);
}

// Covers a zero side, a negative side, a side too long for a small picture, a picture whose size
// is 40,000 * 40,000 * 4 = 6.4 billion bytes and so beyond 32 bits, and a format that is refused
// although its size is fine.
TEST_F(HostkitTest, MakeFrameRefusesImpossibleGeometryWithANullHandle) {
  int32_t status;
  auto* creator =
      static_cast<const FrameCreatorSuite*>(Acquire(host, kFrameCreatorSuiteName, 3, &status));
  struct Case {
    uint32_t format;
    int32_t width, height;
  };
  const Case bad[] = {{kPixelFormatBGRA, 0, 10},
                      {kPixelFormatBGRA, 10, -1},
                      {kPixelFormatBGRA, 70000, 2},
                      {kPixelFormatBGRA, 40000, 40000},
                      {0x32595559, 16, 16}};
  for (const auto& c : bad) {
    // Starts as something other than null, so the check below proves that a refused call clears
    // the slot.
    FrameHandle slot = reinterpret_cast<FrameHandle>(&status);
    EXPECT_LT(creator->MakeFrame(&slot, 2, c.format, c.width, c.height, 0, 0, 1, 1), 0);
    EXPECT_EQ(slot, nullptr);
  }
  host.Inject(Fn::MakeFrame, -7);
  FrameHandle slot = nullptr;
  EXPECT_EQ(creator->MakeFrame(&slot, 2, kPixelFormatBGRA, 4, 4, 0, 0, 1, 1), -7);
  EXPECT_EQ(slot, nullptr);
  // The injection covered one call, so the same arguments now succeed.
  EXPECT_EQ(creator->MakeFrame(&slot, 2, kPixelFormatBGRA, 4, 4, 0, 0, 1, 1), 0);
  EXPECT_NE(slot, nullptr);
  // Only the last call left a frame behind; a refused one must not count as live.
  EXPECT_EQ(host.LiveFrames(), 1u);
}

TEST_F(HostkitTest, InjectedFailuresSkipThenFailForTheirCount) {
  hostkit::File file("/tmp/x.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  // Lets one call pass and fails the next two. The fake asks for the stride once for each frame it
  // makes, and these fetches run in sequence without a jump, so calls and frames match one to one.
  host.Inject(Fn::FrameRowStride, -4, /*skip=*/1, /*count=*/2);
  std::vector<ImportResult> results;
  for (int n = 0; n < 5; ++n) results.push_back(host.FetchFrame(file, n).result);
  // Frame 0 passes, frames 1 and 2 fail in the plug-in, then the injection is spent.
  EXPECT_THAT(results,
              ElementsAre(kImportDone, kImportFailed, kImportFailed, kImportDone, kImportDone));
  std::vector<int32_t> strideResults;
  for (const auto& c : host.Calls(Fn::FrameRowStride)) strideResults.push_back(c.result);
  EXPECT_THAT(strideResults, ElementsAre(0, -4, -4, 0, 0));
  // A count of -1 never runs out. The fake ignores the result of a store, so the fetches still
  // succeed and only the cache stays without the frames.
  host.Inject(Fn::StoreCachedFrame, -1, 0, -1);  // every call from now on
  EXPECT_EQ(host.FetchFrame(file, 5).result, kImportDone);
  EXPECT_EQ(host.FetchFrame(file, 6).result, kImportDone);
  EXPECT_EQ(host.Cached(file.cacheKey, 0, 5), nullptr);
  EXPECT_EQ(host.Cached(file.cacheKey, 0, 6), nullptr);
}

// The host needs the reported rate to turn a frame number into a time, so without one it must fail
// by itself. The reset value -2 in lastRequested shows that no fetch reached the fake.
TEST_F(HostkitTest, FetchWithoutRateIsRefusedByTheHost) {
  hostkit::File file("/tmp/x.wmv");  // never opened: the fake cannot give file info
  auto fetch = host.FetchFrame(file, 0);
  EXPECT_EQ(fetch.result, kImportFailed);
  EXPECT_FALSE(fetch.frame);
  EXPECT_EQ(fake::Get().lastRequested, -2);  // the plug-in was not asked
}

TEST_F(HostkitTest, AudioBuffersPerChannelWithOverrunGuard) {
  hostkit::File file("/tmp/x.wmv");
  ASSERT_EQ(host.Open(file), kImportDone);
  // The fake has 1000 sample frames, so this read gets 10 of the 16 and the rest keep the fill
  // value. Samples are never negative, so -5 cannot be mistaken for one.
  auto block = host.ReadAudio(file, 990, 16, -1, -5.0f);
  ASSERT_EQ(block.result, kImportDone);
  ASSERT_EQ(block.channels.size(), 2u);  // as kSelFileInfo told
  EXPECT_FALSE(block.overrun);
  EXPECT_EQ(block.channels[0][0], 990.0f);
  EXPECT_EQ(block.channels[1][9], fake::Sample(999, 1));
  EXPECT_EQ(block.channels[0][10], -5.0f);  // past the end: the fake left it
  EXPECT_EQ(host.ReadAudio(file, 2000, 16).result, kImportAudioStartPastEnd);
  // Read from the start, where nothing is cut off: 17 samples then go into room for 16. Near the
  // end the extra one would still fit.
  fake::Get().audioExtra = 1;
  EXPECT_TRUE(host.ReadAudio(file, 0, 16).overrun);
}

// A second Host must throw while the first is alive, and the failed construction must not displace
// the current one.
TEST(HostkitOnce, OneHostAtATime) {
  Host first(&fake::Entry);
  EXPECT_EQ(Host::Current(), &first);
  EXPECT_THROW(Host second(&fake::Entry), std::logic_error);
  EXPECT_EQ(Host::Current(), &first);
}

TEST(Plugin, LoadsALibraryAndCallsOnlyItsEntry) {
  std::string error;
  auto plugin = hostkit::Plugin::Load(TARNWICK_PLUGIN_PATH, &error);
  ASSERT_NE(plugin, nullptr) << error;
  // Declared after the plug-in and so destroyed before it, because its entry pointer leads into
  // the loaded library.
  Host host(plugin->entry());
  // Selector 58 is beyond the table: every build of the plug-in declines it.
  EXPECT_EQ(host.Call(58, 0, 0), kImportUnsupported);
}

// Separates the ways a load can fail: a missing file names its path in the error, and a library
// that loads but lacks the entry names the missing symbol. Null comes back in each case.
TEST(Plugin, MissingLibraryOrEntryIsAClearError) {
  std::string error;
  EXPECT_EQ(hostkit::Plugin::Load("/nonexistent/importer.so", &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("cannot load plug-in \"/nonexistent/importer.so\""));
  EXPECT_EQ(hostkit::Plugin::Load("libm.so.6", &error), nullptr);  // not here: ./libm.so.6
  // A real library without the entry.
  EXPECT_EQ(hostkit::Plugin::Load(HOSTKIT_NO_ENTRY_LIB, &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("has no xImportEntry"));
}

}  // namespace
