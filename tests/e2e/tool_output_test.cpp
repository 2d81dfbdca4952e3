// What the program's outputs may and may not do to the files around them: an output that is a
// file the job reads, or that another output of the job lands on, is refused before anything is
// written; a failed, full, interrupted or killed job leaves no partial file and leaves every
// earlier file as it was; a job puts all its outputs in place or none.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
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

// Whether process `pid` holds a file in `dir` open for writing: its temporary file, which may
// have no name there.
bool WritingIn(pid_t pid, const std::string& dir) {
  const std::string where = fs::canonical(dir).string() + "/";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(where, 0) == 0) return true;
  }
  return false;
}

bool WaitUntilWritingIn(pid_t pid, const std::string& dir) {
  const auto start = std::chrono::steady_clock::now();
  while (!WritingIn(pid, dir)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sets or clears the immutable flag (as root, on a file system that has it).
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// Field 22 of /proc/PID/stat: when the process started.
std::string StartTime(pid_t pid) {
  std::string line = Slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

#if defined(__x86_64__)
// Makes this process's file system one without unnamed files (O_TMPFILE answers EOPNOTSUPP) and
// without exchanging names (RENAME_EXCHANGE answers EINVAL), as some have: a seccomp filter on
// openat and renameat2.
bool WithoutUnnamedFilesOrExchange() {
  constexpr uint32_t kTmpFileBit = 020000000;  // __O_TMPFILE, without O_DIRECTORY
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpFileBit, 0, 5),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{uint16_t(sizeof filter / sizeof filter[0]),
                           const_cast<sock_filter*>(filter)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#else
bool WithoutUnnamedFilesOrExchange() { return false; }
#endif

// Whether a child can set the filter (a kernel with seccomp, and this machine's architecture).
bool WithoutUnnamedFilesOrExchangeInAChild() {
  const pid_t pid = fork();
  if (pid == 0) _exit(WithoutUnnamedFilesOrExchange() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct JobSetup {
  rlim_t fileLimit = 0;          // RLIMIT_FSIZE
  rlim_t openLimit = 0;          // RLIMIT_NOFILE
  bool fake = true;              // the fake plug-in, or the real one
  bool plainFileSystem = false;  // WithoutUnnamedFilesOrExchange
};

// The program started in the background, so that a test can limit or interrupt it.
struct Job {
  pid_t pid = -1;
  std::string err;
  int status = 0;

  Job(std::vector<std::string> args, const std::vector<std::string>& env, JobSetup setup = {}) {
    const std::string errPath = testmedia::TempDir("e2e-job") + "/stderr";
    if (setup.fake) args.insert(args.begin(), {"--plugin", FAKE_PLUGIN});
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
      if (setup.fileLimit) {
        const rlimit limit{setup.fileLimit, setup.fileLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (setup.openLimit) {
        const rlimit limit{setup.openLimit, setup.openLimit};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (setup.plainFileSystem && !WithoutUnnamedFilesOrExchange()) _exit(126);
      const rlimit noCore{0, 0};  // the signals that dump core are sent on purpose
      setrlimit(RLIMIT_CORE, &noCore);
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

// The real plug-in: the playlist is the input; the playlists it leads through are read and
// closed, the media file at the end is held open. Each is refused as an output, by any name.
TEST_F(ToolOutputTest, EveryFileAPlaylistLeadsThroughIsRefusedAsAnOutput) {
  const std::string clip = dir + "/real.wmv";
  fs::copy_file(testmedia::Generated(testmedia::kWmv2Wmav2), clip);
  auto list = [](const std::string& href) {
    return "<asx version=\"3.0\"><entry><ref href=\"" + href + "\"/></entry></asx>";
  };
  std::ofstream(dir + "/c3.asx") << list("c4.asx");
  std::ofstream(dir + "/c4.asx") << list("real.wmv");
  fs::create_hard_link(dir + "/c4.asx", dir + "/c4-hard.asx");
  fs::create_directories(dir + "/pngs");
  fs::create_symlink(dir + "/c4.asx", dir + "/pngs/frame-000000.png");
  const std::map<std::string, std::string> before = {{"real.wmv", Slurp(clip)},
                                                     {"c3.asx", list("c4.asx")},
                                                     {"c4.asx", list("real.wmv")},
                                                     {"c4-hard.asx", list("real.wmv")},
                                                     {"clip.wmv", kMedia}};
  const std::vector<std::vector<std::string>> commands = {
      {"audio", dir + "/c3.asx", clip},
      {"audio", dir + "/c3.asx", dir + "/c4.asx"},
      {"audio", dir + "/c3.asx", dir + "/a.wav", "--raw", dir + "/c4-hard.asx"},
      {"sheet", dir + "/c3.asx", dir + "/c4.asx"},
      {"frames", dir + "/c3.asx", "--range", "0-1", "--raw", dir + "/c4.asx"},
      {"frames", dir + "/c3.asx", "--range", "0-1", "--out", dir + "/pngs"},
  };
  for (const auto& args : commands) {
    Job job(args, {}, {.fake = false});
    job.Wait();
    EXPECT_EQ(job.exit(), 2) << args.back() << ": " << job.err;
    EXPECT_THAT(job.err, HasSubstr("a file the job reads")) << args.back();
    EXPECT_EQ(Contents(dir), before) << args.back();
    EXPECT_TRUE(fs::is_symlink(dir + "/pngs/frame-000000.png"));
  }
  // And the chain still plays.
  Job job({"audio", dir + "/c3.asx", dir + "/a.wav"}, {}, {.fake = false});
  job.Wait();
  EXPECT_EQ(job.exit(), 0) << job.err;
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
      Job job(argsFor(c, out), c.env, {.fileLimit = 4096});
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

// Signals the program catches end it as they would have, after it has removed what it wrote;
// those it cannot catch (SIGKILL, a crash) find nothing with a name to leave behind.
TEST_F(ToolOutputTest, AKilledJobLeavesNoPartialFileAndTheEarlierOutputs) {
  struct Sig {
    int sig;
    bool caught;  // the job ends by this signal: not SIGKILL's, not a crash report's
  };
  const Sig sigs[] = {{SIGINT, true},   {SIGTERM, true},  {SIGHUP, true},  {SIGQUIT, true},
                      {SIGUSR1, true},  {SIGALRM, true},  {SIGXCPU, true}, {SIGPIPE, true},
                      {SIGKILL, false}, {SIGSEGV, false}, {SIGABRT, false}};
  for (const Sig& s : sigs) {
    for (const bool audio : {true, false}) {
      const std::string what = std::string(strsignal(s.sig)) + (audio ? ", audio" : ", frames");
      const std::string out = testmedia::TempDir("e2e-outputs-stop");
      const std::map<std::string, std::string> earlier = {{"a.wav", "earlier a.wav"},
                                                          {"frame-000001.png", "earlier png"},
                                                          {"f.bgra", "earlier raw"}};
      for (const auto& [name, text] : earlier) std::ofstream(out + "/" + name) << text;
      const std::vector<std::string> args =
          audio ? std::vector<std::string>{"audio", media, out + "/a.wav"}
                : std::vector<std::string>{"frames", media, "--out", out, "--raw", out + "/f.bgra"};
      Job job(args, {"FAKE_DELAY_MS=2", "FAKE_FRAMES=100000", "FAKE_AUDIO_FRAMES=100000000"});
      ASSERT_TRUE(WaitUntilWritingIn(job.pid, out)) << what << ": the job never started writing";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // some PNG files finished
      kill(job.pid, s.sig);
      job.Wait();
      if (s.caught) {
        EXPECT_EQ(job.signal(), s.sig) << what << ": " << job.err;
      } else {
        EXPECT_NE(job.exit(), 0) << what;
      }
      EXPECT_EQ(Contents(out), earlier) << what;
      EXPECT_FALSE(HasTemporaryFile(out)) << what;
    }
  }
}

// Where finished files must have names before the job ends (few descriptors here), a job killed
// outright leaves them; the next job that writes in that folder removes them, and only them.
TEST_F(ToolOutputTest, TemporaryFilesOfAJobThatIsGoneAreRemovedByTheNext) {
  const std::string out = testmedia::TempDir("e2e-outputs-stale");
  std::ofstream(out + "/frame-000001.png") << "earlier png";
  Job killed({"frames", media, "--out", out}, {"FAKE_DELAY_MS=2", "FAKE_FRAMES=2000"},
             {.openLimit = 200});
  const auto start = std::chrono::steady_clock::now();
  while (!HasTemporaryFile(out) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(HasTemporaryFile(out)) << "no finished file was given a name";
  kill(killed.pid, SIGKILL);
  killed.Wait();
  ASSERT_TRUE(HasTemporaryFile(out));
  // Files that are not a gone job's stay: another program's, and a live job's (this one's).
  const std::string foreign = ".a.wav.tarnwick-Ab12cD";
  const std::string live =
      ".tarnwick-" + std::to_string(getpid()) + "-" + StartTime(getpid()) + "-7";
  std::ofstream(out + "/" + foreign) << "not ours";
  std::ofstream(out + "/" + live) << "a job at work";

  Job next({"frames", media, "--out", out}, {"FAKE_FRAMES=300"}, {.openLimit = 200});
  next.Wait();
  ASSERT_EQ(next.exit(), 0) << next.err;
  std::set<std::string> hidden;
  size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.') hidden.insert(name);
    pngs += name.rfind("frame-", 0) == 0;
  }
  EXPECT_EQ(hidden, (std::set<std::string>{foreign, live}));
  EXPECT_EQ(pngs, 300u);  // past its descriptors too, every file is put in place
  EXPECT_NE(Slurp(out + "/frame-000001.png"), "earlier png");
}

// The outputs are put in place one after another; when one cannot be, the ones before it are
// taken back and their earlier files restored.
TEST_F(ToolOutputTest, AJobThatCannotPutEveryOutputInPlacePutsNone) {
  struct Case {
    const char* what;
    bool lockRawAtStart;  // the earlier raw file is immutable: its name cannot be replaced
    bool lockFolder;      // the raw file's folder is made immutable mid-job
    bool removePngs;      // the PNG folder is removed mid-job
  };
  const Case cases[] = {{"earlier raw file immutable", true, false, false},
                        {"raw folder made immutable mid-job", false, true, false},
                        {"PNG folder removed mid-job", false, false, true}};
  for (const Case& c : cases) {
    const std::string o1 = testmedia::TempDir("e2e-outputs-o1");
    const std::string o2 = testmedia::TempDir("e2e-outputs-o2");
    const std::map<std::string, std::string> earlier1 = {{"a.raw", "earlier raw"}};
    const std::map<std::string, std::string> earlier2 = {{"frame-000002.png", "earlier png"}};
    std::ofstream(o1 + "/a.raw") << "earlier raw";
    std::ofstream(o2 + "/frame-000002.png") << "earlier png";
    if (c.lockRawAtStart && !SetImmutable(o1 + "/a.raw", true)) {
      std::cout << "no immutable files here (needs root): " << c.what << " not tried\n";
      continue;
    }
    Job job({"frames", media, "--raw", o1 + "/a.raw", "--out", o2},
            {"FAKE_FRAMES=1000", "FAKE_DELAY_MS=1"});
    ASSERT_TRUE(WaitUntilWritingIn(job.pid, o2)) << c.what;
    bool locked = false;
    if (c.lockFolder) locked = SetImmutable(o1, true);
    if (c.removePngs) fs::remove_all(o2);
    job.Wait();
    if (c.lockFolder) SetImmutable(o1, false);
    if (c.lockRawAtStart) SetImmutable(o1 + "/a.raw", false);
    if (c.lockFolder && !locked) {
      std::cout << "no immutable folders here (needs root): " << c.what << " not tried\n";
      continue;
    }
    EXPECT_EQ(job.exit(), 4) << c.what << ": " << job.err;
    EXPECT_THAT(job.err, HasSubstr(c.removePngs ? o2 : o1 + "/a.raw")) << c.what;
    EXPECT_THAT(job.err,
                HasSubstr(c.removePngs ? "No such file or directory" : "Operation not permitted"))
        << c.what;
    EXPECT_EQ(Contents(o1), earlier1) << c.what;
    EXPECT_FALSE(HasTemporaryFile(o1)) << c.what;
    if (c.removePngs) {
      EXPECT_FALSE(fs::exists(o2)) << c.what << ": made again";
    } else {
      EXPECT_EQ(Contents(o2), earlier2) << c.what;
      EXPECT_FALSE(HasTemporaryFile(o2)) << c.what;
    }
  }
}

// Where the file system has neither unnamed files nor the exchange of two names, temporary files
// have names from the start and earlier files are kept under a second name while the job
// commits: the same guarantees hold, and what a killed job leaves is removed by the next.
TEST_F(ToolOutputTest, WithoutUnnamedFilesOrExchangeTheSameHolds) {
  if (!WithoutUnnamedFilesOrExchangeInAChild()) GTEST_SKIP() << "no seccomp filter here";
  const std::map<std::string, std::string> earlier = {{"f.bgra", "earlier raw"},
                                                      {"frame-000002.png", "earlier png"}};
  auto prepare = [&](const std::string& out) {
    for (const auto& [name, text] : earlier) std::ofstream(out + "/" + name) << text;
  };
  auto frames = [&](const std::string& out) {
    return std::vector<std::string>{"frames", media, "--raw", out + "/f.bgra", "--out", out};
  };
  const JobSetup plain{.plainFileSystem = true};
  {  // Success: every output in place of its earlier file.
    const std::string out = testmedia::TempDir("e2e-outputs-plain");
    prepare(out);
    Job job(frames(out), {}, plain);
    job.Wait();
    ASSERT_EQ(job.exit(), 0) << job.err;
    EXPECT_EQ(Slurp(out + "/f.bgra").size(), size_t(10 * 8 * 4 * 4));
    EXPECT_EQ(Slurp(out + "/frame-000002.png").substr(1, 3), "PNG");
    EXPECT_FALSE(HasTemporaryFile(out));
  }
  {  // The plug-in fails partway.
    const std::string out = testmedia::TempDir("e2e-outputs-plain");
    prepare(out);
    Job job(frames(out), {"FAKE_FAIL_FRAME=7"}, plain);
    job.Wait();
    EXPECT_EQ(job.exit(), 1) << job.err;
    EXPECT_EQ(Contents(out), earlier);
    EXPECT_FALSE(HasTemporaryFile(out));
  }
  {  // One output cannot be put in place: the others are taken back.
    const std::string o1 = testmedia::TempDir("e2e-outputs-plain-o1");
    const std::string o2 = testmedia::TempDir("e2e-outputs-plain-o2");
    std::ofstream(o1 + "/a.raw") << "earlier raw";
    std::ofstream(o2 + "/frame-000002.png") << "earlier png";
    if (SetImmutable(o1 + "/a.raw", true)) {
      Job job({"frames", media, "--raw", o1 + "/a.raw", "--out", o2}, {}, plain);
      job.Wait();
      SetImmutable(o1 + "/a.raw", false);
      EXPECT_EQ(job.exit(), 4) << job.err;
      EXPECT_THAT(job.err, HasSubstr("Operation not permitted"));
      EXPECT_EQ(Contents(o1), (std::map<std::string, std::string>{{"a.raw", "earlier raw"}}));
      EXPECT_EQ(Contents(o2),
                (std::map<std::string, std::string>{{"frame-000002.png", "earlier png"}}));
      EXPECT_FALSE(HasTemporaryFile(o1));
      EXPECT_FALSE(HasTemporaryFile(o2));
    } else {
      std::cout << "no immutable files here (needs root): the failed commit not tried\n";
    }
  }
  {  // Killed outright, it leaves its named files; the next job in the folder removes them.
    const std::string out = testmedia::TempDir("e2e-outputs-plain");
    prepare(out);
    Job killed({"audio", media, out + "/a.wav"}, {"FAKE_DELAY_MS=2", "FAKE_AUDIO_FRAMES=100000000"},
               plain);
    ASSERT_TRUE(WaitUntilWritingIn(killed.pid, out));
    kill(killed.pid, SIGKILL);
    killed.Wait();
    EXPECT_TRUE(HasTemporaryFile(out));
    Job next(frames(out), {});
    next.Wait();
    ASSERT_EQ(next.exit(), 0) << next.err;
    EXPECT_FALSE(HasTemporaryFile(out));
  }
}

TEST_F(ToolOutputTest, OutputsOfOneJobThatLandOnOneFileAreRefused) {
  const std::string out = dir + "/pngs";
  fs::create_directories(out);
  std::ofstream(out + "/frame-000001.png") << "earlier png";
  fs::create_symlink(out + "/frame-000001.png", dir + "/link.png");
  const std::vector<std::vector<std::string>> commands = {
      {"frames", media, "--out", out, "--raw", out + "/frame-000000.png"},
      {"frames", media, "--out", out, "--raw", out + "/../pngs/frame-000000.png"},
      {"frames", media, "--out", out, "--raw", dir + "/link.png"},
      {"frames", media, "--out", dir + "/sub/..", "--raw", dir + "/frame-000003.png"},
      {"audio", media, out + "/a.wav", "--raw", out + "/../pngs/a.wav"},
      {"audio", media, dir + "/link.png", "--raw", out + "/frame-000001.png"},
      {"audio", media, out + "/a.wav", "--raw", out + "/a.wav"},
  };
  fs::create_directories(dir + "/sub");
  for (const auto& args : commands) {
    Job job(args, {});
    job.Wait();
    EXPECT_EQ(job.exit(), 2) << args.back() << ": " << job.err;
    EXPECT_THAT(job.err, testing::AnyOf(HasSubstr("are the same file"), HasSubstr("named twice")))
        << args.back();
    EXPECT_EQ(Contents(out),
              (std::map<std::string, std::string>{{"frame-000001.png", "earlier png"}}))
        << args.back();
    EXPECT_TRUE(fs::is_symlink(dir + "/link.png"));
    EXPECT_FALSE(fs::exists(dir + "/frame-000003.png")) << args.back();
  }
  // Devices are not files: /dev/null takes any number of outputs.
  Job null({"audio", media, "/dev/null", "--raw", "/dev/null"}, {});
  null.Wait();
  EXPECT_EQ(null.exit(), 0) << null.err;
}

// The temporary name does not grow with the output's: a name of the longest length the file
// system takes is written, new or in place of an earlier file.
TEST_F(ToolOutputTest, AnyNameTheFileSystemTakesIsTaken) {
  const std::string longest(255 - 4, 'n');
  const std::string wav = dir + "/" + longest + ".wav", raw = dir + "/" + longest + ".f32";
  std::ofstream(raw) << "earlier";
  Job job({"audio", media, wav, "--raw", raw}, {});
  job.Wait();
  ASSERT_EQ(job.exit(), 0) << job.err;
  EXPECT_EQ(Slurp(raw).size(), size_t(1000 * 2 * 4));
  EXPECT_GT(Slurp(wav).size(), size_t(1000 * 2 * 4));
  EXPECT_FALSE(HasTemporaryFile(dir));
  // One byte more is the file system's refusal, with the name and its reason, before the work.
  Job tooLong({"audio", media, dir + "/" + longest + "x.wav"},
              {"FAKE_AUDIO_FRAMES=1000000", "FAKE_DELAY_MS=1"});
  tooLong.Wait();
  EXPECT_EQ(tooLong.exit(), 4);
  EXPECT_THAT(tooLong.err, HasSubstr("x.wav\": File name too long"));
  EXPECT_FALSE(HasTemporaryFile(dir));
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
