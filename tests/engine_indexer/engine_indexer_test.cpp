/*
 * Checks the frame index, which maps a video stream's frames to times, key flags and packet
 * offsets, and the COM-style indexer object that builds it on a thread of its own. The index tests
 * use BuildFrameIndex to scan a file and FindFrameIndex to look one up, first in this process's
 * memory and then in a cache folder, with the indexBuilds counter telling a scan from a reuse. The
 * indexer tests go through StartIndexing and wait for reports from the worker thread. Each fixture
 * test gets its own cache folder and zeroed counters, so results do not depend on test order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/asf/packet.h"
#include "engine/demux/file.h"
#include "engine/engine.h"
#include "engine/index/frame_index.h"
#include "platform/kelso/kelso.h"
#include "platform/wmsdk/wmsdk.h"
#include "tests/media/media.h"

namespace {

using namespace wmsdk::engine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file unchanged. A file that cannot be opened gives an empty vector, not an
// error.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Old content is dropped first, so a shorter replacement leaves no tail behind. The stream
  // closes on return, and the next reader sees every byte.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The video packets ffprobe sees: (pts in 100-ns units, key flag), in presentation order.
std::vector<std::pair<int64_t, bool>> ProbedVideoPackets(const std::string& path) {
  const std::string out = testmedia::AnswerOf(
      path,
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 "
      "{in} > {out}");
  std::vector<std::pair<int64_t, bool>> packets;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // The printed time is decimal seconds, which a double may hold only nearly, so it is rounded
    // and not cut off: 0.04 s becomes 400000 units even if the product falls just below. The flags
    // field follows the comma and starts with K for a key frame.
    packets.emplace_back(std::llround(std::stod(line.substr(0, comma)) * 1e7),
                         line[comma + 1] == 'K');
  }
  // IndexedFrames sorts its list in the same way, so the two can be compared whatever order the
  // packets were listed in.
  std::sort(packets.begin(), packets.end());
  return packets;
}

std::vector<std::pair<int64_t, bool>> IndexedFrames(const FrameIndex& index) {
  std::vector<std::pair<int64_t, bool>> frames;
  // Packet offsets are left out because ffprobe was not asked for them; the tests check those
  // separately.
  for (const auto& f : index.frames) frames.emplace_back(f.time, f.key);
  std::sort(frames.begin(), frames.end());
  return frames;
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache folder is redirected before anything is indexed, so a test neither finds an index
    // left by another run nor writes into the user's own cache.
    cacheHome_ = testmedia::TempDir("xdg-cache");
    ::setenv("XDG_CACHE_HOME", cacheHome_.c_str(), 1);
    // This empties only the copies held in memory; persisted files stay, which the tests below use
    // to play a new process. Here the folder is new as well, so both places start empty.
    ClearFrameIndexCache();
    ResetStats();
  }
  // A private copy, so a test may change it.
  std::string Copy(const std::string& source, const std::string& name) {
    // The copy gets a folder to itself, so a test can also check that nothing else appears beside
    // it.
    std::string dir = testmedia::TempDir("index-media");
    std::string path = dir + "/" + name;
    fs::copy_file(source, path);
    return path;
  }
  // Lists everything in the cache folder, not just indexes, in no fixed order. Before the first
  // index is written the folder may not exist, and the list is then empty.
  std::vector<fs::path> Persisted() {
    std::vector<fs::path> files;
    if (fs::exists(cacheHome_ + "/tarnwick"))
      for (const auto& e : fs::directory_iterator(cacheHome_ + "/tarnwick"))
        files.push_back(e.path());
    return files;
  }
  // Parent of the program's own cache folder: indexes land in its tarnwick subfolder.
  std::string cacheHome_;
};

TEST_F(IndexTest, FramesMatchThePacketsFfprobeSees) {
  struct Case {
    std::string path;
    uint16_t stream;
  } cases[] = {
      {testmedia::Generated(testmedia::kWmv2Video25), 1},
      {testmedia::Generated(testmedia::kWmv2LongGop), 1},
      {testmedia::Generated(testmedia::kWmv2Wmav2), 1},
      {testmedia::Generated(testmedia::kMsmpeg4OddSize), 1},
      {testmedia::Corpus("elephant.asf"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    auto index = BuildFrameIndex(c.path, c.stream, nullptr, &error);
    ASSERT_TRUE(index) << error;
    EXPECT_EQ(index->stream, c.stream);
    EXPECT_EQ(IndexedFrames(*index), ProbedVideoPackets(c.path));
    // Every frame points at a whole packet of the data object, in file order.
    AsfHeader h;
    ASSERT_EQ(ReadAsfHeader(c.path, &h, nullptr), AsfParse::kOk);
    int64_t first;
    uint32_t size;
    // An ASF file's packets have one fixed size, so the start of the first packet and that size
    // give the place of all the others.
    ASSERT_TRUE(AsfPacketLayout(h, &first, &size));
    int64_t previous = first;
    for (const auto& f : index->frames) {
      // Equal offsets are allowed, since several small frames can start in the same packet. Going
      // backwards is not, as the frames are listed in file order.
      ASSERT_GE(f.packetOffset, previous);
      ASSERT_EQ((f.packetOffset - first) % size, 0);
      previous = f.packetOffset;
    }
    // Decoding can only begin at a key frame, so the first indexed frame has to be one.
    EXPECT_TRUE(index->frames.front().key);
  }
  // One scan for each of the five files: none was answered from an index made earlier.
  EXPECT_EQ(GetStats().indexBuilds, 5);
}

// Bytes inserted after the first packet (damage) leave the packets after it off the header's
// packet grid, and the first frame, which runs on into them, unfinished there: the scan finds the
// packets as FFmpeg's demuxer does, every frame of the stream, and a cut copy's data ends after
// the last packet it holds whole where the packets lie, not inside it.
TEST_F(IndexTest, PacketsOffTheGridAreFoundWhereTheyLie) {
  const std::string source = testmedia::Generated(testmedia::kWmv2Video25);
  std::vector<uint8_t> bytes = FileBytes(source);
  AsfHeader h;
  ASSERT_EQ(ParseAsfHeader(bytes.data(), bytes.size(), &h, nullptr), AsfParse::kOk);
  int64_t first;
  uint32_t size;
  ASSERT_TRUE(AsfPacketLayout(h, &first, &size));
  constexpr size_t kInserted = 300;
  // Were the inserted length a multiple of the packet size, the later packets would land on the
  // grid again and the test would prove nothing.
  ASSERT_NE(kInserted % size, 0u);
  // The fixed seed gives the same junk on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<uint8_t> junk(kInserted);
  for (auto& b : junk) b = uint8_t(random());
  const int64_t moved = first + int64_t(size);  // where the packets after the first start
  bytes.insert(bytes.begin() + moved, junk.begin(), junk.end());
  // The data object follows the header object directly. It opens with a 16-byte identifier, and
  // its 8-byte size comes next.
  const size_t dataSize = h.headerObjectSize + 16;  // the data object's size field
  const uint64_t data = h.dataObjectSize + kInserted;
  // ASF stores numbers with the low byte first: i = 0 writes bits 0 to 7 and i = 7 the top byte.
  // The size grows by the inserted length so that the object still covers its last packets.
  for (int i = 0; i < 8; ++i) bytes[dataSize + size_t(i)] = uint8_t(data >> (8 * i));
  const std::string dir = testmedia::TempDir("off-the-grid");
  const std::string shifted = dir + "/shifted.wmv";
  WriteFile(shifted, bytes);
  std::string error;
  const auto index = BuildFrameIndex(shifted, 1, nullptr, &error);
  ASSERT_TRUE(index) << error;
  // Compared with the undamaged source, so that no frame may be lost to the insertion.
  EXPECT_EQ(IndexedFrames(*index), ProbedVideoPackets(source));
  for (const auto& f : index->frames) {
    // Only the first packet still lies where the header puts it. The others start at first + size
    // + 300 and follow each other at whole packet steps from there.
    if (f.packetOffset > first) {
      EXPECT_EQ((f.packetOffset - moved - int64_t(kInserted)) % size, 0) << f.packetOffset;
    }
  }

  // Cut in the middle of its last packet, the data object claiming the whole.
  const uint64_t packets = (bytes.size() - size_t(moved) - kInserted) / size;
  const int64_t lastWhole = moved + int64_t(kInserted) + int64_t(packets - 1) * size;
  bytes.resize(size_t(lastWhole) + size / 2);
  const std::string cut = dir + "/cut.wmv";
  WriteFile(cut, bytes);
  const int fd = ::open(cut.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The half packet is not counted, so the data ends where that packet begins, which is also where
  // the last whole one stops.
  EXPECT_EQ(CutDataEnd(fd, h, bytes.size()), lastWhole);
  ::close(fd);
}

TEST_F(IndexTest, ProgressRisesToAHundredAndCanStopTheScan) {
  std::string path = testmedia::Generated(testmedia::kWmv2LongGop);
  std::vector<int> seen;
  // The comma operator stores the percentage and then yields true, which tells the scan to go on.
  ASSERT_TRUE(BuildFrameIndex(
      path, 1, [&](int p) { return seen.push_back(p), true; }, nullptr));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);
  // The index from the first scan has to go from memory and from disk; the FindFrameIndex at the
  // end would otherwise find it and say nothing about the stopped scan.
  ClearFrameIndexCache();
  for (const auto& f : Persisted()) fs::remove(f);

  std::string error;
  // Answering false to a progress report asks the scan to stop. It counts as a failure with its
  // own message.
  EXPECT_FALSE(BuildFrameIndex(
      path, 1, [](int) { return false; }, &error));
  EXPECT_NE(error.find("cancelled"), std::string::npos);
  EXPECT_FALSE(FindFrameIndex(path, 1)) << "a stopped scan leaves no index";
}

TEST_F(IndexTest, BuiltOnceReusedInTheProcessAndByTheNextOne) {
  std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  EXPECT_FALSE(FindFrameIndex(path, 1));
  auto built = BuildFrameIndex(path, 1, nullptr, nullptr);
  ASSERT_TRUE(built);
  // The same object comes back, not an equal one: lookups within a process share what was built.
  EXPECT_EQ(FindFrameIndex(path, 1), built);
  EXPECT_FALSE(FindFrameIndex(path, 2)) << "indexes are per stream";
  ASSERT_EQ(Persisted().size(), 1u);

  ClearFrameIndexCache();  // as a new process finds it
  auto loaded = FindFrameIndex(path, 1);
  ASSERT_TRUE(loaded);
  // With memory cleared the index has to be read from disk, which makes a new object. The old one
  // is still held by built, so its address cannot have been used again.
  EXPECT_NE(loaded, built);
  ASSERT_EQ(loaded->frames.size(), built->frames.size());
  for (size_t i = 0; i < built->frames.size(); ++i) {
    EXPECT_EQ(loaded->frames[i].time, built->frames[i].time);
    EXPECT_EQ(loaded->frames[i].packetOffset, built->frames[i].packetOffset);
    EXPECT_EQ(loaded->frames[i].key, built->frames[i].key);
  }
  // Another spelling of the same file is the same file.
  std::string other =
      fs::path(path).parent_path().string() + "/./" + fs::path(path).filename().string();
  EXPECT_EQ(FindFrameIndex(other, 1), loaded);
  // Every lookup in this test was answered by the one scan at its start.
  EXPECT_EQ(GetStats().indexBuilds, 1);
}

// Run by the test below in a process of its own, with its cache folder.
TEST(IndexProcess, DISABLED_FindsTheIndexOfTheProcessBefore) {
  // Google Test skips a name that starts with DISABLED_ unless asked, so this runs only as the
  // child process. It is a plain TEST because the IndexTest fixture would point XDG_CACHE_HOME at
  // a new, empty folder.
  const char* path = std::getenv("TARNWICK_INDEXED_FILE");
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(FindFrameIndex(path, 1));
  // Finding the index is not enough: the count of 0 shows that it was loaded and not scanned for
  // again.
  EXPECT_EQ(GetStats().indexBuilds, 0);
}

TEST_F(IndexTest, AnotherProcessFindsThePersistedIndex) {
  std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  ASSERT_TRUE(BuildFrameIndex(path, 1, nullptr, nullptr));
  std::string output;
  // The environment (XDG_CACHE_HOME included) passes to the child.
  int status =
      testmedia::Run("TARNWICK_INDEXED_FILE='" + path + "' /proc/" + std::to_string(::getpid()) +
                         "/exe --gtest_also_run_disabled_tests "
                         "--gtest_filter=IndexProcess.DISABLED_FindsTheIndexOfTheProcessBefore",
                     &output);
  EXPECT_EQ(status, 0) << output;
  // A filter that matches no test can also end with status 0, so the output must show that one
  // test ran and passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST_F(IndexTest, AChangedFileIsIndexedAgain) {
  std::string path = Copy(testmedia::Generated(testmedia::kWmv2Video25), "changing.wmv");
  ASSERT_TRUE(BuildFrameIndex(path, 1, nullptr, nullptr));
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"modification time",
       [&] {
         // UTIME_OMIT leaves the access time alone; only the modification time moves, to a fixed
         // past moment with an odd number of nanoseconds. The size stays the same, so the time
         // alone must give the change away.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"size", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "tail"; }},
  };
  int builds = 1;
  // The changes add up: the size change is made to the file whose time was already altered and
  // which was indexed again since.
  for (const auto& c : changes) {
    c.apply();
    // Looked up twice, because the stale index exists twice. The first lookup must reject the copy
    // in memory; once that is cleared, the second must reject the one on disk.
    EXPECT_FALSE(FindFrameIndex(path, 1)) << c.what;
    ClearFrameIndexCache();
    EXPECT_FALSE(FindFrameIndex(path, 1)) << c.what << " (persisted)";
    ASSERT_TRUE(BuildFrameIndex(path, 1, nullptr, nullptr)) << c.what;
    EXPECT_EQ(GetStats().indexBuilds, ++builds);
    EXPECT_TRUE(FindFrameIndex(path, 1)) << c.what;
  }
}

TEST_F(IndexTest, ACorruptPersistedIndexIsIgnoredAndRebuilt) {
  std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  ASSERT_TRUE(BuildFrameIndex(path, 1, nullptr, nullptr));
  ASSERT_EQ(Persisted().size(), 1u);
  fs::path persisted = Persisted()[0];
  const std::vector<uint8_t> good = FileBytes(persisted);
  // Some of these alter the length and some only the content. The flipped bit keeps the size, so
  // nothing short of a check over the content can notice it.
  struct Corruption {
    const char* what;
    std::function<std::vector<uint8_t>()> bytes;
  } corruptions[] = {
      {"empty", [] { return std::vector<uint8_t>{}; }},
      {"cut short", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 60); }},
      {"one byte lost", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 1); }},
      {"a flipped bit in an entry",
       [&] {
         auto b = good;
         b[b.size() / 2] ^= 0x10;
         return b;
       }},
      {"garbage", [] { return std::vector<uint8_t>(5000, 0xAB); }},
      {"bytes appended",
       [&] {
         auto b = good;
         b.insert(b.end(), 17, 0);
         return b;
       }},
  };
  int builds = 1;
  for (const auto& c : corruptions) {
    // The good index still in memory would answer the lookup and the damaged file would never be
    // read.
    ClearFrameIndexCache();
    WriteFile(persisted, c.bytes());
    EXPECT_FALSE(FindFrameIndex(path, 1)) << c.what;
    ASSERT_TRUE(BuildFrameIndex(path, 1, nullptr, nullptr)) << c.what;
    EXPECT_EQ(GetStats().indexBuilds, ++builds);
    // The same media gives the same bytes again, so the rebuilt file can be compared whole with
    // the one saved before the damage.
    EXPECT_EQ(FileBytes(persisted), good) << c.what << ": rewritten whole";
  }
}

TEST_F(IndexTest, WhereIndexesArePersisted) {
  struct Case {
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    std::string dir;
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache/tarnwick"},
      {"relative/cache", "/home/u", "/home/u/.cache/tarnwick"},  // relative ones are ignored
      {"", "/home/u", "/home/u/.cache/tarnwick"},
      {nullptr, "/home/u", "/home/u/.cache/tarnwick"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Null needs unsetenv, because an empty value and a missing variable are separate cases here.
    // Both variables are set or removed on each turn, so no case inherits from the one before.
    c.xdg ? ::setenv("XDG_CACHE_HOME", c.xdg, 1) : ::unsetenv("XDG_CACHE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(FrameIndexCacheDir(), c.dir) << (c.xdg ? c.xdg : "unset");
  }
  // With nowhere to persist, the index still serves this process.
  std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  // The last case of the table left both variables unset, so there is no folder to write to. The
  // build must succeed all the same, and the lookup be answered from memory.
  ASSERT_TRUE(BuildFrameIndex(path, 1, nullptr, nullptr));
  EXPECT_TRUE(FindFrameIndex(path, 1));
}

TEST_F(IndexTest, TheCacheFolderIsKeptWithinItsBoundThoseUsedLongestAgoFirst) {
  const std::string source = testmedia::Generated(testmedia::kWmv2Video25);
  const std::string dir = cacheHome_ + "/tarnwick";
  auto setAge = [](const fs::path& file, time_t secondsAgo) {
    // Both times are set, access and modification, so the age is the same whichever of them is
    // read.
    const timespec when[2] = {{time(nullptr) - secondsAgo, 0}, {time(nullptr) - secondsAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
  };
  // Four indexes, the first written longest ago.
  std::vector<std::string> media;
  std::vector<fs::path> indexes;
  for (int i = 0; i < 4; ++i) {
    media.push_back(Copy(source, "bound" + std::to_string(i) + ".wmv"));
    ASSERT_TRUE(BuildFrameIndex(media.back(), 1, nullptr, nullptr));
    // The names of index files are not known beforehand, so each new one is found as the entry not
    // yet in the list. That keeps indexes[i] paired with media[i].
    for (const auto& p : Persisted())
      if (std::find(indexes.begin(), indexes.end(), p) == indexes.end()) indexes.push_back(p);
    ASSERT_EQ(indexes.size(), size_t(i + 1));
  }
  // Gives ages of 1000, 900, 800 and 700 seconds, far enough apart that the order cannot depend on
  // how quickly the files were written.
  for (int i = 0; i < 4; ++i) setAge(indexes[size_t(i)], 1000 - 100 * i);
  // Using the oldest makes it the youngest.
  ClearFrameIndexCache();
  // Memory was cleared just before, so this lookup has to read the file, and that refreshes its
  // age. Index 0 goes from the oldest to the youngest, and the order of removal becomes 1, 2, 3.
  ASSERT_TRUE(FindFrameIndex(media[0], 1));
  // What is not an index stays; a temporary name an hour old is a dead writer's.
  WriteFile(dir + "/notes.txt", {1, 2, 3});
  WriteFile(dir + "/x.idx.tmp1-1", {1});
  // 7200 seconds is two hours, past the one-hour limit, so this temporary file is to go. The y
  // file written next is new and could belong to a writer still at work, so it stays.
  setAge(dir + "/x.idx.tmp1-1", 7200);
  WriteFile(dir + "/y.idx.tmp2-1", {1});

  // The four media files are copies of one source, so the size of one index serves as the measure
  // for all.
  const uint64_t one = fs::file_size(indexes[0]);
  auto left = [&] {
    std::vector<fs::path> files = Persisted();
    std::sort(files.begin(), files.end());
    return files;
  };
  auto sorted = [](std::vector<fs::path> files) {
    std::sort(files.begin(), files.end());
    return files;
  };
  // The byte bound decides here, as 100 files would be allowed: indexes 1 and 2 go, and 0 and 3
  // fit into twice the size of one.
  PruneFrameIndexCache(dir, 2 * one, 100);  // room for two
  EXPECT_EQ(left(), sorted({indexes[0], indexes[3], dir + "/notes.txt", dir + "/y.idx.tmp2-1"}));
  // Now the count decides, with a gigabyte of room: of the two left, index 3 was used longer ago
  // and goes.
  PruneFrameIndexCache(dir, 1 << 30, 1);  // room for one
  EXPECT_EQ(left(), sorted({indexes[0], dir + "/notes.txt", dir + "/y.idx.tmp2-1"}));
  PruneFrameIndexCache(dir, 1, 1);  // the newest stays whatever its size
  EXPECT_EQ(left(), sorted({indexes[0], dir + "/notes.txt", dir + "/y.idx.tmp2-1"}));
  PruneFrameIndexCache(dir + "/missing", 1, 1);  // no folder: nothing to do
  // A removed index is built again when next wanted.
  ClearFrameIndexCache();
  // This index was removed by the first pruning. Memory has to be cleared first, or the lookup
  // would still be answered from there.
  EXPECT_FALSE(FindFrameIndex(media[1], 1));
}

TEST_F(IndexTest, NeverWritesTheMediaFile) {
  std::string path = Copy(testmedia::Generated(testmedia::kWmv2Wmav2), "untouched.wmv");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const auto bytes = FileBytes(path);
  ASSERT_TRUE(BuildFrameIndex(path, 1, nullptr, nullptr));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Content and modification time are both compared, since writing the same bytes back would
  // change only the time.
  EXPECT_EQ(FileBytes(path), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    EXPECT_EQ(e.path().filename(), "untouched.wmv") << "nothing written beside the file";
}

TEST_F(IndexTest, FilesThatCannotBeIndexed) {
  std::string dir = testmedia::TempDir("unindexable");
  WriteFile(dir + "/empty.wmv", {});
  WriteFile(dir + "/text.wmv", {'n', 'o', 't', ' ', 'a', 's', 'f'});
  struct Case {
    std::string path;
    uint16_t stream;
    const char* errorPart;
  } cases[] = {
      {dir + "/missing.wmv", 1, "missing.wmv"},
      {dir, 1, "not a file"},
      {dir + "/empty.wmv", 1, "not a Windows Media file"},
      {dir + "/text.wmv", 1, "not a Windows Media file"},
      {testmedia::Corpus("CWE-835.wma"), 1, "extended content description: size 0"},
      {testmedia::Generated(testmedia::kWmv2Video25), 5, "no stream 5"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(BuildFrameIndex(c.path, c.stream, nullptr, &error)) << c.path;
    // The message has to name the actual cause, so each case looks for words that belong to its
    // own failure.
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
  }
  // None of the failures may leave a file behind that a later lookup could take for an index.
  EXPECT_TRUE(Persisted().empty());
}

// ---- The indexer object ----

// Records every report; optionally holds the indexer's thread inside the started report.
class RecordingCallback final : public IWMStatusCallback {
 public:
  // The thread is kept with each report so that ExpectWellFormed can tell whether they all came
  // from one worker.
  struct Report {
    WMStatus status;
    HRESULT hr;
    uint32_t percent;
    std::thread::id thread;
  };

  // Follows the COM rules: an interface handed out carries a new reference, and a refused request
  // sets the pointer to null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IWMStatusCallback) {
      *out = static_cast<IWMStatusCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // The count reaching zero deletes nothing, because the object lives on the test's stack. It only
  // shows whether the indexer gave back what it took.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }

  HRESULT OnStatus(WMStatus status, HRESULT hr, WMAttrType, uint8_t* value,
                   void* context) override {
    std::unique_lock lock(mutex);
    // The tests pass the callback itself as the context, so a pointer lost or swapped on the way
    // shows up here.
    EXPECT_EQ(context, this);
    uint32_t percent = 0;
    // The value is a pointer to untyped bytes. Copying them out avoids reading a 32-bit number
    // through an address that may not be aligned for one.
    if (status == WMT_INDEX_PROGRESS && value) std::memcpy(&percent, value, sizeof percent);
    reports.push_back({status, hr, percent, std::this_thread::get_id()});
    changed.notify_all();
    // The report is stored before this wait, so WaitForStarted returns while the indexer's thread
    // is still held here. Waiting gives up the mutex, which lets ReleaseStarted take it and clear
    // the flag.
    if (status == WMT_STARTED) changed.wait(lock, [&] { return !holdStarted; });
    if (throwing) throw std::runtime_error("a callback that throws");
    if (onEnd && (status == WMT_CLOSED || status == WMT_ERROR)) {
      // The function is copied under the lock and called without it. It may release the indexer or
      // call back into this object, and holding the mutex meanwhile could block them both.
      auto end = onEnd;
      lock.unlock();
      end();
    }
    return S_OK;
  }

  // Returns false once the limit has passed, so a missing end report fails the test instead of
  // hanging it. True means only that the end was recorded; the OnStatus call that did so may still
  // be running.
  bool WaitForEnd(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (const auto& r : reports)
        if (r.status == WMT_CLOSED || r.status == WMT_ERROR) return true;
      return false;
    });
  }
  void WaitForStarted() {
    std::unique_lock lock(mutex);
    // Any report will do, as the first one is expected to be the started report.
    changed.wait(lock, [&] { return !reports.empty(); });
  }
  void ReleaseStarted() {
    std::lock_guard lock(mutex);
    holdStarted = false;
    changed.notify_all();
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, so a test can go through it while the worker is still
    // adding reports.
    return reports;
  }

  // Starts at 1 for the test's own reference, so a value of 1 at the end means that the indexer
  // holds none. It is atomic because AddRef and Release may come from different threads.
  std::atomic<uint32_t> refs{1};
  // Set before StartIndexing, this parks the worker in its first report until ReleaseStarted,
  // which gives the test a job that is certain to be still running.
  bool holdStarted = false;
  bool throwing = false;
  // Runs on the indexer's thread, inside the closed or error report.
  std::function<void()> onEnd;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Report> reports;
};

// Started first, then progress, then exactly one end, all on one thread that is not ours.
void ExpectWellFormed(const std::vector<RecordingCallback::Report>& reports, WMStatus end) {
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().status, WMT_STARTED);
  EXPECT_EQ(reports.back().status, end);
  if (end == WMT_CLOSED) {
    EXPECT_EQ(reports.back().hr, S_OK);
  } else {
    // Failure codes have the top bit of the HRESULT set, which makes them negative as signed
    // numbers.
    EXPECT_LT(reports.back().hr, 0);
  }
  uint32_t last = 0;
  // Goes over everything between the first report and the last. Percentages may repeat but not
  // fall, and a second started or end report in the middle fails the check.
  for (size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].status, WMT_INDEX_PROGRESS);
    EXPECT_GE(reports[i].percent, last);
    last = reports[i].percent;
  }
  for (const auto& r : reports) {
    EXPECT_EQ(r.thread, reports.front().thread);
    EXPECT_NE(r.thread, std::this_thread::get_id());
  }
}

class IndexerTest : public IndexTest {
 protected:
  // The caller gets one reference. QueryInterface adds one for the new pointer and the Release
  // below gives back the first, so a test's own Release is the last and returns 0.
  IWMIndexer2* MakeIndexer() {
    IWMIndexer* indexer = nullptr;
    EXPECT_EQ(WMCreateIndexer(&indexer), S_OK);
    IWMIndexer2* two = nullptr;
    EXPECT_EQ(indexer->QueryInterface(IID_IWMIndexer2, reinterpret_cast<void**>(&two)), S_OK);
    indexer->Release();
    return two;
  }
  // Every test has to release its indexer, or the count of live objects fails it here.
  void TearDown() override { EXPECT_EQ(GetStats().liveIndexers, 0); }
};

TEST_F(IndexerTest, ReportsStartedProgressAndClosedThenReusesTheIndex) {
  std::string path = testmedia::Generated(testmedia::kWmv2LongGop);
  // The second round uses a new indexer on the same file, so the index must come from the cache
  // and not from that object.
  for (int round = 0; round < 2; ++round) {
    RecordingCallback callback;
    IWMIndexer2* indexer = MakeIndexer();
    uint32_t interval = 1;
    ASSERT_EQ(indexer->Configure(1, WMT_IT_FRAME_NUMBERS, &interval, nullptr), S_OK);
    std::u16string path16 = kelso::utility::UTF8to16(path);
    ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &callback, &callback), S_OK);
    ASSERT_TRUE(callback.WaitForEnd());
    EXPECT_EQ(indexer->Release(), 0u);
    auto reports = callback.Reports();
    ExpectWellFormed(reports, WMT_CLOSED);
    // Only the first round scans the file and so has to report 100 just before the end; the second
    // finds an index ready, and its progress is left open.
    if (round == 0) {
      EXPECT_EQ(reports[reports.size() - 2].percent, 100u);
    }
    EXPECT_EQ(callback.refs, 1u) << "the callback's references came back";
  }
  EXPECT_EQ(GetStats().indexBuilds, 1) << "the second indexer found the first one's index";
  EXPECT_TRUE(FindFrameIndex(path, 1));
}

TEST_F(IndexerTest, EveryBadFileEndsWithOneErrorReport) {
  std::string dir = testmedia::TempDir("indexer-bad");
  WriteFile(dir + "/empty.wmv", {});
  // Keeps only the first 300 bytes, so the file starts like a real one and then breaks off.
  auto truncated = FileBytes(testmedia::Generated(testmedia::kWmv2Video25));
  truncated.resize(300);
  WriteFile(dir + "/cut.wmv", truncated);
  struct Case {
    std::string path;
    uint16_t stream;  // configured; 0 = the first video stream
  } cases[] = {
      {dir + "/missing.wmv", 0},
      {dir + "/empty.wmv", 0},
      {dir + "/cut.wmv", 0},
      {testmedia::Corpus("CWE-835.wma"), 0},
      {testmedia::Generated(testmedia::kWmav2), 0},        // no video stream
      {testmedia::Generated(testmedia::kWmv2Video25), 7},  // no such stream
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingCallback callback;
    IWMIndexer2* indexer = MakeIndexer();
    ASSERT_EQ(indexer->Configure(c.stream, WMT_IT_FRAME_NUMBERS, nullptr, nullptr), S_OK);
    std::u16string path16 = kelso::utility::UTF8to16(c.path);
    // Starting succeeds even for a file that does not exist. What is wrong with the file is
    // reported later through the callback, so a caller has to watch for WMT_ERROR as well as this
    // result.
    ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &callback, &callback), S_OK);
    ASSERT_TRUE(callback.WaitForEnd());
    indexer->Release();
    ExpectWellFormed(callback.Reports(), WMT_ERROR);
    EXPECT_EQ(callback.refs, 1u);
  }
}

TEST_F(IndexerTest, ReleaseDuringAScanStopsItAndJoinsTheThread) {
  std::string path = testmedia::Generated(testmedia::kLong30s);
  RecordingCallback callback;
  callback.holdStarted = true;
  IWMIndexer2* indexer = MakeIndexer();
  std::u16string path16 = kelso::utility::UTF8to16(path);
  ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &callback, &callback), S_OK);
  callback.WaitForStarted();
  // The last release cancels; the thread is let go inside its started report.
  std::thread releaser([&] { indexer->Release(); });
  // Gives Release time to ask for the stop before the worker moves on; otherwise a quick scan
  // could finish first and report closed.
  std::this_thread::sleep_for(20ms);
  callback.ReleaseStarted();
  releaser.join();
  EXPECT_EQ(GetStats().liveIndexers, 0);
  auto reports = callback.Reports();
  ExpectWellFormed(reports, WMT_ERROR);
  EXPECT_EQ(callback.refs, 1u);
  std::this_thread::sleep_for(20ms);
  // Compared with the count taken just after the join: a larger number would mean that something
  // still reports to a callback its owner may already have destroyed.
  EXPECT_EQ(callback.Reports().size(), reports.size()) << "nothing after the end";
  // The stopped scan must not leave a partial index that would pass for a whole one.
  EXPECT_FALSE(FindFrameIndex(path, 1));
}

TEST_F(IndexerTest, OneJobAtATime) {
  std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  std::u16string path16 = kelso::utility::UTF8to16(path);
  RecordingCallback callback;
  callback.holdStarted = true;
  IWMIndexer2* indexer = MakeIndexer();
  ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &callback, &callback), S_OK);
  callback.WaitForStarted();
  RecordingCallback other;
  // The first job is held in its started report, so the object is certainly busy. A second start
  // and a new configuration must both be refused without disturbing it.
  EXPECT_EQ(indexer->StartIndexing(path16.c_str(), &other, &other), NS_E_INVALID_REQUEST);
  EXPECT_EQ(indexer->Configure(1, WMT_IT_FRAME_NUMBERS, nullptr, nullptr), NS_E_INVALID_REQUEST);
  callback.ReleaseStarted();
  ASSERT_TRUE(callback.WaitForEnd());
  // Once the first has ended, the same object takes another job.
  ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &other, &other), S_OK);
  ASSERT_TRUE(other.WaitForEnd());
  indexer->Release();
  ExpectWellFormed(callback.Reports(), WMT_CLOSED);
  // This callback was also passed to the refused start. One well-formed series here shows that the
  // refusal sent it nothing.
  ExpectWellFormed(other.Reports(), WMT_CLOSED);
  EXPECT_EQ(other.refs, 1u);
}

TEST_F(IndexerTest, TheCallbackMayDropTheLastReferenceInItsEndReport) {
  std::string path = testmedia::Generated(testmedia::kWmv2Video25);
  std::u16string path16 = kelso::utility::UTF8to16(path);
  RecordingCallback callback;
  IWMIndexer2* indexer = MakeIndexer();
  std::atomic<bool> released{false};
  // This releases the indexer from its own worker thread, which cannot wait for itself to end. The
  // thread therefore has to be let go and finish without the object.
  callback.onEnd = [&] {
    indexer->Release();
    released = true;
  };
  ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &callback, &callback), S_OK);
  // The end report is recorded before onEnd runs, so at this point the release may not have
  // happened yet. The loop below therefore polls for up to about 5 seconds, 5000 turns of 1 ms,
  // instead of checking at once.
  ASSERT_TRUE(callback.WaitForEnd());
  // The destructor has run by the time Release returns inside the report; the let-go thread
  // then drops its reference to the callback, which must outlive that.
  for (int i = 0; i < 5000 && (!released || callback.refs != 1); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(released);
  EXPECT_EQ(callback.refs, 1u);
  EXPECT_EQ(GetStats().liveIndexers, 0);
  ExpectWellFormed(callback.Reports(), WMT_CLOSED);
}

TEST_F(IndexerTest, ACallbackThatThrowsStillGetsEveryReport) {
  std::u16string path16 = kelso::utility::UTF8to16(testmedia::Generated(testmedia::kWmv2Video25));
  RecordingCallback callback;
  // Every report throws, the started one included. An exception that left the worker thread would
  // end the whole process, so the indexer has to catch each one and carry on.
  callback.throwing = true;
  IWMIndexer2* indexer = MakeIndexer();
  ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &callback, &callback), S_OK);
  ASSERT_TRUE(callback.WaitForEnd());
  indexer->Release();
  ExpectWellFormed(callback.Reports(), WMT_CLOSED);
  EXPECT_EQ(callback.refs, 1u);
}

TEST_F(IndexerTest, ANameThatIsNotUtf8) {
  std::string path = Copy(testmedia::Generated(testmedia::kWmv2Video25), "caf\xE9-\xFF.wmv");
  std::u16string path16 = kelso::utility::UTF8to16(path);
  // A byte that is not valid UTF-8 becomes a lone surrogate, 0xDC00 plus the byte: 0xFF gives
  // 0xDCFF. Real UTF-8 text never yields one, so the name can be turned back into the same bytes
  // to open the file.
  ASSERT_NE(path16.find(char16_t(0xDCFF)), std::u16string::npos);
  RecordingCallback callback;
  IWMIndexer2* indexer = MakeIndexer();
  ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &callback, &callback), S_OK);
  ASSERT_TRUE(callback.WaitForEnd());
  indexer->Release();
  ExpectWellFormed(callback.Reports(), WMT_CLOSED);
  EXPECT_TRUE(FindFrameIndex(path, 1));
}

TEST_F(IndexerTest, APlaylistIsIndexedAsTheFileItOpens) {
  std::string media = Copy(testmedia::Generated(testmedia::kWmv2Video25), "listed.wmv");
  std::string playlist = fs::path(media).parent_path().string() + "/list.asx";
  // The reference is a bare file name, to be resolved against the folder of the playlist, where
  // the copied media file lies.
  std::ofstream(playlist) << "<asx><entry><ref href=\"listed.wmv\"/></entry></asx>";
  RecordingCallback callback;
  IWMIndexer2* indexer = MakeIndexer();
  std::u16string path16 = kelso::utility::UTF8to16(playlist);
  ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &callback, &callback), S_OK);
  ASSERT_TRUE(callback.WaitForEnd());
  indexer->Release();
  ExpectWellFormed(callback.Reports(), WMT_CLOSED);
  // The index is found under the media file's path, so opening that file directly later reuses it.
  EXPECT_TRUE(FindFrameIndex(media, 1));

  // Opening the stream again replaces the old playlist, and path16 now leads to one that points to
  // a remote address. The refusal arrives as an error report with its own code, not from
  // StartIndexing.
  std::ofstream(playlist) << "<asx><entry><ref href=\"http://example.com/a.wmv\"/></entry></asx>";
  RecordingCallback refused;
  indexer = MakeIndexer();
  ASSERT_EQ(indexer->StartIndexing(path16.c_str(), &refused, &refused), S_OK);
  ASSERT_TRUE(refused.WaitForEnd());
  indexer->Release();
  ExpectWellFormed(refused.Reports(), WMT_ERROR);
  EXPECT_EQ(refused.Reports().back().hr, NS_E_NO_REMOTE_FILES);
}

TEST_F(IndexerTest, InterfacesAndArguments) {
  IWMIndexer2* indexer = MakeIndexer();
  void* out = nullptr;
  for (const IID& iid : {IID_IUnknown, IID_IWMIndexer, IID_IWMIndexer2}) {
    ASSERT_EQ(indexer->QueryInterface(iid, &out), S_OK);
    // All three interfaces must lead to the same IUnknown, which is how COM tells whether two
    // pointers mean one object. The Release after it balances the reference from each query.
    EXPECT_EQ(static_cast<IUnknown*>(out), static_cast<IUnknown*>(indexer));
    static_cast<IUnknown*>(out)->Release();
  }
  // The pointer is given a value that is not null first, so the null found afterwards must have
  // been written by the refused query.
  out = &out;
  EXPECT_EQ(indexer->QueryInterface(IID_IWMSyncReader, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(indexer->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  uint32_t zero = 0, one = 1;
  // Stream numbers in ASF go up to 127, so 128 is the first one out of range. A null interval asks
  // for the default, while an interval of 0 is an error.
  struct Case {
    const char* what;
    uint16_t stream;
    WMIndexerType type;
    void* interval;
    HRESULT result;
  } cases[] = {
      {"frame numbers", 1, WMT_IT_FRAME_NUMBERS, &one, S_OK},
      {"presentation time, default interval", 2, WMT_IT_PRESENTATION_TIME, nullptr, S_OK},
      {"time codes", 1, WMT_IT_TIMECODE, nullptr, E_INVALIDARG},
      {"an unknown type", 1, WMIndexerType(9), nullptr, E_INVALIDARG},
      {"an interval of 0", 1, WMT_IT_FRAME_NUMBERS, &zero, E_INVALIDARG},
      {"stream 128", 128, WMT_IT_FRAME_NUMBERS, nullptr, E_INVALIDARG},
  };
  for (const auto& c : cases)
    EXPECT_EQ(indexer->Configure(c.stream, c.type, c.interval, nullptr), c.result) << c.what;

  RecordingCallback callback;
  EXPECT_EQ(indexer->StartIndexing(nullptr, &callback, nullptr), E_INVALIDARG);
  EXPECT_EQ(indexer->StartIndexing(u"x.wmv", nullptr, nullptr), E_INVALIDARG);
  // Wrong arguments are refused at once by the return value. No job was started, so the callback
  // hears nothing.
  EXPECT_TRUE(callback.Reports().empty());
  EXPECT_EQ(GetStats().liveIndexers, 1);
  // A result of 0 shows that the queries above left no reference behind, and that the refused
  // calls took none.
  EXPECT_EQ(indexer->Release(), 0u);
  EXPECT_EQ(WMCreateIndexer(nullptr), E_POINTER);
}

}  // namespace
