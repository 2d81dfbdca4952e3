// Times on the command line: the frame slot each form names, at 24000/1001, at 25 and on a
// variable-rate corpus file, next to the frame-number form; and the picture `at` says a slot
// shows is the one the plug-in delivers there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run.h"
#include "tests/media/media.h"

namespace {

struct Form {
  const char* text;
  int64_t slot;
};

struct Table {
  std::string path;
  std::vector<Form> forms;
};

TEST(Times, EachFormNamesTheSlotItFallsIn) {
  const std::vector<Table> tables = {
      // 24000/1001: slot n starts at n x 1001 / 24000 s; slot 24 at exactly 1.001 s.
      {testmedia::Generated(testmedia::kNumbered23976),
       {{"0", 0},
        {"24", 24},
        {"1s", 23},
        {"1.001s", 24},
        {"00:00:01.001", 24},
        {"0.042s", 1},  // slot 1 starts at 0.0417 s: its start as printed names it
        {"0.041s", 0},
        {"00:01:23.456", 2000},
        {"1:23.459", 2001},
        {"00:10", 239},
        {"59.999s", 1438}}},
      // 25: slot n starts at n / 25 s.
      {testmedia::Generated(testmedia::kWmv2Video25),
       {{"0", 0},
        {"25", 25},
        {"1s", 25},
        {"00:00:01.000", 25},
        {"0.999s", 24},
        {"0.0396s", 1},  // within half a millisecond of slot 1's start
        {"0.0394s", 0},
        {"1.5s", 37},
        {"0:01.52", 38}}},
      // The variable-rate corpus file plays at the 8 frames per second the plug-in reports.
      {testmedia::Corpus("wmv1-208x160-vfr-par40x39-moviemaker.wmv"),
       {{"0", 0}, {"10", 10}, {"1s", 8}, {"00:00:05.000", 40}, {"10.5s", 84}, {"29.2s", 233}}},
  };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.path);
    std::vector<std::string> args = {"at", table.path, "--json"};
    for (const auto& f : table.forms) args.push_back(f.text);
    const auto r = e2e::Tarnwick(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), table.forms.size());
    for (size_t i = 0; i < table.forms.size(); ++i)
      EXPECT_EQ(j[i]["slot"], table.forms[i].slot) << table.forms[i].text;
    // `frames --at` takes the same forms: a time gives the frame its number gives.
    const std::string dir = testmedia::TempDir("e2e-times");
    const Form& last = table.forms.back();
    ASSERT_EQ(
        e2e::Tarnwick({"frames", table.path, "--at", last.text, "--raw", dir + "/t.bgra"}).exit, 0);
    ASSERT_EQ(e2e::Tarnwick({"frames", table.path, "--at", std::to_string(last.slot), "--raw",
                             dir + "/n.bgra"})
                  .exit,
              0);
    EXPECT_EQ(e2e::ReadFile(dir + "/t.bgra"), e2e::ReadFile(dir + "/n.bgra"));
  }
}

// In samples/sample.wmv the video starts at 46 ms: slots 0, 1 and 2 show its first picture, and
// slot 7 (at 280 ms) its sixth, stamped 246 ms. The picture `at` names is FFmpeg's decoded frame
// of that number, and the frame the plug-in delivers in that slot.
TEST(Times, TheSlotShowsThePictureAtNames) {
  for (const std::string& path : {std::string(TARNWICK_SOURCE_DIR "/samples/sample.wmv"),
                                  testmedia::Corpus("wmv1-208x160-vfr-par40x39-moviemaker.wmv")}) {
    SCOPED_TRACE(path);
    const auto r = e2e::Tarnwick({"at", path, "--json", "0", "1", "2", "7", "10", "100"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    const auto truth = testmedia::DecodeVideo(path);
    const std::string dir = testmedia::TempDir("e2e-times");
    for (const auto& row : j) {
      const int64_t slot = row["slot"], picture = row["picture"];
      ASSERT_LT(size_t(picture), truth.frames.size());
      EXPECT_NEAR(double(row["picture_time"]), double(truth.timesHns[size_t(picture)]) / 1e7,
                  0.0006)
          << slot;
      ASSERT_EQ(
          e2e::Tarnwick({"frames", path, "--at", std::to_string(slot), "--raw", dir + "/f.bgra"})
              .exit,
          0);
      EXPECT_EQ(e2e::ReadFile(dir + "/f.bgra"), truth.frames[size_t(picture)]) << "slot " << slot;
    }
    if (path.find("sample.wmv") != std::string::npos) {
      EXPECT_EQ(j[0]["picture"], 0);
      EXPECT_EQ(j[1]["picture"], 0);
      EXPECT_EQ(j[3]["picture"], 5);
      EXPECT_NEAR(double(j[3]["picture_time"]), 0.246, 0.0005);
    }
  }
}

}  // namespace
