// `tarnwick info` against ffprobe on every corpus file, and on files of our own for what no
// corpus file carries (markers, script commands, an attached picture, protection).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "run.h"
#include "tests/media/asf_builder.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

nlohmann::json Ffprobe(const std::string& path) {
  // A file ffprobe cannot read answers nothing.
  const std::string out = testmedia::AnswerOf(
      path,
      "ffprobe -v quiet -show_format -show_streams -show_chapters -of json {in} > {out} || true");
  return nlohmann::json::parse(out, nullptr, false);
}

std::string Text(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Every stream, codec, language, tag and chapter ffprobe reports, ours reports alike.
TEST(InfoJson, AgreesWithFfprobeOnEveryCorpusFile) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(testmedia::Corpus("")))
    if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  ASSERT_GT(files.size(), 10u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const auto r = e2e::Tarnwick({"info", file.string(), "--json"});
    ASSERT_FALSE(r.signaled);
    const auto ours = nlohmann::json::parse(r.out);
    // A failed open says why in the JSON, with the same status.
    if (r.exit != 0) {
      EXPECT_EQ(ours["error"]["exit_status"], r.exit);
      EXPECT_FALSE(std::string(ours["error"]["string"]).empty());
    }
    const auto theirs = Ffprobe(file.string());
    if (!theirs.contains("streams")) continue;  // ffprobe cannot read it either
    const auto& ps = theirs["streams"];
    const auto& os = ours["streams"];
    ASSERT_EQ(os.size(), ps.size());
    for (size_t i = 0; i < ps.size(); ++i) {
      for (const char* key : {"codec_type", "codec_name", "codec_long_name", "bit_rate", "width",
                              "height", "channels", "sample_rate"}) {
        if (ps[i].contains(key)) {
          EXPECT_EQ(Text(os[i][key]), Text(ps[i][key])) << i << " " << key;
        }
      }
      const nlohmann::json tags = ps[i].value("tags", nlohmann::json::object());
      for (const auto& [k, v] : tags.items()) {
        EXPECT_EQ(os[i]["tags"][k], v) << k;
      }
    }
    // The stream of each kind the host is offered is the one said to be used.
    for (const char* kind : {"video", "audio"}) {
      int used = 0;
      for (const auto& s : os) used += s["codec_type"] == kind && s["used"] == true;
      EXPECT_EQ(used, ours["host"][kind].is_null() ? 0 : 1) << kind;
    }
    const nlohmann::json tags = theirs["format"].value("tags", nlohmann::json::object());
    for (const auto& [k, v] : tags.items()) {
      EXPECT_EQ(ours["format"]["tags"][k], v) << k;
    }
    const auto& chapters = theirs["chapters"];
    ASSERT_EQ(ours["markers"].size(), chapters.size());
    for (size_t i = 0; i < chapters.size(); ++i) {
      EXPECT_EQ(ours["markers"][i]["title"], chapters[i]["tags"]["title"]);
      EXPECT_NEAR(double(ours["markers"][i]["time"]), std::stod(Text(chapters[i]["start_time"])),
                  0.001);
    }
  }
}

// A playlist is described by the file its chain leads to, which the plug-in plays: its streams,
// tags, data and picture timing, not a header the playlist does not have.
TEST(InfoJson, DescribesAPlaylistByTheFileItLeadsTo) {
  const std::string media = testmedia::Generated(testmedia::kWmv2Wmav2);
  const std::string dir = testmedia::TempDir("e2e-info-playlist");
  std::ofstream(dir + "/inner.asx")
      << "<asx version=\"3.0\"><entry><ref href=\"" << media << "\"/></entry></asx>\n";
  std::ofstream(dir + "/outer.asx") << "[Reference]\nRef1=inner.asx\n";
  auto direct = nlohmann::json::parse(e2e::Tarnwick({"info", media, "--json"}).out);
  const auto r = e2e::Tarnwick({"info", dir + "/outer.asx", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto listed = nlohmann::json::parse(r.out);
  EXPECT_EQ(listed["format"]["filename"], dir + "/outer.asx");
  // The media file as the system names it (Windows with \).
  const std::string named = std::filesystem::path(media).make_preferred().string();
  EXPECT_EQ(listed["format"]["playlist_entry"], named);
  ASSERT_TRUE(listed.contains("video_timing"));
  for (auto* j : {&direct, &listed}) {
    (*j)["format"].erase("filename");
    (*j)["format"].erase("playlist_entry");
  }
  EXPECT_EQ(listed, direct);

  const auto text = e2e::Tarnwick({"info", dir + "/outer.asx"});
  EXPECT_THAT(text.out, HasSubstr("a playlist of \"" + named + "\"\n"));
  EXPECT_THAT(text.out, ::testing::Not(HasSubstr("cannot be read")));
  // One whose entry is not there says so once, as the plug-in's reason.
  std::ofstream(dir + "/gone.asx") << "<asx version=\"3.0\"><entry><ref href=\"gone.wmv\"/>"
                                      "</entry></asx>\n";
  const auto gone = e2e::Tarnwick({"info", dir + "/gone.asx"});
  EXPECT_EQ(gone.exit, 1);
  EXPECT_THAT(gone.out, HasSubstr("a playlist, which leads to no file that opens"));
  EXPECT_THAT(gone.out, ::testing::Not(HasSubstr("ASF header")));
  EXPECT_THAT(gone.err, HasSubstr("does not exist"));
}

// The five-language file: every stream, its language, and the one the plug-in takes and why.
TEST(InfoJson, SaysWhichOfEqualStreamsThePluginTakes) {
  const auto r =
      e2e::Tarnwick({"info", testmedia::Corpus("wmav2-five-audio-languages-marker.wma"), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  std::vector<std::string> languages, used;
  for (const auto& s : j["streams"]) {
    languages.push_back(s["tags"]["language"]);
    if (s["used"])
      used.push_back(std::string(s["tags"]["language"]) + ": " + Text(s["used_because"]));
  }
  EXPECT_EQ(languages, (std::vector<std::string>{"fre", "ger", "jpn", "por", "eng"}));
  EXPECT_EQ(
      used,
      (std::vector<std::string>{"fre: the first of 5 audio streams of the highest bit rate"}));
}

using testmedia::asf::Bytes;
using testmedia::asf::Object;

Bytes Utf16z(const std::u16string& s) {
  Bytes b;
  b.Text(s).U16(0);
  return b;
}

// A copy of `source` with `objects` put at the front of its header.
std::string WithHeaderObjects(const std::string& source, const std::vector<Bytes>& objects,
                              const std::string& name) {
  std::vector<uint8_t> file = testmedia::ReadAll(source);
  Bytes all;
  for (const auto& o : objects) all.Add(o);
  uint64_t headerSize = 0, count = 0;
  for (int i = 7; i >= 0; --i) headerSize = headerSize << 8 | file[16 + size_t(i)];
  for (int i = 3; i >= 0; --i) count = count << 8 | file[24 + size_t(i)];
  file.insert(file.begin() + 30, all.begin(), all.end());
  Bytes head;
  head.U64(headerSize + all.size()).U32(count + objects.size());
  std::copy(head.begin(), head.end(), file.begin() + 16);
  const std::string path = testmedia::TempDir("e2e-info") + "/" + name;
  testmedia::WriteAll(path, file);
  return path;
}

// The preroll of an ASF file's file properties, in milliseconds: marker and script command times
// count from it.
uint64_t PrerollMs(const std::vector<uint8_t>& file) {
  Bytes id;
  id.Id(com::Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365"));
  const auto at = std::search(file.begin(), file.end(), id.begin(), id.end()) - file.begin();
  uint64_t ms = 0;
  for (int i = 7; i >= 0; --i) ms = ms << 8 | file[size_t(at) + 24 + 56 + size_t(i)];
  return ms;
}

TEST(InfoJson, ShowsMarkersScriptCommandsAndPicturesOfTheHeader) {
  const std::string source = testmedia::Generated(testmedia::kWmv2Video25);
  const uint64_t preroll = PrerollMs(testmedia::ReadAll(source));
  Bytes markers;
  markers.Id(GUID{}).U32(2).U16(0).U16(0);
  for (const auto& [time, name] : std::vector<std::pair<uint64_t, std::u16string>>{
           {5'000'000, u"intro"}, {25'000'000, u"chorus"}}) {
    const Bytes text = Utf16z(name);
    markers.U64(0)
        .U64(time + preroll * 10'000)
        .U16(uint16_t(18 + text.size()))
        .U32(0)
        .U32(0)
        .U32(text.size() / 2);
    markers.Add(text);
  }
  Bytes scripts;
  scripts.Id(GUID{}).U16(20).U16(2);
  for (const std::u16string type : {u"URL", u"TEXT"})
    scripts.U16(type.size() + 1).Add(Utf16z(type));
  for (int i = 0; i < 20; ++i) {
    const std::u16string command = u"line " + std::u16string(1, char16_t(u'a' + i));
    scripts.U32(uint32_t(preroll + i * 100))
        .U16(uint16_t(i % 2))
        .U16(command.size() + 1)
        .Add(Utf16z(command));
  }
  Bytes picture;
  picture.U8(3).U32(1234).Add(Utf16z(u"image/jpeg")).Add(Utf16z(u"cover"));
  picture.insert(picture.end(), 1234, 0xAB);
  Bytes extended;
  const Bytes pictureName = Utf16z(u"WM/Picture"), genreName = Utf16z(u"WM/Genre");
  const Bytes genre = Utf16z(u"Folk");
  extended.U16(2);
  extended.U16(pictureName.size()).Add(pictureName).U16(1).U16(picture.size()).Add(picture);
  extended.U16(genreName.size()).Add(genreName).U16(0).U16(genre.size()).Add(genre);
  const std::string path =
      WithHeaderObjects(source,
                        {Object(com::Guid("F487CD01-A951-11CF-8EE6-00C00C205365"), markers),
                         Object(com::Guid("1EFB1A30-0B62-11D0-A39B-00A0C90348F6"), scripts),
                         Object(com::Guid("D2D0A440-E307-11D2-97F0-00A0C95EA850"), extended)},
                        "described.wmv");

  const auto r = e2e::Tarnwick({"info", path, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["markers"], nlohmann::json::parse(R"([{"time": 0.5, "title": "intro"},
                                                    {"time": 2.5, "title": "chorus"}])"));
  EXPECT_EQ(j["script_commands"]["count"], 20);
  ASSERT_EQ(j["script_commands"]["first"].size(), 16u);
  EXPECT_EQ(j["script_commands"]["first"][3],
            nlohmann::json::parse(R"({"time": 0.3, "type": "TEXT", "command": "line d"})"));
  EXPECT_EQ(j["pictures"], nlohmann::json::parse(R"([{"type": "front cover",
      "mime_type": "image/jpeg", "description": "cover", "size": 1234}])"));
  EXPECT_EQ(j["format"]["tags"]["genre"], "Folk");

  const auto text = e2e::Tarnwick({"info", path});
  EXPECT_THAT(text.out, HasSubstr("00:00:02.500  chorus"));
  EXPECT_THAT(text.out, HasSubstr("Script commands: 20"));
  EXPECT_THAT(text.out, HasSubstr("... and 4 more"));
  EXPECT_THAT(text.out, HasSubstr("Picture:  front cover, image/jpeg, 1234 bytes"));
}

// A protected file shows what its header holds and says it is protected; the status stays 1.
TEST(InfoJson, ShowsAProtectedFileAndSaysSo) {
  const std::string path = testmedia::Protected(testmedia::kWmv2Wmav2);
  const auto r = e2e::Tarnwick({"info", path, "--json"});
  EXPECT_EQ(r.exit, 1);
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["format"]["protected"], true);
  EXPECT_THAT(std::string(j["format"]["protection"]), HasSubstr("content encryption"));
  ASSERT_EQ(j["streams"].size(), 2u);
  EXPECT_EQ(j["streams"][0]["codec_name"], "wmv2");
  EXPECT_EQ(j["streams"][1]["codec_name"], "wmav2");
  EXPECT_EQ(j["error"]["code"], 26);
  EXPECT_EQ(j["error"]["exit_status"], 1);
  EXPECT_GT(j["video_timing"]["pictures"], 0);

  const auto text = e2e::Tarnwick({"info", path});
  EXPECT_EQ(text.exit, 1);
  EXPECT_THAT(text.out, HasSubstr("protected: its header holds a content encryption object"));
  EXPECT_THAT(text.err, HasSubstr("the file is protected"));
}

}  // namespace

namespace {

// Commands a script stream carries in its data, put together from the packets they span (the
// corpus file's one command, 884 bytes, lies in five packets of 200).
TEST(InfoJson, ShowsTheCommandsOfAScriptStream) {
  const auto r = e2e::Tarnwick(
      {"info", testmedia::Corpus("wvc1-120x80-streamed-markers-command-stream.wmv"), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out)["script_commands"]["in_streams"];
  EXPECT_EQ(j["count"], 1);
  ASSERT_EQ(j["first"].size(), 1u);
  EXPECT_EQ(j["first"][0]["type"], "caption");
  EXPECT_NEAR(double(j["first"][0]["time"]), 0.251, 0.0005);
  EXPECT_THAT(std::string(j["first"][0]["command"]),
              ::testing::StartsWith("At the left we can see"));
}

}  // namespace
