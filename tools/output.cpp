// Output files written to temporary files and put in place when the job succeeds, streams, the
// signal guard that removes what a job leaves when it is interrupted, and the refusal of an
// output that is a file the job reads.
#include "tools/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "tools/reads.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

namespace fs = std::filesystem;

// The named temporary files in progress. The signal thread takes the lock and never gives it
// back, so a commit under way finishes first and nothing new starts after it.
struct Pending {
  std::recursive_mutex mu;
  std::set<std::string> temps;
  std::set<std::string> swept;  // folders whose stale temporary files are gone
};
Pending& Temps() {
  static auto* pending = new Pending;  // never destroyed: the signal thread may outlive main
  return *pending;
}

mode_t gUmask = 022;
// Finished files keep their descriptor, and so no name, while fewer than this many are held.
size_t gUnnamedBudget = 256;
std::atomic<size_t> gUnnamedHeld{0};

std::string Quoted(const std::string& path) {
  return path == "-" ? "standard output" : "\"" + path + "\"";
}

// "cannot write "a.wav": No space left on device"; `what` may place the name with "%".
[[noreturn]] void IoFailure(const std::string& what, const std::string& path, int error) {
  std::string text = what.find('%') == std::string::npos ? what + " %" : what;
  text.replace(text.find('%'), 1, Quoted(path));
  throw Failure(kExitIo, text + ": " + std::strerror(error));
}

// The calls into the operating system, one function each.
namespace os {

// When this process started, in clock ticks since boot: with the pid it names a writer, which a
// pid alone does not once the pid is used again. 0 when it cannot be read.
uint64_t StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');  // the command name may hold anything
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  uint64_t start = 0;
  rest >> start;
  return start;
}

// ".tarnwick-<pid>-<start>-<n>": the same length whatever the output's name, so that any name
// the file system takes can be written, and the next job can tell whether its writer is gone.
std::string TempName(uint64_t n) {
  static const std::string self =
      ".tarnwick-" + std::to_string(getpid()) + "-" + std::to_string(StartTime(getpid())) + "-";
  return self + std::to_string(n);
}

bool WriterGone(const std::string& name) {
  unsigned long long pid = 0, start = 0, n = 0;
  char end = 0;
  if (std::sscanf(name.c_str(), ".tarnwick-%llu-%llu-%llu%c", &pid, &start, &n, &end) != 3) {
    return false;  // not one of ours: leave it
  }
  if (pid == 0 || pid > uint64_t(INT_MAX)) return false;
  const uint64_t now = StartTime(pid_t(pid));
  return now == 0 ? kill(pid_t(pid), 0) != 0 && errno == ESRCH : now != start;
}

// Removes what jobs that are gone left in `dir`: a writer killed outright cannot.
void SweepStale(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, ".tarnwick-", 10) == 0 && WriterGone(e->d_name)) {
      unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

// A file in `dir` that has no name (O_TMPFILE); -1 with errno, EOPNOTSUPP where the file system
// cannot make one.
int OpenUnnamed(const std::string& dir, mode_t mode) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  // Kernels and file systems without it answer EISDIR or EOPNOTSUPP.
  if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
  return fd;
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// A new file of a temporary name in `dir`; its path in `*path`.
int OpenNamed(const std::string& dir, mode_t mode, std::string* path) {
  static std::atomic<uint64_t> next{0};
  for (;;) {
    *path = dir + "/" + TempName(next++);
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

// Gives the unnamed file `fd` a temporary name in `dir`; false with errno.
bool LinkUnnamed(int fd, const std::string& dir, std::string* path) {
  static std::atomic<uint64_t> next{1u << 30};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (;;) {
    *path = dir + "/" + TempName(next++);
    if (linkat(fd, "", AT_FDCWD, path->c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) continue;
    // AT_EMPTY_PATH may want a privilege; the descriptor's link in /proc does not.
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path->c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
}

// Swaps two names at once: -1 with EINVAL where the file system cannot.
int Exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// Renames onto a name that must not exist: -1 with EEXIST when it has appeared.
int RenameNew(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  return rename(from.c_str(), to.c_str());
}

// Standard output for a stream, once: -errno when it cannot be had. Descriptor 1 then leads
// nowhere, so that nothing else the process prints can get into the stream, and the reader sees
// the stream end when its one descriptor is closed.
int TakeStandardOutput() {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) return -EBUSY;
  const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return -errno;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return out;
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

}  // namespace os

struct Identity {
  dev_t dev;
  ino_t ino;
  std::string name;  // for the message
};

bool Same(const struct stat& st, const Identity& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

std::string FolderOf(const std::string& path) {
  const fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : ".";
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  const std::string where = fs::weakly_canonical(path, ec).string();
  return ec ? path : where;
}

// What names one destination, so that two outputs of a job that land on it are found: the full
// path of a file, the pipe itself, "-" for standard output. Empty for a device, which may take
// several outputs (/dev/null).
std::string Destination(const std::string& output) {
  struct stat st, out;
  const bool haveOut = fstat(STDOUT_FILENO, &out) == 0;
  if (output == "-") {
    if (haveOut && S_ISREG(out.st_mode)) {
      std::error_code ec;
      const auto target = fs::read_symlink("/proc/self/fd/1", ec);
      return ec ? "-" : Canonical(target.string());
    }
    return haveOut && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))
               ? "pipe " + std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino)
               : "-";
  }
  if (stat(output.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    return Canonical(output);
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return {};
  return "pipe " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

void GuardOutputs() {
  gUmask = umask(0);
  umask(gUmask);
  signal(SIGXFSZ, SIG_IGN);
  // Finished PNG files hold a descriptor each until the job commits: take what the system allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 1 << 16));
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    gUnnamedBudget = files.rlim_cur > 512 ? size_t(files.rlim_cur / 2) : 64;
  }
  sigset_t set;
  sigemptyset(&set);
  // SIGPIPE too: blocked, a write to a pipe whose reader has gone fails with EPIPE (the signal
  // stays pending on the writing thread), and only one sent to the process ends it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGPIPE}) {
    sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    Temps().mu.lock();
    for (const auto& temp : Temps().temps) unlink(temp.c_str());
    // End as the signal would have ended the process: the shell then knows it was interrupted.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  }).detach();
}

ReadWatch::ReadWatch(const std::vector<std::string>& outputs, const std::string& folder) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;  // then only the files held open are known
  struct stat st;
  auto watch = [&](const std::string& path, const std::string& key) {
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    if (wd >= 0) watches_.emplace_back(wd, key);
  };
  for (const auto& output : outputs) {
    if (!output.empty() && output != "-") watch(output, output);
  }
  if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  folderWatch_ = inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ONLYDIR);
  // A name there that is a link to a file elsewhere is opened by the other name: watch it itself.
  // A few thousand at most: each watch holds kernel memory, and a folder of hard-linked copies
  // could ask for one per file.
  constexpr size_t kMaxLinkWatches = 4096;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (watches_.size() >= kMaxLinkWatches) break;
    const std::string name = e.path().filename().string();
    if (lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
      watch(e.path().string(), "/" + name);
    }
  }
}

ReadWatch::~ReadWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ReadWatch::Drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += ssize_t(sizeof event + event.len);
      if (event.wd == folderWatch_) {
        if (event.len > 0) opened_.insert("/" + std::string(name));
        continue;
      }
      for (const auto& [wd, key] : watches_) {
        if (wd == event.wd) opened_.insert(key);
      }
    }
  }
}

bool ReadWatch::Opened(const std::string& output) {
  Drain();
  return opened_.count(output) > 0;
}

void RefuseOutputsThatAreInputs(const std::string& input, const std::vector<std::string>& outputs,
                                ReadWatch& watch, const std::string& folder,
                                const std::vector<std::string>& folderOutputs) {
  std::vector<Identity> reads;
  struct stat st;
  // The input and the playlists it leads through, by their names; the watch sees them opened too.
  for (const auto& file : FilesTheJobReads(input)) {
    if (stat(file.c_str(), &st) == 0) reads.push_back({st.st_dev, st.st_ino, file});
  }
  // Files the reader holds open: a playlist's media file is read, though not named.
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(fds)) {
      const int fd = std::atoi(e->d_name);
      if (fd <= STDERR_FILENO || fd == dirfd(fds)) continue;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::error_code ec;
        const auto target = fs::read_symlink(fs::path("/proc/self/fd") / e->d_name, ec);
        reads.push_back({st.st_dev, st.st_ino, ec ? input : target.string()});
      }
    }
    closedir(fds);
  }
  // What is known by name first: the message can say which file it is.
  auto refuse = [&](const std::string& output, bool opened) {
    if (output != "-" && stat(output.c_str(), &st) == 0) {
      for (const auto& id : reads) {
        if (Same(st, id)) RefuseOutputThatIsRead(output, id.name, id.name == input);
      }
    }
    if (opened) {
      throw Failure(kExitUsage, "the output " + Quoted(output) +
                                    " is a file the job reads: it would be written over");
    }
  };
  std::map<std::string, std::string> destinations;  // where each output lands, and its name
  auto claim = [&](const std::string& where, const std::string& output) {
    if (where.empty()) return;
    const auto [it, fresh] = destinations.emplace(where, output);
    if (fresh) return;
    throw Failure(kExitUsage, it->second == output
                                  ? "the output " + Quoted(output) + " is named twice"
                                  : "the outputs " + Quoted(it->second) + " and " + Quoted(output) +
                                        " are the same file");
  };
  for (const auto& output : outputs) {
    if (output.empty()) continue;
    refuse(output, watch.Opened(output));
    claim(Destination(output), output);
  }
  if (folderOutputs.empty()) return;
  // Only names already in the folder can be the input or lead elsewhere: walk it once rather
  // than look up every name.
  const std::unordered_set<std::string> names(folderOutputs.begin(), folderOutputs.end());
  std::map<std::string, std::string> elsewhere;  // names that are symbolic links, and their target
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!names.count(name)) continue;
    const std::string path = (fs::path(folder) / name).string();
    refuse(path, watch.Opened("/" + name));
    if (e.is_symlink(ec)) elsewhere[name] = Canonical(path);
  }
  const std::string base = Canonical(folder);
  for (const auto& name : folderOutputs) {
    const auto link = elsewhere.find(name);
    claim(link != elsewhere.end() ? link->second : base + "/" + name,
          (fs::path(folder) / name).string());
  }
}

bool IsStream(const std::string& path) {
  struct stat st;
  return path == "-" ||
         (stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

OutputFile::OutputFile(const std::string& path) : path_(path), final_(path) {
  if (path == "-") {
    // Pictures and sound on a terminal help no one, and fill it with noise.
    if (os::IsTerminal(STDOUT_FILENO)) {
      throw Failure(kExitUsage,
                    "standard output is a terminal: send it to a pipe or a file, or name a file");
    }
    fd_ = os::TakeStandardOutput();
    if (fd_ < 0) IoFailure("cannot write", path, -fd_);
    direct_ = streamed_ = true;
    return;
  }
  struct stat st;
  // Through a symbolic link the link stays and its target gets the new content, as a plain
  // write through it would.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = fs::canonical(path, ec);
    if (!ec) final_ = target.string();
  }
  mode_t mode = 0666 & ~gUmask;
  if (stat(final_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) IoFailure("cannot write", path, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe: there is no earlier file to keep.
      fd_ = ::open(final_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) IoFailure("cannot write", path, errno);
      direct_ = true;
      streamed_ = lseek(fd_, 0, SEEK_CUR) < 0 && errno == ESPIPE;
      return;
    }
    replacing_ = true;
    mode = st.st_mode & 07777;
  }
  folder_ = FolderOf(final_);
  // An unnamed file takes any name only when it is put in place: a name the folder cannot hold
  // is refused now, not at the end of the job.
  const long nameMax = pathconf(folder_.c_str(), _PC_NAME_MAX);
  if (nameMax > 0 && fs::path(final_).filename().string().size() > size_t(nameMax)) {
    IoFailure("cannot write", path, ENAMETOOLONG);
  }
  {
    std::lock_guard lock(Temps().mu);
    if (Temps().swept.insert(folder_).second) os::SweepStale(folder_);
  }
  fd_ = os::OpenUnnamed(folder_, mode);
  if (fd_ >= 0) {
    unnamed_ = true;
    ++gUnnamedHeld;
  } else {
    if (errno != EOPNOTSUPP) IoFailure("cannot write", path, errno);
    // Created and known under one lock: an interruption removes it whenever it comes.
    std::lock_guard lock(Temps().mu);
    std::string temp;
    fd_ = os::OpenNamed(folder_, mode, &temp);
    if (fd_ < 0) IoFailure("cannot write", path, errno);
    Temps().temps.insert(temp);
    temp_ = temp;
  }
  fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (unnamed_) --gUnnamedHeld;
  Forget();
}

void OutputFile::Forget() {
  std::lock_guard lock(Temps().mu);
  for (std::string* name : {&temp_, &backup_}) {
    if (name->empty()) continue;
    unlink(name->c_str());
    Temps().temps.erase(*name);
    name->clear();
  }
}

void OutputFile::Name() {
  std::lock_guard lock(Temps().mu);
  std::string temp;
  if (!os::LinkUnnamed(fd_, folder_, &temp)) IoFailure("cannot write", path_, errno);
  Temps().temps.insert(temp);
  temp_ = temp;
  unnamed_ = false;
  --gUnnamedHeld;
}

int64_t OutputFile::TryWrite(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : ENOSPC;
      break;
    }
    done += size_t(n);
  }
  offset_ += done;
  return done || size == 0 ? int64_t(done) : -1;
}

void OutputFile::Write(const void* data, size_t size) {
  if (TryWrite(data, size) != int64_t(size)) Fail("cannot write");
}

void OutputFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  if (streamed_) {
    if (offset != offset_) throw std::logic_error("a stream is written in order");
    Write(data, size);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, p + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : ENOSPC;
      Fail("cannot write");
    }
    done += size_t(n);
  }
}

void OutputFile::WriteRowsAt(uint64_t offset, const std::vector<const uint8_t*>& rows,
                             size_t rowBytes) {
  if (streamed_ && offset != offset_) throw std::logic_error("a stream is written in order");
  std::vector<iovec> parts;
  for (size_t first = 0; first < rows.size(); first += parts.size()) {
    parts.clear();
    for (size_t i = first; i < rows.size() && parts.size() < IOV_MAX; ++i) {
      parts.push_back({const_cast<uint8_t*>(rows[i]), rowBytes});
    }
    const uint64_t at = offset + first * rowBytes;
    const ssize_t n = streamed_ ? ::writev(fd_, parts.data(), int(parts.size()))
                                : ::pwritev(fd_, parts.data(), int(parts.size()), off_t(at));
    if (n > 0 && streamed_) offset_ += size_t(n);
    if (n == ssize_t(parts.size() * rowBytes)) continue;
    // Cut short (a pipe takes what it has room for) or interrupted: the rest one row at a time,
    // which tells why it stopped.
    const size_t wrote = n > 0 ? size_t(n) : 0;
    for (size_t i = wrote / rowBytes; i < parts.size(); ++i) {
      const size_t skip = i == wrote / rowBytes ? wrote % rowBytes : 0;
      WriteAt(at + i * rowBytes + skip, rows[first + i] + skip, rowBytes - skip);
    }
  }
}

void OutputFile::Fail(const std::string& doing) const {
  IoFailure(doing, path_, error_ ? error_ : EIO);
}

void OutputFile::Finish() {
  if (fd_ < 0) return;
  if (direct_) {
    const int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR) IoFailure("cannot write", path_, errno);
    return;
  }
  // An earlier result is replaced only by data that is on the disk.
  if (replacing_ && fsync(fd_) != 0) IoFailure("cannot write", path_, errno);
  if (unnamed_ && gUnnamedHeld > gUnnamedBudget) Name();  // out of descriptors: name it now
  if (!unnamed_) {
    const int r = ::close(fd_);
    fd_ = -1;
    if (r != 0) IoFailure("cannot write", path_, errno);
  }
}

void OutputFile::Commit(const std::vector<OutputFile*>& files) {
  std::lock_guard lock(Temps().mu);
  std::vector<OutputFile*> todo;
  for (OutputFile* f : files) {
    if (f == nullptr || f->direct_) continue;
    if (f->fd_ >= 0 && !f->unnamed_) throw std::logic_error("OutputFile::Commit before Finish");
    todo.push_back(f);
  }
  // Every file gets its temporary name first: a folder that went away, or one that takes no new
  // names, fails the job here, before anything is in place.
  for (OutputFile* f : todo) {
    if (!f->unnamed_) continue;
    f->Name();
    ::close(f->fd_);
    f->fd_ = -1;
  }
  // Then one after another into place. The earlier file of each name stays under the temporary
  // name until the last is in place, so that a failure can put every one back.
  auto place = [](OutputFile* f) {
    struct stat st;
    for (;;) {
      if (lstat(f->final_.c_str(), &st) != 0) {
        if (os::RenameNew(f->temp_, f->final_) == 0) {
          Temps().temps.erase(f->temp_);
          f->temp_.clear();
          return;
        }
        if (errno == EEXIST) continue;  // made meanwhile: replace it as any earlier file
        IoFailure("cannot put % in place", f->path_, errno);
      }
      if (os::Exchange(f->temp_, f->final_) == 0) {
        f->backup_ = std::move(f->temp_);  // registered under that name already
        f->temp_.clear();
        return;
      }
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        IoFailure("cannot put % in place", f->path_, errno);
      }
      // No exchange here: keep the earlier file under a second name, then rename over it.
      std::string backup;
      const int fd = os::OpenNamed(f->folder_, 0600, &backup);
      if (fd < 0) IoFailure("cannot put % in place", f->path_, errno);
      ::close(fd);
      const bool kept = rename(f->final_.c_str(), backup.c_str()) == 0;
      if (!kept || rename(f->temp_.c_str(), f->final_.c_str()) != 0) {
        const int error = errno;
        // The earlier file back under its name, or the empty placeholder away.
        if (kept)
          rename(backup.c_str(), f->final_.c_str());
        else
          unlink(backup.c_str());
        IoFailure("cannot put % in place", f->path_, error);
      }
      Temps().temps.insert(backup);
      Temps().temps.erase(f->temp_);
      f->temp_.clear();
      f->backup_ = backup;
      return;
    }
  };
  size_t placed = 0;
  // The earlier file back over the new one, or the new one away where there was none. An
  // earlier file that cannot be put back is left where it is, and the message says where.
  auto takeBack = [&] {
    std::string left;
    for (size_t i = placed; i-- > 0;) {
      OutputFile* f = todo[i];
      if (f->backup_.empty()) {
        unlink(f->final_.c_str());
        continue;
      }
      if (rename(f->backup_.c_str(), f->final_.c_str()) != 0) {
        left += "; the earlier " + Quoted(f->path_) + " is left as " + Quoted(f->backup_);
      }
      Temps().temps.erase(f->backup_);
      f->backup_.clear();
    }
    return left;
  };
  try {
    for (; placed < todo.size(); ++placed) place(todo[placed]);
  } catch (const Failure& failure) {
    const std::string left = takeBack();
    throw Failure(failure.exit, failure.what() + left);  // the destructors remove the rest
  } catch (...) {
    takeBack();
    throw;
  }
  for (OutputFile* f : todo) f->Forget();  // the earlier files, replaced
}

}  // namespace tool
