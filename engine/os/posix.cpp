// The engine's system calls on POSIX.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "engine/os/os.h"

namespace wmsdk::engine::os {

namespace {

FileFacts FromStat(const struct stat& st) {
  FileFacts f;
  f.regular = S_ISREG(st.st_mode);
  f.directory = S_ISDIR(st.st_mode);
  f.size = static_cast<int64_t>(st.st_size);
  // Widened to 64 bits before the multiplication, so a 32-bit time_t cannot overflow it; 2 s and 5
  // ns give 2,000,000,005.
  f.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  f.volume = static_cast<uint64_t>(st.st_dev);
  f.fileIndex = static_cast<uint64_t>(st.st_ino);
  return f;
}

}  // namespace

bool IsSeparator(char c) { return c == '/'; }
bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Follows symbolic links: the facts are those of the target, and a dangling link gives nullopt.
std::optional<FileFacts> Facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromStat(st);
}

// stat already fills in volume and fileIndex, so nothing more than Facts is needed here.
std::optional<FileFacts> Identify(const std::string& path) { return Facts(path); }

int OpenRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

std::optional<FileFacts> FactsOfOpen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FromStat(st);
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

// A signal that interrupts the call before any byte arrives only restarts it. The result may be
// shorter than size; 0 is the end of the file and -1 an error.
int64_t Read(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// pread leaves the descriptor's position alone, so calls to Read and Seek are not disturbed.
int64_t ReadAt(int fd, void* buffer, size_t size, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int64_t Seek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }

FILE* OpenStream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  // With a null buffer realpath allocates the result itself, so it is copied and freed here.
  std::free(resolved);
  return out;
}

bool MakeDirectories(const std::string& path) {
  // Starts at 1 so that a leading slash is never taken for an empty name: "/a/b" makes "/a", then
  // "/a/b".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST also comes back for a plain file of that name, so the end result is checked to be a
  // folder. An empty path fails here too.
  const auto facts = Facts(path);
  return facts && facts->directory;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
  // A file that was not there counts as removed.
  return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

void Touch(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

std::vector<FolderEntry> ListFolder(const std::string& path) {
  std::vector<FolderEntry> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat describes a link itself, so a link is listed as neither file nor folder. An entry that
    // vanished since readdir is left out.
    if (::lstat((path + "/" + name).c_str(), &st) != 0) continue;
    out.push_back({name, FromStat(st)});
  }
  ::closedir(d);
  return out;
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void ReturnFreedMemory() { malloc_trim(0); }

void FaultIn(void* bytes, size_t size) {
#ifdef MADV_POPULATE_WRITE
  // Only whole pages of the range: the allocator's own may share the first and the last.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Start rounds up and end rounds down. With 4096-byte pages, 10000 bytes at address 5000 give
  // 8192 to 12288, one page; a range holding no whole page is skipped.
  const auto start = (reinterpret_cast<uintptr_t>(bytes) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(bytes) + size) / page * page;
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)bytes;
  (void)size;
#endif
}

std::string UserCacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative value counts as unset; with no absolute HOME either, the result is empty.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache";
  return {};
}

}  // namespace wmsdk::engine::os
#endif
