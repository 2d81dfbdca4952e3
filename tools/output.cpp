// Output files written under a temporary name and renamed into place when the job succeeds, the
// signal guard that removes them when the job is interrupted, and the refusal of an output that
// is the input.
#include "tools/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "tools/tarnwick.h"

namespace tool {

namespace {

namespace fs = std::filesystem;

// The temporary files in progress. The signal thread takes the lock and never gives it back, so
// a rename under way finishes first and nothing new starts after it.
struct Pending {
  std::mutex mu;
  std::set<std::string> temps;
};
Pending& Temps() {
  static auto* pending = new Pending;  // never destroyed: the signal thread may outlive main
  return *pending;
}

mode_t gUmask = 022;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// "cannot write "a.wav": No space left on device"; `what` may place the name with "%".
[[noreturn]] void IoFailure(const std::string& what, const std::string& path, int error) {
  std::string text = what.find('%') == std::string::npos ? what + " %" : what;
  text.replace(text.find('%'), 1, Quoted(path));
  throw Failure(kExitIo, text + ": " + std::strerror(error));
}

struct Identity {
  dev_t dev;
  ino_t ino;
  std::string name;  // for the message
};

bool Same(const struct stat& st, const Identity& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

}  // namespace

void GuardOutputs() {
  gUmask = umask(0);
  umask(gUmask);
  signal(SIGXFSZ, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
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

void RefuseOutputsThatAreInputs(const std::string& input, const std::vector<std::string>& outputs,
                                const std::string& folder,
                                const std::vector<std::string>& folderOutputs) {
  std::vector<Identity> reads;
  struct stat st;
  if (stat(input.c_str(), &st) == 0) reads.push_back({st.st_dev, st.st_ino, input});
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
  auto refuse = [&](const std::string& output) {
    if (stat(output.c_str(), &st) != 0) return;
    for (const auto& id : reads) {
      if (!Same(st, id)) continue;
      throw Failure(kExitUsage,
                    "the output " + Quoted(output) + " is " +
                        (id.name == input ? "the input file " : "a file the job reads, ") +
                        Quoted(id.name) + ": it would be written over");
    }
  };
  std::set<std::string> seen;
  for (const auto& output : outputs) {
    if (output.empty()) continue;
    refuse(output);
    std::error_code ec;
    const std::string where = fs::weakly_canonical(output, ec).string();
    if (!seen.insert(ec ? output : where).second) {
      throw Failure(kExitUsage, "the output " + Quoted(output) + " is named twice");
    }
  }
  if (folderOutputs.empty()) return;
  // Only names already in the folder can be the input: walk it once rather than every name.
  const std::unordered_set<std::string> names(folderOutputs.begin(), folderOutputs.end());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (names.count(name)) refuse((fs::path(folder) / name).string());
  }
}

OutputFile::OutputFile(const std::string& path) : path_(path), final_(path) {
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
      return;
    }
    replacing_ = true;
    mode = st.st_mode & 07777;
  }
  const fs::path target(final_);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string temp = dir + "/." + target.filename().string() + ".tarnwick-XXXXXX";
  {
    // Created and known under one lock: an interruption removes it whenever it comes.
    std::lock_guard lock(Temps().mu);
    fd_ = mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) IoFailure("cannot write", path, errno);
    Temps().temps.insert(temp);
  }
  temp_ = temp;
  fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) {
    std::lock_guard lock(Temps().mu);
    unlink(temp_.c_str());
    Temps().temps.erase(temp_);
  }
}

int64_t OutputFile::TryWrite(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : ENOSPC;
      return done ? int64_t(done) : -1;
    }
    done += size_t(n);
  }
  return int64_t(done);
}

void OutputFile::Write(const void* data, size_t size) {
  if (TryWrite(data, size) != int64_t(size)) Fail("cannot write");
}

void OutputFile::WriteAt(uint64_t offset, const void* data, size_t size) {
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
  std::vector<iovec> parts;
  for (size_t first = 0; first < rows.size(); first += parts.size()) {
    parts.clear();
    for (size_t i = first; i < rows.size() && parts.size() < IOV_MAX; ++i) {
      parts.push_back({const_cast<uint8_t*>(rows[i]), rowBytes});
    }
    const uint64_t at = offset + first * rowBytes;
    const ssize_t n = ::pwritev(fd_, parts.data(), int(parts.size()), off_t(at));
    if (n == ssize_t(parts.size() * rowBytes)) continue;
    // Cut short or interrupted: the rest one row at a time, which tells why it stopped.
    const size_t wrote = n > 0 ? size_t(n) : 0;
    for (size_t i = wrote / rowBytes; i < parts.size(); ++i) {
      const size_t skip = i == wrote / rowBytes ? wrote % rowBytes : 0;
      WriteAt(at + i * rowBytes + skip, rows[first + i] + skip, rowBytes - skip);
    }
  }
}

int64_t OutputFile::Seek(int64_t offset, int whence) {
  return int64_t(::lseek(fd_, off_t(offset), whence));
}

int64_t OutputFile::Size() const {
  struct stat st;
  return fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
}

void OutputFile::Fail(const std::string& doing) const {
  IoFailure(doing, path_, error_ ? error_ : EIO);
}

void OutputFile::Finish() {
  if (fd_ < 0) return;
  // An earlier result is replaced only by data that is on the disk.
  if (replacing_ && fsync(fd_) != 0) IoFailure("cannot write", path_, errno);
  const int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) IoFailure("cannot write", path_, errno);
}

void OutputFile::Commit(const std::vector<OutputFile*>& files) {
  std::lock_guard lock(Temps().mu);
  for (OutputFile* f : files) {
    if (f == nullptr || f->temp_.empty()) continue;
    if (f->fd_ >= 0) throw std::logic_error("OutputFile::Commit before Finish");
    if (rename(f->temp_.c_str(), f->final_.c_str()) != 0) {
      IoFailure("cannot put % in place", f->path_, errno);
    }
    Temps().temps.erase(f->temp_);
    f->temp_.clear();
  }
}

}  // namespace tool
