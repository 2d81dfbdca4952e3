#include "tests/media/media.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace testmedia {
namespace {

namespace fs = std::filesystem;

// The `ffmpeg` arguments (between the program name and the output path) that make each file.
// testsrc2 only makes even sizes, so odd ones are scaled from a larger source.
struct Recipe {
  // Serves both as the lookup key and as the file name in the media folder.
  const char* name;
  const char* args;
};

// Ten minutes of numbered frames at `rate`: the frame number N in base-4 digits, one 8x8 block
// each. Flat blocks keep their grey level through the encoder's quantiser; its default choice of
// macroblock modes does not (a block now and then keeps its neighbour's level), -mbd rd does.
#define TARNWICK_NUMBERED(rate)                                                                  \
  "-f lavfi -i \"nullsrc=s=32x16:r=" rate                                                        \
  ":d=600,format=yuv420p,geq=lum='32+64*mod(floor(N/pow(4,floor(X/8)+4*floor(Y/8))),4)':cb=128:" \
  "cr=128\" -c:v wmv2 -q:v 2 -mbd rd"

constexpr Recipe kCatalogue[] = {
    {kWmv2Video25, "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v wmv2 -b:v 600k"},
    {kWmv1Video2997,
     "-f lavfi -i testsrc2=size=176x144:rate=30000/1001:duration=3 -c:v wmv1 -b:v 300k"},
    {kMsmpeg4OddSize,
     "-f lavfi -i testsrc2=size=176x98:rate=24000/1001:duration=3 -vf scale=175:97,setsar=1 "
     "-pix_fmt yuv420p -c:v msmpeg4 -b:v 300k"},
    {kWmv2OddHeight5994,
     "-f lavfi -i testsrc2=size=320x180:rate=60000/1001:duration=2 -vf scale=320:179,setsar=1 "
     "-pix_fmt yuv420p -c:v wmv2 -b:v 600k"},
    {kWmv1OddHeight,
     "-f lavfi -i testsrc2=size=176x122:rate=25:duration=2 -vf scale=176:121,setsar=1 "
     "-pix_fmt yuv420p -c:v wmv1 -b:v 300k"},
    {kWmv2LongGop,
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=12 -c:v wmv2 -g 250 -b:v 400k"},
    {kWmv2Wmav2,
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
     "-filter_complex [1:a]aformat=channel_layouts=stereo[a] -map 0:v -map [a] "
     "-c:v wmv2 -b:v 600k -c:a wmav2 -b:a 128k"},
    {kWmav1,
     "-f lavfi -i sine=frequency=330:sample_rate=44100:duration=3 -ac 2 -c:a wmav1 -b:a 128k"},
    {kWmav2,
     "-f lavfi -i sine=frequency=550:sample_rate=22050:duration=3 -ac 1 -c:a wmav2 -b:a 64k"},
    // Six distinct tones, so a channel out of place shows.
    {kPcm6,
     "-f lavfi -i 'aevalsrc=0.5*sin(300*2*PI*t)|0.5*sin(400*2*PI*t)|0.5*sin(500*2*PI*t)|"
     "0.5*sin(60*2*PI*t)|0.5*sin(700*2*PI*t)|0.5*sin(800*2*PI*t):s=48000:d=2:c=5.1' "
     "-c:a pcm_s16le"},
    // A distinct tone per channel: FL FR FC LFE BL BR SL SR, and FL FR FC LFE BC SL SR.
    {kPcm71,
     "-f lavfi -i 'aevalsrc=0.3*sin(300*2*PI*t)|0.3*sin(400*2*PI*t)|0.3*sin(500*2*PI*t)|"
     "0.3*sin(60*2*PI*t)|0.3*sin(700*2*PI*t)|0.3*sin(800*2*PI*t)|0.3*sin(900*2*PI*t)|"
     "0.3*sin(1100*2*PI*t):s=48000:d=2:c=7.1' -c:a pcm_s16le"},
    {kPcm61,
     "-f lavfi -i 'aevalsrc=0.3*sin(300*2*PI*t)|0.3*sin(400*2*PI*t)|0.3*sin(500*2*PI*t)|"
     "0.3*sin(60*2*PI*t)|0.3*sin(1000*2*PI*t)|0.3*sin(900*2*PI*t)|0.3*sin(1100*2*PI*t):"
     "s=48000:d=2:c=6.1' -c:a pcm_s16le"},
    {kMsmpeg4v2, "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v msmpeg4v2 -b:v 600k"},
    {kPcm24, "-f lavfi -i sine=frequency=1000:sample_rate=96000:duration=1 -ac 2 -c:a pcm_s24le"},
    {kBframesDecodeOrder,
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v mpeg4 -bf 2 -g 12 -b:v 600k "
     "-bsf:v setts=pts=DTS"},
    {kMp4sBframes,
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v mpeg4 -vtag MP4S -bf 2 -g 12 "
     "-b:v 300k"},
    {kWmv2Narrow, "-f lavfi -i testsrc2=size=98x50:rate=25:duration=1 -c:v wmv2 -b:v 300k"},
    // Stamps jump by half a second after one second of tone.
    {kWmav2Gap,
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
     "-af \"asetpts='PTS+if(gte(T,1),22050,0)'\" -ac 2 -c:a wmav2 -b:a 128k"},
    {kWmaproGap,
     "-i '" TARNWICK_SOURCE_DIR "/../shared/corpus/wvc1-480x272-bframes-wmapro-stereo.wmv' "
     "-map 0:a -c copy -t 3 -bsf:a \"setts=ts='if(gte(PTS,1000),PTS+500,PTS)'\""},
    {kWmalosslessGap, "-i '" TARNWICK_SOURCE_DIR "/../shared/corpus/wmalossless-44k-stereo-1s.wma' "
                      "-map 0:a -c copy -bsf:a \"setts=ts='if(gte(PTS,600),PTS+500,PTS)'\""},
    {kMp3SlowStamps,
     "-i '" TARNWICK_SOURCE_DIR "/../shared/corpus/mp3-in-asf-with-jfif-image-stream.wma' "
     "-map 0:a -c copy -bsf:a \"setts=ts='N*35'\""},
    {kWmv3VideoOnly,
     "-i '" TARNWICK_SOURCE_DIR "/../shared/corpus/wmv3-320x240-15fps-wmav2-mono16k-95s.wmv' "
     "-map 0:v -c copy -t 2"},
    {kMp3Gap, "-i '" TARNWICK_SOURCE_DIR "/../shared/corpus/mp3-in-asf-with-jfif-image-stream.wma' "
              "-map 0:a -c copy -t 3 -bsf:a \"setts=ts='if(gte(PTS,1000),PTS+500,PTS)'\""},
    {kLong30s,
     "-f lavfi -i testsrc2=size=640x360:rate=25:duration=30 "
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=30 "
     "-filter_complex [1:a]aformat=channel_layouts=stereo[a] -map 0:v -map [a] "
     "-c:v wmv2 -b:v 1500k -c:a wmav2 -b:a 128k"},
    // Millisecond stamps set by a bitstream filter, each frame kept as it is.
    {kWmv2LateStamps,
     "-f lavfi -i testsrc2=size=64x48:rate=30:duration=2 -fps_mode passthrough -c:v wmv2 "
     "-b:v 200k -enc_time_base 1/1000 -bsf:v \"setts=ts='ceil(N*100/3)'\""},
    {kWmv2AlternatingSpacing,
     "-f lavfi -i testsrc2=size=64x48:rate=20:duration=2 -fps_mode passthrough -c:v wmv2 "
     "-b:v 200k -enc_time_base 1/1000 -bsf:v \"setts=ts='floor(N/2)*100+mod(N,2)*67'\""},
    {kWmv2OnePicture,
     "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.04 -f lavfi -i sine=r=22050:d=1 "
     "-map 0:v -map 1:a -fps_mode passthrough -enc_time_base 1/1000 -c:v wmv2 -b:v 100k "
     "-c:a wmav2"},
    {kWmv2SmallPackets,
     "-f lavfi -i testsrc2=size=160x112:rate=25:duration=2 -c:v wmv2 -b:v 300k -g 25 "
     "-packet_size 512"},
    {kNumbered23976, TARNWICK_NUMBERED("24000/1001")},
    {kNumbered24, TARNWICK_NUMBERED("24")},
    {kNumbered2997, TARNWICK_NUMBERED("30000/1001")},
    {kNumbered5994, TARNWICK_NUMBERED("60000/1001")},
    {kNumbered15, TARNWICK_NUMBERED("15")},
    {kNumbered125, TARNWICK_NUMBERED("25/2")},
    {kLong30sVideo, "-f lavfi -i testsrc2=size=640x360:rate=25:duration=30 -c:v wmv2 -b:v 1500k"},
};

const Recipe* FindRecipe(const std::string& name) {
  for (const auto& r : kCatalogue)
    if (name == r.name) return &r;
  return nullptr;
}

// Inside single quotes the shell treats other characters literally, so only the quote itself needs
// work: it closes the string, adds an escaped quote and opens it again. The text it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::string MediaDir() {
  std::string dir = TARNWICK_BINARY_DIR "/media";
  fs::create_directories(dir);
  return dir;
}

int ProcessId() {
#ifdef _WIN32
  return int(GetCurrentProcessId());
#else
  return int(::getpid());
#endif
}

// Holds an exclusive lock on <media>/.lock: one process makes the files, the others wait.
class MediaLock {
 public:
  MediaLock() {
    const std::string path = MediaDir() + "/.lock";
#ifdef _WIN32
    file_ = CreateFileW(fs::path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    OVERLAPPED at{};
    if (!LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      CloseHandle(file_);
      throw std::runtime_error("cannot lock " + path);
    }
#else
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw std::runtime_error("cannot lock " + path);
      }
    }
#endif
  }
  ~MediaLock() {
#ifdef _WIN32
    OVERLAPPED at{};
    UnlockFileEx(file_, 0, 1, 0, &at);
    CloseHandle(file_);
#else
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
#endif
  }
  MediaLock(const MediaLock&) = delete;
  MediaLock& operator=(const MediaLock&) = delete;

 private:
#ifdef _WIN32
  HANDLE file_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

bool Exists(const std::string& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  return !error && size > 0;
}

std::string TempName(const std::string& path) {
  return path + ".tmp" + std::to_string(ProcessId());
}

// Renames `from` over `to`, removing `from` when it cannot.
void Replace(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) {
    fs::remove(from, error);
    throw std::runtime_error("cannot rename " + from + " to " + to);
  }
}

// Makes `path` under the media lock when it does not exist yet: `make` writes to a temporary name
// which is renamed into place only once it is complete.
// `recipe` is kept beside the file (<path>.recipe): a file made by another recipe is made again.
void MakeOnce(const std::string& path, const std::string& recipe,
              void (*make)(const std::string& out, const void* ctx), const void* ctx) {
  auto current = [&] {
    if (!Exists(path)) return false;
    std::ifstream in(path + ".recipe", std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    return stored == recipe;
  };
  if (current()) return;
  MediaLock lock;
  if (current()) return;
  std::string tmp = TempName(path);
  make(tmp, ctx);
  Replace(tmp, path);
  // Written last: until then a reader sees a mismatch and waits for the lock.
  std::ofstream out(path + ".recipe", std::ios::binary | std::ios::trunc);
  out << recipe;
  if (!out.flush()) throw std::runtime_error("cannot write " + path + ".recipe");
}

// Turns a missing program into a clear message, instead of a shell error from a longer command.
void RequireTool(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  if (Run(cmd) != 0) throw std::runtime_error(std::string("the `") + tool + "` program is missing");
}

// Does no bounds check: the caller must know that at + bytes lies within the buffer.
uint64_t GetLe(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

void PutLe(std::vector<uint8_t>* b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*b)[at + static_cast<size_t>(i)] = uint8_t(v >> (8 * i));
}

void AppendLe(std::vector<uint8_t>* b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

// 75B22630-668E-11CF-A6D9-00AA0062CE6C, in file byte order.
constexpr uint8_t kHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// 2211B3FB-BD23-11D2-B4B7-00A0C955FC6E, in file byte order.
constexpr uint8_t kContentEncryptionGuid[16] = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                                0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};

// Four fields, each a 4-byte length followed by its bytes. The lengths of the last three include
// the closing zero, so "DRM" is stored with length 4. The object size is known only at the end, so
// zeros hold its place at offset 16 until PutLe fills it in.
std::vector<uint8_t> ContentEncryptionObject() {
  std::vector<uint8_t> o(kContentEncryptionGuid, kContentEncryptionGuid + 16);
  AppendLe(&o, 0, 8);  // size, set below
  const std::string secret = "0123456789abcdef", type = std::string("DRM") + '\0',
                    key = std::string("key-id") + '\0', url = std::string("") + '\0';
  for (const std::string* s : {&secret, &type, &key, &url}) {
    AppendLe(&o, s->size(), 4);
    o.insert(o.end(), s->begin(), s->end());
  }
  PutLe(&o, 16, o.size(), 8);
  return o;
}

void MakeProtected(const std::string& out, const void* ctx) {
  // `ctx` is the source path that Protected passes, and it must be a std::string.
  const std::string& source = *static_cast<const std::string*>(ctx);
  std::vector<uint8_t> b = InsertContentEncryption(ReadAll(source));
  WriteAll(out, b);
}

void MakeGenerated(const std::string& out, const void* ctx) {
  const Recipe& r = *static_cast<const Recipe*>(ctx);
  RequireTool("ffmpeg");
  // -bitexact keeps the files identical from run to run; -f asf because of the temporary name.
  std::string cmd = std::string("ffmpeg -nostdin -v error -y ") + r.args +
                    " -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -f asf " +
                    Quote(out) + " 2>&1";
  std::string log;
  if (Run(cmd, &log) != 0 || !Exists(out)) {
    std::error_code error;
    fs::remove(out, error);
    throw std::runtime_error("ffmpeg failed to make " + std::string(r.name) + ": " + log);
  }
}

// Runs `command`, throwing with its output when it fails.
std::string MustRun(const std::string& command) {
  std::string out;
  int rc = Run(command, &out);
  if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
  return out;
}

// FFmpeg's answers where its programs do not run (the Windows build, under Wine). The Linux
// build's suites, run with TARNWICK_MEDIA_RECORD=DIR, keep in DIR every generated file (media/)
// and every answer the `ffmpeg` and `ffprobe` programs gave (answers/), each keyed by the bytes
// of the file asked about and the question; the Windows build reads DIR instead of asking
// (TARNWICK_MEDIA_TRUTHS, else the folder the build was configured with). A question the Linux
// suites never asked has no answer there, and fails the test that asks it.
#ifdef _WIN32
constexpr bool kReplaying = true;
#else
constexpr bool kReplaying = false;
#endif

// The folder answers are written to (Linux) or read from (Windows); empty: none.
std::string AnswerDir() {
  const char* dir = std::getenv(kReplaying ? "TARNWICK_MEDIA_TRUTHS" : "TARNWICK_MEDIA_RECORD");
  if (dir && *dir) return dir;
#ifdef TARNWICK_MEDIA_TRUTHS_DIR
  if (kReplaying) return TARNWICK_MEDIA_TRUTHS_DIR;
#endif
  return "";
}

uint64_t Fnv(const char* data, size_t size, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < size; ++i) h = (h ^ uint8_t(data[i])) * 1099511628211ull;
  return h;
}

std::string Hex(uint64_t h) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// An answer's name: the input's bytes (none for a question about no file) and the question.
std::string AnswerKey(const std::string& input, const std::string& question) {
  uint64_t h = Fnv(nullptr, 0);
  uintmax_t size = 0;
  if (!input.empty()) {
    std::ifstream in(input, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + input);
    std::vector<char> chunk(size_t(1) << 20);
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
      h = Fnv(chunk.data(), size_t(in.gcount()), h);
      size += uintmax_t(in.gcount());
    }
  }
  return Hex(h) + "-" + std::to_string(size) + "-" + Hex(Fnv(question.data(), question.size()));
}

// Copies `from` to `to` through a temporary name, so that a reader sees all of it or nothing.
void Keep(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  const std::string tmp = TempName(to);
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  Replace(tmp, to);
}

// The file holding an answer: a temporary one, removed with this, or the recorded one.
class Answer {
 public:
  Answer(std::string path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
  ~Answer() {
    std::error_code error;
    if (temporary_) fs::remove_all(fs::path(path_).parent_path(), error);
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  const std::string& Path() const { return path_; }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  bool temporary_;
};

// `question` with its input and output put in.
std::string Command(const std::string& question, const std::string& input, const std::string& out) {
  std::string command = question;
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"{in}", Quote(input)}, {"{out}", Quote(out)}})
    for (size_t at; (at = command.find(mark)) != std::string::npos;)
      command.replace(at, mark.size(), value);
  return command;
}

// Asks `question` of `input` (empty: of no file): a command for /bin/sh in which {in} stands for
// the input and {out} for the file the answer goes to. Throws when the command fails, or, where
// the programs do not run, when no answer was recorded.
std::unique_ptr<Answer> Ask(const std::string& input, const std::string& question) {
  if (kReplaying) {
    const std::string dir = AnswerDir();
    const std::string path = dir + "/answers/" + AnswerKey(input, question);
    if (dir.empty() || !fs::exists(path))
      throw std::runtime_error("no answer of FFmpeg's programs was recorded for " +
                               (input.empty() ? std::string("this question") : input) + " (" +
                               question +
                               "): the Linux build's suites record them (TARNWICK_MEDIA_RECORD, "
                               "scripts/test-windows.sh)");
    return std::make_unique<Answer>(path, false);
  }
  // Within one record, a question asked again gets its first answer: a file the programs make
  // anew may differ in bytes, and the answers about it are recorded for the bytes kept.
  const std::string dir = AnswerDir();
  const std::string kept = dir.empty() ? "" : dir + "/answers/" + AnswerKey(input, question);
  if (!kept.empty() && fs::exists(kept)) return std::make_unique<Answer>(kept, false);
  auto answer = std::make_unique<Answer>(TempDir("answer") + "/answer", true);
  MustRun(Command(question, input, answer->Path()));
  if (!kept.empty() && !fs::exists(kept)) Keep(answer->Path(), kept);
  return answer;
}

// Converts to units of 100 ns, ten million to the second: "0.040000" gives 400000. Rounding
// matters because a decimal fraction held as a double may lie just below the whole number. Text
// that does not start with a number makes std::stod throw.
int64_t SecondsToHns(const std::string& text) {
  size_t used = 0;
  double s = std::stod(text, &used);
  return std::llround(s * 1e7);
}

// Drops empty lines and trailing commas or carriage returns, so a CSV line such as "0.040000," can
// be compared and converted directly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ',')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string Generated(const std::string& name) {
  const Recipe* r = FindRecipe(name);
  if (!r) throw std::runtime_error("no generated file named " + name);
  if (kReplaying) {
    // The file the Linux build made, if it was made by this recipe.
    const std::string path = AnswerDir() + "/media/" + name;
    std::ifstream in(path + ".recipe", std::ios::binary);
    if (!Exists(path) || std::string(std::istreambuf_iterator<char>(in), {}) != r->args)
      throw std::runtime_error("the Linux build's suites did not make " + name +
                               " by its recipe (TARNWICK_MEDIA_RECORD, scripts/test-windows.sh)");
    return path;
  }
  std::string path = MediaDir() + "/" + name;
  MakeOnce(path, r->args, &MakeGenerated, r);
  if (const std::string dir = AnswerDir(); !dir.empty()) {
    const std::string kept = dir + "/media/" + name;
    std::ifstream in(kept + ".recipe", std::ios::binary);
    if (!Exists(kept) || std::string(std::istreambuf_iterator<char>(in), {}) != r->args) {
      in.close();
      Keep(path, kept);
      Keep(path + ".recipe", kept + ".recipe");
    }
  }
  return path;
}

std::string Protected(const std::string& name) {
  // The source must be finished before MakeOnce runs for the copy. Calling Generated from inside
  // the maker could wait forever, because a second flock through a newly opened descriptor
  // conflicts with the first, even in the same process.
  std::string source = Generated(name);
  std::string path = MediaDir() + "/protected-" + name;
  // The text includes the source's arguments, so a changed source recipe also renews the copy. A
  // change to the code that inserts the object does not: the version in this text must change with
  // it, or cached copies stay in use.
  MakeOnce(path, std::string("content encryption v1 of ") + FindRecipe(name)->args, &MakeProtected,
           &source);
  return path;
}

namespace {
// Bundles two inputs because a maker receives a single context pointer. It lives on the stack of
// WithExtras, which is enough since MakeOnce does not keep the pointer.
struct ExtrasJob {
  std::string source;
  StreamExtras extras;
};

void MakeWithExtras(const std::string& out, const void* ctx) {
  const auto& job = *static_cast<const ExtrasJob*>(ctx);
  WriteAll(out, AddExtras(ReadAll(job.source), job.extras));
}
}  // namespace

std::string WithExtras(const std::string& name, const StreamExtras& extras) {
  ExtrasJob job{Generated(name), extras};
  // Puts the four values into both the file name and the recipe, so different extras get different
  // files. A frame time of 400000, no bitrate and aspect 4 by 3 give 400000-0-4x3.
  std::string tag = std::to_string(extras.avgTimePerFrame) + "-" + std::to_string(extras.bitrate) +
                    "-" + std::to_string(extras.aspectX) + "x" + std::to_string(extras.aspectY);
  std::string path = MediaDir() + "/extras-" + tag + "-" + name;
  MakeOnce(path, "extras v1 " + tag + " of " + FindRecipe(name)->args, &MakeWithExtras, &job);
  return path;
}

// Returns a copy with the encryption object as the header's first child, and leaves the media data
// itself as it was. The new object shifts what follows offset 30, while the size at 16 and the
// count at 24 stay in place and can be patched afterwards.
std::vector<uint8_t> InsertContentEncryption(const std::vector<uint8_t>& file) {
  if (file.size() < 30 || std::memcmp(file.data(), kHeaderGuid, 16) != 0)
    throw std::runtime_error("not an ASF file: no header object");
  uint64_t headerSize = GetLe(file, 16, 8);
  uint64_t count = GetLe(file, 24, 4);
  // The 30 bytes are the header's own fixed part, so a smaller size contradicts itself, and a
  // larger one than the file would reach outside it.
  if (headerSize < 30 || headerSize > file.size())
    throw std::runtime_error("ASF header object size out of range");
  std::vector<uint8_t> object = ContentEncryptionObject();
  std::vector<uint8_t> out = file;
  out.insert(out.begin() + 30, object.begin(), object.end());
  // Without the larger size, a reader would look for the data object too early, inside the moved
  // header.
  PutLe(&out, 16, headerSize + object.size(), 8);
  PutLe(&out, 24, count + 1, 4);
  return out;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string Corpus(const std::string& name) {
  return TARNWICK_SOURCE_DIR "/../shared/corpus/" + name;
}

std::string TempDir(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::string dir = std::string(TARNWICK_BINARY_DIR "/tmp/") + tag + "-" +
                    std::to_string(ProcessId()) + "-" + std::to_string(counter++);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<StreamInfo> Probe(const std::string& path) {
  const std::string out = Ask(path,
                              "ffprobe -v error -show_entries "
                              "stream=index,codec_type,codec_name,width,height,channels,sample_"
                              "rate,start_time,duration "
                              "-of flat {in} > {out}")
                              ->Text();
  // Lines read: streams.stream.<n>.<key>=<value>, strings in double quotes.
  std::map<int, StreamInfo> streams;
  for (const std::string& line : Lines(out)) {
    const std::string prefix = "streams.stream.";
    if (line.rfind(prefix, 0) != 0) continue;
    size_t dot = line.find('.', prefix.size());
    size_t eq = line.find('=', dot);
    if (dot == std::string::npos || eq == std::string::npos) continue;
    int n = std::stoi(line.substr(prefix.size(), dot - prefix.size()));
    std::string key = line.substr(dot + 1, eq - dot - 1);
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    StreamInfo& s = streams[n];
    bool number = !value.empty() && value != "N/A";
    if (key == "index") s.index = std::stoi(value);
    if (key == "codec_type") s.codecType = value;
    if (key == "codec_name") s.codecName = value;
    if (key == "width" && number) s.width = std::stoi(value);
    if (key == "height" && number) s.height = std::stoi(value);
    if (key == "channels" && number) s.channels = std::stoi(value);
    if (key == "sample_rate" && number) s.sampleRate = std::stoi(value);
    if (key == "start_time" && number) s.startTime = std::stod(value);
    if (key == "duration" && number) s.duration = std::stod(value);
  }
  std::vector<StreamInfo> result;
  for (auto& [n, s] : streams) result.push_back(s);
  return result;
}

DecodedVideo DecodeVideo(const std::string& path) {
  DecodedVideo v;
  for (const StreamInfo& s : Probe(path)) {
    if (s.codecType == "video") {
      v.width = s.width;
      v.height = s.height;
      break;
    }
  }
  if (v.width <= 0 || v.height <= 0) throw std::runtime_error("no video stream in " + path);

  const auto decoded = Ask(path,
                           "ffmpeg -nostdin -v error -i {in} -map 0:v:0 -fps_mode passthrough "
                           "-f rawvideo -pix_fmt bgra -y {out}");
  const std::string& raw = decoded->Path();
  const std::string times =
      Ask(path,
          "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time "
          "-of csv=p=0 {in} > {out}")
          ->Text();
  for (const std::string& line : Lines(times)) {
    v.timesHns.push_back(line == "N/A" ? -1 : SecondsToHns(line));
  }

  // Read frame by frame: a long file's decode is large, so it is held only once.
  const size_t frameBytes = size_t(v.width) * size_t(v.height) * 4;
  const uintmax_t total = fs::file_size(raw);
  if (total % frameBytes != 0 || total / frameBytes != v.timesHns.size())
    throw std::runtime_error("decode of " + path + " gave " + std::to_string(total) +
                             " bytes for " + std::to_string(v.timesHns.size()) + " frame times");
  std::ifstream in(raw, std::ios::binary);
  v.frames.resize(v.timesHns.size());
  for (auto& frame : v.frames) {
    frame.resize(frameBytes);
    if (!in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frameBytes)))
      throw std::runtime_error("cannot read the decode of " + path);
  }
  return v;
}

namespace {
template <typename T>
std::vector<T> DecodeAudio(const std::string& path, const char* format, bool timed = false) {
  const std::vector<uint8_t> bytes =
      ReadAll(Ask(path, std::string("ffmpeg -nostdin -v error -i {in} -map 0:a:0 ") +
                            (timed ? "-af aresample=async=1 " : "") + "-f " + format + " -y {out}")
                  ->Path());
  std::vector<T> samples(bytes.size() / sizeof(T));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(T));
  return samples;
}
}  // namespace

std::vector<int16_t> DecodeAudioS16(const std::string& path) {
  return DecodeAudio<int16_t>(path, "s16le");
}

std::vector<int16_t> DecodeTimedAudioS16(const std::string& path) {
  return DecodeAudio<int16_t>(path, "s16le", true);
}

std::vector<float> DecodeAudioF32(const std::string& path) {
  return DecodeAudio<float>(path, "f32le");
}

int SampleSteps(const std::string& codec) {
#ifdef _WIN32
  return codec == "wmavoice" ? 1 : 0;
#else
  (void)codec;
  return 0;
#endif
}

// Reads back the number that TARNWICK_NUMBERED draws, from a 32x16 BGRA picture with its top row
// first; -1 means wrong size or an unclear block. Block 0 holds the lowest base-4 digit, so the
// loop starts at the last block: frame 27 has the digits 1, 2, 3 from high to low and builds up as
// 1, 6, 27. Eight digits reach 65535, more than ten minutes at 60 frames a second.
int64_t NumberedFrame(const std::vector<uint8_t>& upright) {
  constexpr int kWidth = 32, kHeight = 16, kBlocks = 8;
  if (upright.size() != size_t(kWidth) * kHeight * 4) return -1;
  int64_t number = 0;
  for (int b = kBlocks - 1; b >= 0; --b) {
    // The centre of the block, grey: green alone tells the level (16..235 spread to 0..255).
    const int x = 8 * (b % 4) + 4, y = 8 * (b / 4) + 4;
    const double green = upright[(size_t(y) * kWidth + x) * 4 + 1];
    // Undoes the range spread and then the drawing formula. Digit 3 is drawn at luma 224 and
    // decodes to green of about 242, which comes back as 2.997.
    const double digit = ((green / 255.0 * 219.0 + 16.0) - 32.0) / 64.0;
    const long nearest = std::lround(digit);
    // Levels are 64 apart, so 0.3 allows an error of about 19. A block further off is refused
    // instead of being rounded to a wrong frame number.
    if (nearest < 0 || nearest > 3 || std::abs(digit - double(nearest)) > 0.3) return -1;
    number = number * 4 + nearest;
  }
  return number;
}

namespace {
// What ffprobe says of `entries` for the first stream of `select` ("v:0"), a value a line, those
// it has none for left out.
std::vector<std::string> Probed(const std::string& path, const char* select, const char* entries) {
  std::vector<std::string> values;
  for (std::string& line :
       Lines(Ask(path, std::string("ffprobe -v error -select_streams ") + select +
                           " -show_entries " + entries + " -of csv=p=0 {in} > {out}")
                 ->Text()))
    if (!line.empty() && line != "N/A") values.push_back(std::move(line));
  return values;
}
}  // namespace

std::vector<int64_t> VideoPacketTimesHns(const std::string& path) {
  std::vector<int64_t> times;
  for (const std::string& line : Probed(path, "v:0", "packet=pts_time"))
    times.push_back(SecondsToHns(line));
  std::sort(times.begin(), times.end());
  return times;
}

std::vector<int64_t> AudioFrameLengths(const std::string& path) {
  std::vector<int64_t> lengths;
  for (const std::string& line : Probed(path, "a:0", "frame=nb_samples"))
    lengths.push_back(std::stoll(line));
  return lengths;
}

std::string AnswerOf(const std::string& input, const std::string& question) {
  return Ask(input, question)->Text();
}

std::string MadeBy(const std::string& question, const std::string& path) {
  if (!kReplaying && AnswerDir().empty()) {  // no copy of a large file
    MustRun(Command(question, "", path));
    return path;
  }
  const auto made = Ask("", question);
  fs::copy_file(made->Path(), path, fs::copy_options::overwrite_existing);
  return path;
}

void UseCache(const std::string& dir) {
#ifdef _WIN32
  _putenv_s("LOCALAPPDATA", dir.c_str());
#else
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
#endif
}

int Run(const std::string& command, std::string* output) {
  if (output) output->clear();
#ifdef _WIN32
  FILE* pipe = ::_popen(command.c_str(), "rb");
#else
  FILE* pipe = ::popen(command.c_str(), "r");
#endif
  if (!pipe) return -1;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    if (output) output->append(buffer, n);
#ifdef _WIN32
  return ::_pclose(pipe);
#else
  int status = ::pclose(pipe);
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
#endif
}

}  // namespace testmedia
