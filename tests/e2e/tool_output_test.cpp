// What the program's outputs may and may not do to the files around them: an output that is the
// input is refused before anything is written; a failed, full or interrupted job leaves no
// partial file and leaves an earlier file of the same name as it was.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "run.h"
#include "tests/media/media.h"

using ::testing::HasSubstr;
namespace fs = std::filesystem;

extern char** environ;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file in a folder (names not starting with "." included) and its content.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = Slurp(e.path().string());
  }
  return out;
}

bool HasTemporaryFile(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tarnwick-") != std::string::npos) return true;
  }
  return false;
}

// The program started in the background, so that a test can limit or interrupt it.
struct Job {
  pid_t pid = -1;
  std::string err;
  int status = 0;

  Job(std::vector<std::string> args, const std::vector<std::string>& env, rlim_t fileLimit = 0,
      bool fake = true) {
    const std::string errPath = testmedia::TempDir("e2e-job") + "/stderr";
    if (fake) args.insert(args.begin(), {"--plugin", FAKE_PLUGIN});
    args.insert(args.begin(), {TARNWICK_TOOL, "--quiet"});
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cargs, cenv;
    for (auto& a : args) cargs.push_back(a.data());
    for (auto& e : envs) cenv.push_back(e.data());
    cargs.push_back(nullptr);
    cenv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(e, 2);
      if (fileLimit) {
        const rlimit limit{fileLimit, fileLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      execve(cargs[0], cargs.data(), cenv.data());
      _exit(127);
    }
    errPath_ = errPath;
  }
  Job& Wait() {
    waitpid(pid, &status, 0);
    err = Slurp(errPath_);
    return *this;
  }
  int exit() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

 private:
  std::string errPath_;
};

class ToolOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testmedia::TempDir("e2e-outputs");
    media = dir + "/clip.wmv";
    std::ofstream(media) << kMedia;
  }
  static constexpr const char* kMedia = "the user's media: not read by the fake";
  std::string dir, media;
};

TEST_F(ToolOutputTest, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  fs::create_directories(dir + "/sub");
  fs::create_symlink(media, dir + "/link.wmv");
  fs::create_hard_link(media, dir + "/hard.wmv");
  fs::create_directories(dir + "/pngs");
  fs::create_hard_link(media, dir + "/pngs/frame-000003.png");
  const std::string ways[] = {media, dir + "/sub/../clip.wmv", dir + "/link.wmv",
                              dir + "/hard.wmv"};
  for (const std::string& way : ways) {
    const std::vector<std::vector<std::string>> commands = {
        {"audio", media, way},           {"audio", media, dir + "/sub/a.wav", "--raw", way},
        {"frames", media, "--raw", way}, {"frames", media, "--out", dir + "/sub", "--raw", way},
        {"sheet", media, way},
    };
    for (const auto& args : commands) {
      Job job(args, {});
      job.Wait();
      EXPECT_EQ(job.exit(), 2) << args[0] << " " << way << ": " << job.err;
      EXPECT_THAT(job.err, HasSubstr("is the input file")) << args[0] << " " << way;
      EXPECT_EQ(Slurp(media), kMedia) << args[0] << " " << way;
      EXPECT_TRUE(fs::is_symlink(dir + "/link.wmv"));
      EXPECT_FALSE(fs::exists(dir + "/sub/a.wav")) << "written before the refusal";
    }
  }
  // A PNG name in the output folder that is the input.
  Job job({"frames", media, "--out", dir + "/pngs"}, {});
  job.Wait();
  EXPECT_EQ(job.exit(), 2) << job.err;
  EXPECT_THAT(job.err, HasSubstr("frame-000003.png"));
  EXPECT_EQ(Contents(dir + "/pngs"),
            (std::map<std::string, std::string>{{"frame-000003.png", kMedia}}));
  EXPECT_TRUE(Contents(dir + "/sub").empty());
}

TEST_F(ToolOutputTest, TheMediaFileAPlaylistNamesIsRefusedAsAnOutput) {
  // The real plug-in: the playlist is the input, the media file it names is what is read.
  const std::string clip = dir + "/real.wmv";
  fs::copy_file(testmedia::Generated(testmedia::kWmv2Wmav2), clip);
  const std::string before = Slurp(clip);
  std::ofstream(dir + "/list.asx") << "<asx version=\"3.0\"><entry><ref href=\"real.wmv\"/>"
                                      "</entry></asx>";
  Job job({"audio", dir + "/list.asx", clip}, {}, 0, /*fake=*/false);
  job.Wait();
  EXPECT_EQ(job.exit(), 2) << job.err;
  EXPECT_THAT(job.err, HasSubstr("a file the job reads"));
  EXPECT_EQ(Slurp(clip), before);
}

// The earlier outputs of a job, and the job failing in three ways: a plug-in failure partway, a
// file size limit, and (as root) a folder on a small file system that fills up.
TEST_F(ToolOutputTest, AFailedOrFullJobLeavesNoPartialFileAndTheEarlierOutputs) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "OUT" stands for the output folder
    std::vector<std::string> env;
    const char* fail;  // what makes the plug-in fail partway
    bool oneBigFile;   // a file size limit applies (each PNG frame is small)
  };
  const Case cases[] = {
      {"audio",
       {"audio", "MEDIA", "OUT/a.wav", "--raw", "OUT/a.f32"},
       {"FAKE_AUDIO_FRAMES=400000"},
       "FAKE_FAIL_AUDIO_AT=300000",
       true},
      {"raw frames",
       {"frames", "MEDIA", "--raw", "OUT/f.bgra"},
       {"FAKE_FRAMES=6000"},
       "FAKE_FAIL_FRAME=3000",
       true},
      {"pngs",
       {"frames", "MEDIA", "--out", "OUT", "--range", "0-3999"},
       {"FAKE_FRAMES=6000"},
       "FAKE_FAIL_FRAME=3000",
       false},
      {"sheet",
       {"sheet", "MEDIA", "OUT/s.png", "--columns", "12", "--rows", "12"},
       {"FAKE_FRAMES=200"},
       "FAKE_FAIL_FRAME=199",
       true},
  };
  const std::map<std::string, std::string> earlier = {{"a.wav", "earlier a.wav"},
                                                      {"a.f32", "earlier a.f32"},
                                                      {"f.bgra", "earlier f.bgra"},
                                                      {"frame-000002.png", "earlier frame 2"},
                                                      {"s.png", "earlier sheet"}};
  auto prepare = [&](const std::string& out) {
    for (const auto& [name, text] : earlier) std::ofstream(out + "/" + name) << text;
  };
  auto argsFor = [&](const Case& c, const std::string& out) {
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (a == "MEDIA") a = media;
      if (a.rfind("OUT", 0) == 0) a = out + a.substr(3);
      args.push_back(a);
    }
    return args;
  };
  for (const auto& c : cases) {
    // The plug-in fails partway.
    {
      const std::string out = testmedia::TempDir("e2e-outputs-fail");
      prepare(out);
      auto env = c.env;
      env.push_back(c.fail);
      Job job(argsFor(c, out), env);
      job.Wait();
      EXPECT_EQ(job.exit(), 1) << c.what << ": " << job.err;
      EXPECT_EQ(Contents(out), earlier) << c.what;
      EXPECT_FALSE(HasTemporaryFile(out)) << c.what;
    }
    // A file size limit: each write past it fails.
    if (c.oneBigFile) {
      const std::string out = testmedia::TempDir("e2e-outputs-limit");
      prepare(out);
      Job job(argsFor(c, out), c.env, /*fileLimit=*/4096);
      job.Wait();
      EXPECT_EQ(job.exit(), 4) << c.what << ": " << job.err;
      EXPECT_THAT(job.err, HasSubstr("File too large")) << c.what;
      EXPECT_THAT(job.err, HasSubstr(out + "/")) << c.what << ": the file's name";
      EXPECT_EQ(Contents(out), earlier) << c.what;
      EXPECT_FALSE(HasTemporaryFile(out)) << c.what;
    }
  }
  // A folder that fills up, where a small file system can be mounted.
  const std::string out = testmedia::TempDir("e2e-outputs-full");
  if (geteuid() != 0 || mount("tarnwick-test", out.c_str(), "tmpfs", 0, "size=48k") != 0) {
    GTEST_SKIP() << "no small file system to fill (needs root): the size limit stood in for it";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{out};
  for (const auto& c : cases) {
    prepare(out);
    Job job(argsFor(c, out), c.env);
    job.Wait();
    EXPECT_EQ(job.exit(), 4) << c.what << ": " << job.err;
    EXPECT_THAT(job.err, HasSubstr("No space left on device")) << c.what;
    EXPECT_EQ(Contents(out), earlier) << c.what;
    EXPECT_FALSE(HasTemporaryFile(out)) << c.what;
  }
}

TEST_F(ToolOutputTest, AnInterruptedJobLeavesNoPartialFileAndTheEarlierOutputs) {
  for (const int sig : {SIGINT, SIGTERM}) {
    for (const bool audio : {true, false}) {
      const std::string out = testmedia::TempDir("e2e-outputs-stop");
      const std::map<std::string, std::string> earlier = {{"a.wav", "earlier a.wav"},
                                                          {"frame-000001.png", "earlier png"},
                                                          {"f.bgra", "earlier raw"}};
      for (const auto& [name, text] : earlier) std::ofstream(out + "/" + name) << text;
      const std::vector<std::string> args =
          audio ? std::vector<std::string>{"audio", media, out + "/a.wav"}
                : std::vector<std::string>{"frames", media, "--out", out, "--raw", out + "/f.bgra"};
      Job job(args, {"FAKE_DELAY_MS=2", "FAKE_FRAMES=100000", "FAKE_AUDIO_FRAMES=100000000"});
      // Interrupted while its outputs are being written.
      const auto start = std::chrono::steady_clock::now();
      while (!HasTemporaryFile(out) &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(HasTemporaryFile(out)) << "the job never started writing";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(job.pid, sig);
      job.Wait();
      EXPECT_EQ(job.signal(), sig) << job.err;
      EXPECT_EQ(Contents(out), earlier) << (audio ? "audio" : "frames");
      EXPECT_FALSE(HasTemporaryFile(out));
    }
  }
}

TEST_F(ToolOutputTest, AnOutputReplacesTheEarlierFileAndThroughALinkItsTarget) {
  const std::string target = dir + "/runs/latest.bgra", link = dir + "/latest.bgra";
  fs::create_directories(dir + "/runs");
  std::ofstream(target) << "earlier";
  fs::create_symlink(target, link);
  Job job({"frames", media, "--range", "0-1", "--raw", link}, {});
  job.Wait();
  ASSERT_EQ(job.exit(), 0) << job.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(target).size(), 2u * 8 * 4 * 4);  // two frames of 8 x 4
  EXPECT_FALSE(HasTemporaryFile(dir + "/runs"));
  // Not a regular file: written as it is, no temporary file beside it.
  Job null({"frames", media, "--raw", "/dev/null"}, {});
  null.Wait();
  EXPECT_EQ(null.exit(), 0) << null.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
