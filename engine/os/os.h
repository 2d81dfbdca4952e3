// The few operating-system calls the engine makes, one form for every system: files by path
// (paths are the engine's bytes: UTF-8 on Linux with undecodable bytes kept, WTF-8 of the
// UTF-16 name on Windows), descriptors read by position, a file's identity, atomic replacement,
// the cache's folder and the processor count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace wmsdk::engine::os {

// The path separator the system writes (both are read on Windows).
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr bool kDriveLetters = true;
#else
inline constexpr char kSeparator = '/';
inline constexpr bool kDriveLetters = false;
#endif
bool IsSeparator(char c);
// A path that does not depend on the working folder.
bool IsAbsolute(const std::string& path);

struct FileFacts {
  bool regular = false;
  bool directory = false;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // last write, nanoseconds since the system's epoch
  // Which file it is, whatever its name: the device and inode, or the volume serial and the
  // file index. Known only where the file was opened (Identify, FactsOfOpen).
  uint64_t volume = 0;
  uint64_t fileIndex = 0;
};
// What the file at `path` is, through links; nullopt when it cannot be seen.
std::optional<FileFacts> Facts(const std::string& path);
// The same with the file's identity, from an open handle; nullopt when it cannot be opened.
std::optional<FileFacts> Identify(const std::string& path);

// A descriptor open for reading in binary mode, not inherited by child processes; -1 on failure.
int OpenRead(const std::string& path);
std::optional<FileFacts> FactsOfOpen(int fd);
void Close(int fd);
// Bytes read at the current position, retried when interrupted; -1 on failure.
int64_t Read(int fd, void* buffer, size_t size);
// Bytes read at `offset`, leaving the position alone (safe beside other threads); -1 on failure.
int64_t ReadAt(int fd, void* buffer, size_t size, int64_t offset);
// lseek's answer: the new position, or -1.
int64_t Seek(int fd, int64_t offset, int whence);

// fopen in binary mode ("rb", "wb").
FILE* OpenStream(const std::string& path, const char* mode);
// The path with links resolved and made absolute; nullopt when it does not exist.
std::optional<std::string> RealPath(const std::string& path);
// Makes the folder and those above it, readable by the user alone where the system has modes.
bool MakeDirectories(const std::string& path);
// Replaces `to` with `from` in one step: a reader sees the old file or the new one.
bool ReplaceFile(const std::string& from, const std::string& to);
// True when the file is gone: removed, or not there.
bool RemoveFile(const std::string& path);
// The file's last write time becomes now.
void Touch(const std::string& path);
struct FolderEntry {
  std::string name;
  FileFacts facts;  // of the entry itself: a link is no regular file
};
// What a folder holds, "." and ".." left out; empty when it cannot be read.
std::vector<FolderEntry> ListFolder(const std::string& path);
uint32_t ProcessId();
// The processors this process may run on.
int Processors();
// Gives memory the allocator holds free back to the system.
void ReturnFreedMemory();
// Maps the pages `size` bytes from `bytes` cover at once, where the system can: memory just
// allocated, or given back, faults in a page at a time when first written, and each fault
// costs a trap.
void FaultIn(void* bytes, size_t size);
// The user's folder for caches kept between runs (XDG_CACHE_HOME or ~/.cache, the local
// application data); empty when there is none.
std::string UserCacheFolder();

}  // namespace wmsdk::engine::os
