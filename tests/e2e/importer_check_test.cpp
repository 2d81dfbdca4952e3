// `tarnwick check`: clean on clean files, and on files of our own with damage in the middle, a
// cut, a gap and a freeze, each found and placed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/asf/header.h"
#include "engine/asf/packet.h"
#include "run.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;

namespace {

nlohmann::json Check(const std::string& path, int status) {
  const auto r = e2e::Tarnwick({"check", path, "--json"});
  EXPECT_FALSE(r.signaled) << path;
  EXPECT_EQ(r.exit, status) << path << ": " << r.out << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

std::vector<nlohmann::json> Of(const nlohmann::json& report, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& f : report["findings"])
    if (f["kind"] == kind) out.push_back(f);
  return out;
}

// Every corpus file the plug-in opens is clean but the one cut short in its download; notes
// (holds, gaps, lengths) leave the status at 0.
TEST(Check, CorpusFilesAreCleanButTheCutOne) {
  for (const auto& e : std::filesystem::directory_iterator(testmedia::Corpus(""))) {
    if (!e.is_regular_file() || e.path().extension() == ".md") continue;
    const std::string path = e.path().string();
    if (e2e::Tarnwick({"info", path}).exit != 0) continue;  // the plug-in refuses it
    SCOPED_TRACE(path);
    const bool cut = e.path().filename() == "asf.wma";
    const auto report = Check(path, cut ? 5 : 0);
    EXPECT_EQ(report["damaged"], cut);
    EXPECT_EQ(Of(report, "cut").size(), cut ? 1u : 0u);
    EXPECT_TRUE(Of(report, "damaged packets").empty());
    EXPECT_TRUE(Of(report, "decoder error").empty());
  }
}

struct Layout {
  int64_t first = 0;
  uint32_t size = 0;
};

Layout PacketLayout(const std::string& path) {
  wmsdk::engine::AsfHeader header;
  Layout l;
  EXPECT_EQ(wmsdk::engine::ReadAsfHeader(path, &header, nullptr), wmsdk::engine::AsfParse::kOk);
  EXPECT_TRUE(wmsdk::engine::AsfPacketLayout(header, &l.first, &l.size));
  return l;
}

// Packets overwritten in the middle: found at their byte offset, between the times around them,
// with the pictures and audio they held counted as lost.
TEST(Check, FindsAndPlacesDamagedPacketsInTheMiddle) {
  const std::string source = testmedia::Generated(testmedia::kWmv2Wmav2);
  std::vector<uint8_t> bytes = testmedia::ReadAll(source);
  const Layout l = PacketLayout(source);
  const int64_t packets = (int64_t(bytes.size()) - l.first) / l.size;
  const int64_t from = packets / 2;
  const uint64_t offset = uint64_t(l.first + from * l.size);
  std::fill(bytes.begin() + int64_t(offset), bytes.begin() + int64_t(offset + 3 * l.size), 0xFF);
  const std::string path = testmedia::TempDir("e2e-check") + "/damaged.wmv";
  testmedia::WriteAll(path, bytes);

  const auto report = Check(path, 5);
  const auto damage = Of(report, "damaged packets");
  ASSERT_EQ(damage.size(), 1u) << report.dump(1);
  EXPECT_EQ(damage[0]["offset"], offset);
  EXPECT_EQ(damage[0]["packets"], 3);
  // The file is 3 s long: the damage lies around its middle.
  EXPECT_GT(double(damage[0]["after"]), 0.5);
  EXPECT_LT(double(damage[0]["before"]), 2.5);
  EXPECT_LT(double(damage[0]["after"]), double(damage[0]["before"]));
  int64_t lost = 0;
  for (const auto& l2 : damage[0]["lost"]) lost += int64_t(l2["objects"]);
  EXPECT_GT(lost, 0);

  const auto text = e2e::Tarnwick({"check", path});
  EXPECT_EQ(text.exit, 5);
  EXPECT_THAT(text.out, HasSubstr("DAMAGE damaged packets: 3 packets"));
  EXPECT_THAT(text.out, HasSubstr("from byte " + std::to_string(offset)));

  // Through a playlist, the packets walked are those of the file it leads to.
  const std::string playlist = std::filesystem::path(path).parent_path().string() + "/list.asx";
  std::ofstream(playlist) << "<asx version=\"3.0\"><entry><ref href=\"damaged.wmv\"/></entry>"
                             "</asx>\n";
  const auto listed = Check(playlist, 5);
  EXPECT_EQ(listed["playlist_entry"], std::filesystem::path(path).make_preferred().string());
  EXPECT_EQ(Of(listed, "damaged packets"), damage);
}

// `source` with one media object of a stream garbled past its first bytes, in every packet that
// carries it: the first past 1.5 s of the video stream's key pictures (the stream that states a
// picture size), or of the audio stream's blocks. The packets stay whole. Its time, in ms.
int64_t Garble(const std::string& source, bool video, const std::string& path) {
  std::vector<uint8_t> bytes = testmedia::ReadAll(source);
  wmsdk::engine::AsfHeader header;
  EXPECT_EQ(wmsdk::engine::ReadAsfHeader(source, &header, nullptr), wmsdk::engine::AsfParse::kOk);
  const Layout l = PacketLayout(source);
  uint16_t stream = 0;
  for (const auto& st : header.streams)
    if ((st.width > 0) == video) stream = st.number;
  EXPECT_NE(stream, 0);
  struct Piece {
    size_t at, size;
  };
  struct Object {
    int64_t ms = -1;
    bool key = false;
    std::vector<Piece> pieces;
  };
  std::map<uint32_t, Object> objects;
  for (int64_t at = l.first; at + l.size <= int64_t(bytes.size()); at += l.size) {
    std::vector<wmsdk::engine::AsfPayload> payloads;
    std::string error;
    EXPECT_TRUE(wmsdk::engine::ParseAsfPacket(bytes.data() + at, l.size, &payloads, &error));
    for (const auto& p : payloads) {
      if (p.stream != stream) continue;
      Object& o = objects[p.mediaObject];
      if (p.offsetInObject == 0) o.ms = p.presentationMs - int64_t(header.prerollMs), o.key = p.key;
      o.pieces.push_back({size_t(p.data - bytes.data()), p.dataSize});
    }
  }
  uint32_t seed = 12345;
  for (auto& [number, o] : objects) {
    if ((video && !o.key) || o.ms < 1500) continue;
    // The object's own header stays readable. The decoders say nothing of some garbage: noise
    // into a picture, one byte over and over into a block of audio, makes them speak.
    size_t skip = 8;
    for (const Piece& piece : o.pieces) {
      for (size_t i = skip; i < piece.size; ++i)
        bytes[piece.at + i] = video ? uint8_t((seed *= 1103515245u) >> 24) : 0x55;
      skip = 0;
    }
    testmedia::WriteAll(path, bytes);
    return o.ms;
  }
  ADD_FAILURE() << "no object to garble";
  return -1;
}

// A key picture's bytes, or a block of audio's, garbled inside whole packets: the packets read,
// the decoder logs errors (a picture's damage it conceals); where is found, and what it said is
// given. (The WMV 8 decoder takes garbage in a picture that is not a key picture without a word:
// damage no decoder tells of is seen only as it was before, through lost packets.)
TEST(Check, FindsWhatTheDecodersLoggedErrorsMaking) {
  const std::string source = testmedia::Generated(testmedia::kWmv2Wmav2);
  const std::string dir = testmedia::TempDir("e2e-check");
  for (const bool video : {true, false}) {
    SCOPED_TRACE(video ? "video" : "audio");
    const std::string path = dir + (video ? "/garbled-picture.wmv" : "/garbled-audio.wmv");
    const int64_t garbledMs = Garble(source, video, path);
    ASSERT_GE(garbledMs, 1500);
    const auto report = Check(path, 5);
    EXPECT_TRUE(Of(report, "damaged packets").empty()) << report.dump(1);
    EXPECT_EQ(report["frames_failed"], 0);
    const auto errors = Of(report, "decoder error");
    ASSERT_EQ(errors.size(), 1u) << report.dump(1);
    EXPECT_EQ(errors[0]["stream_type"], video ? "video" : "audio");
    // A block of audio starts up to one block (2048 sample frames) before the garbled one.
    const double slack = video ? 0.0015 : 2048.0 / 44100 + 0.0015;
    EXPECT_NEAR(double(errors[0]["start"]), double(garbledMs) / 1000, slack);
    EXPECT_FALSE(errors[0]["logged"].get<std::string>().empty());
    const auto text = e2e::Tarnwick({"check", path});
    EXPECT_EQ(text.exit, 5);
    EXPECT_THAT(text.out, HasSubstr("DAMAGE decoder error: the decoder met damage in"));
  }
  // The file they were made from is clean.
  EXPECT_TRUE(Of(Check(source, 0), "decoder error").empty());
}

// A download cut at half its length: the header's length against the data's.
TEST(Check, FindsACutFile) {
  const std::string source = testmedia::Generated(testmedia::kWmv2Wmav2);
  std::vector<uint8_t> bytes = testmedia::ReadAll(source);
  bytes.resize(bytes.size() / 2);
  const std::string path = testmedia::TempDir("e2e-check") + "/cut.wmv";
  testmedia::WriteAll(path, bytes);
  const auto report = Check(path, 5);
  const auto cut = Of(report, "cut");
  ASSERT_EQ(cut.size(), 1u) << report.dump(1);
  EXPECT_NEAR(double(cut[0]["header_duration"]), 3.0, 0.1);
  EXPECT_LT(double(cut[0]["data_duration"]), 2.0);
  EXPECT_GT(double(cut[0]["data_duration"]), 1.0);
}

// Half a second of audio missing at 1 s: a gap the plug-in fills with silence, no damage.
TEST(Check, FindsAGapInTheAudio) {
  const auto report = Check(testmedia::Generated(testmedia::kWmav2Gap), 0);
  const auto gaps = Of(report, "gap");
  ASSERT_EQ(gaps.size(), 1u) << report.dump(1);
  EXPECT_NEAR(double(gaps[0]["start"]), 1.0, 0.1);
  EXPECT_NEAR(double(gaps[0]["duration"]), 0.5, 0.1);
}

// Frames 25 to 74 of a 25 fps clip left out: picture 24 is held for two seconds.
TEST(Check, FindsAFreeze) {
  const std::string path = testmedia::TempDir("e2e-check") + "/freeze.wmv";
  testmedia::MadeBy(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
      "-vf \"select='not(between(n,25,74))'\" -fps_mode passthrough "
      "-c:v wmv2 -an -f asf {out}",
      path);
  const auto report = Check(path, 0);
  const auto holds = Of(report, "hold");
  ASSERT_EQ(holds.size(), 1u) << report.dump(1);
  EXPECT_EQ(holds[0]["picture"], 24);
  EXPECT_NEAR(double(holds[0]["start"]), 0.96, 0.002);
  EXPECT_NEAR(double(holds[0]["duration"]), 2.04, 0.002);
  EXPECT_NEAR(double(holds[0]["spacing"]), 0.04, 0.002);
  EXPECT_EQ(report["frames_checked"], 100);
}

// A file the plug-in refuses is not checked: its status and reason, in JSON too.
TEST(Check, RefusedFileSaysWhy) {
  const auto r = e2e::Tarnwick({"check", testmedia::Protected(testmedia::kWmv2Video25), "--json"});
  EXPECT_EQ(r.exit, 1);
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["error"]["code"], 26);
  EXPECT_THAT(r.err, HasSubstr("protected"));
}

}  // namespace
