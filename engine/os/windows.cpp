// The engine's system calls on Windows: wide-character calls on the UTF-16 names the paths
// stand for, descriptors over file handles, the volume serial and file index as a file's
// identity, the user's local application data for the cache.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shlobj.h>

#include <bit>
#include <cstdlib>
#include <thread>

#include "engine/os/os.h"
#include "platform/utf16/utf16.h"

namespace wmsdk::engine::os {

namespace {

// The UTF-16 name a path stands for; nullopt for bytes that are no WTF-8.
std::optional<std::wstring> Wide(const std::string& path) {
  const auto text = utf16::FromWtf8(path);
  // An embedded NUL would cut the name short at c_str() and reach another file, so such a path is
  // refused.
  if (!text || text->find(u'\0') != std::u16string::npos) return std::nullopt;
  return std::wstring(text->begin(), text->end());
}

std::string Narrow(const wchar_t* text, size_t length) {
  return utf16::ToWtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

int64_t Nanoseconds(FILETIME t) {
  const uint64_t hns = (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(hns) * 100;
}

// Leaves volume and fileIndex at their defaults, because attributes alone do not carry them;
// FactsOfHandle adds them. The two size halves join into 64 bits: high 1 and low 0 mean 4 GiB.
FileFacts FromAttributes(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, FILETIME written) {
  FileFacts f;
  f.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.regular = !f.directory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  f.size = static_cast<int64_t>((uint64_t{sizeHigh} << 32) | sizeLow);
  f.modifiedNs = Nanoseconds(written);
  return f;
}

// Does not take over the handle: the caller closes it. An invalid handle is accepted, so the
// result of an open can be passed in without a check.
std::optional<FileFacts> FactsOfHandle(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  FileFacts f = FromAttributes(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow,
                               info.ftLastWriteTime);
  // Only files on disk are files: a pipe or a console would wait.
  f.regular = f.regular && GetFileType(h) == FILE_TYPE_DISK;
  f.volume = info.dwVolumeSerialNumber;
  f.fileIndex = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return f;
}

// A handle for looking at a file or folder, not for reading it.
HANDLE OpenForFacts(const std::wstring& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Full sharing keeps this
  // look from blocking others that write, rename or delete.
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// "C:name" and "\name" are not absolute: they still depend on the current folder or drive.
bool IsAbsolute(const std::string& path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;  // UNC
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         IsSeparator(path[2]);
}

// Needs no handle, but leaves volume and fileIndex unset; a caller that compares files by identity
// has to use Identify.
std::optional<FileFacts> Facts(const std::string& path) {
  const auto wide = Wide(path);
  if (!wide) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return FromAttributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                        data.ftLastWriteTime);
}

std::optional<FileFacts> Identify(const std::string& path) {
  const auto wide = Wide(path);
  if (!wide) return std::nullopt;
  HANDLE h = OpenForFacts(*wide);
  auto facts = FactsOfHandle(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return facts;
}

int OpenRead(const std::string& path) {
  const auto wide = Wide(path);
  if (!wide) return -1;
  // Others may go on writing, renaming or deleting the file, as on POSIX.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // On success the descriptor owns the handle and Close releases both; on failure the handle is
  // still ours to close. _O_BINARY keeps line ends and Ctrl-Z bytes as they are in the file.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

// The handle still belongs to the descriptor, so it is not closed here.
std::optional<FileFacts> FactsOfOpen(int fd) {
  return FactsOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

void Close(int fd) {
  if (fd >= 0) _close(fd);
}

int64_t Read(int fd, void* buffer, size_t size) {
  // _read returns an int, so one call asks for at most 1 GiB. A larger request comes back short
  // and the caller has to read on.
  const auto n = static_cast<unsigned>(std::min<size_t>(size, 1u << 30));
  return _read(fd, buffer, n);
}

int64_t ReadAt(int fd, void* buffer, size_t size, int64_t offset) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || offset < 0) return -1;
  // A read at an offset moves a synchronous handle's position: put it back.
  const int64_t position = _lseeki64(fd, 0, SEEK_CUR);
  if (position < 0) return -1;
  OVERLAPPED at{};
  // The 64-bit offset is split into halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  const auto n = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  const BOOL ok = ReadFile(h, buffer, n, &got, &at);
  // Taken before the seek below, which could overwrite the last error. A read that starts past the
  // end fails with ERROR_HANDLE_EOF and is reported as 0 bytes, as pread does.
  const bool ended = !ok && GetLastError() == ERROR_HANDLE_EOF;
  // The position is put back after a failed read as well, before any result is returned.
  if (_lseeki64(fd, position, SEEK_SET) < 0) return -1;
  if (!ok && !ended) return -1;
  return ok ? static_cast<int64_t>(got) : 0;
}

int64_t Seek(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

FILE* OpenStream(const std::string& path, const char* mode) {
  const auto wide = Wide(path);
  if (!wide) return nullptr;
  std::wstring wideMode;
  for (const char* c = mode; *c; ++c) wideMode += static_cast<wchar_t>(*c);
  // Without b the C runtime would translate line ends, which POSIX does not do: "r" becomes "rb".
  if (wideMode.find(L'b') == std::wstring::npos) wideMode += L'b';
  return _wfopen(wide->c_str(), wideMode.c_str());
}

std::optional<std::string> RealPath(const std::string& path) {
  const auto wide = Wide(path);
  if (!wide) return std::nullopt;
  HANDLE h = OpenForFacts(*wide);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed. So n at or above the buffer's size means a second try with more room.
  if (n >= out.size()) {
    out.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  if (n == 0 || n >= out.size()) {
    // The full name without links resolved, where the system cannot say the final one.
    n = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0 || n >= out.size()) return std::nullopt;
  }
  // Drops the unused tail of the buffer, so only the name is left for the prefix tests. From
  // \\?\UNC\srv\s, substr(7) keeps \srv\s, and one backslash in front makes it \\srv\s.
  out.resize(n);
  // The name as users write it: C:\..., \\server\share\...
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0)
    out = L"\\" + out.substr(7);
  else if (out.rfind(L"\\\\?\\", 0) == 0)
    out = out.substr(4);
  return Narrow(out.data(), out.size());
}

bool MakeDirectories(const std::string& path) {
  // Past the drive (C:\) or the server and share (\\server\share\).
  size_t start = 0;
  // Counts the separators after server and share: in \\server\share\a the loop stops with start at
  // 15, the "a", so neither the server nor the share is passed to CreateDirectoryW.
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    int parts = 0;
    for (start = 2; start < path.size() && parts < 2; ++start)
      if (IsSeparator(path[start])) ++parts;
  } else if (path.size() >= 2 && path[1] == ':') {
    // "C:\a\b" starts at "a" and makes "C:\a", then "C:\a\b". For a bare "C:" the start lies past
    // the end and the loop does not run.
    start = 3;
  }
  for (size_t at = start; at <= path.size(); ++at) {
    if (at != path.size() && !IsSeparator(path[at])) continue;
    // Doubled and trailing separators end an empty part, which is skipped. The test for 0 comes
    // first because it guards at - 1.
    if (at == 0 || IsSeparator(path[at - 1])) continue;
    const auto part = Wide(path.substr(0, at));
    if (!part) return false;
    if (!CreateDirectoryW(part->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
  }
  // ERROR_ALREADY_EXISTS is also reported for a plain file of that name, so the result has to be
  // checked to be a folder.
  const auto facts = Facts(path);
  return facts && facts->directory;
}

// A plain move fails when the target exists, hence the replace flag. Write-through makes the call
// return only once the move is on disk. Copying is not allowed, so a file cannot be moved to
// another volume.
bool ReplaceFile(const std::string& from, const std::string& to) {
  const auto a = Wide(from), b = Wide(to);
  return a && b &&
         MoveFileExW(a->c_str(), b->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool RemoveFile(const std::string& path) {
  const auto wide = Wide(path);
  if (!wide) return false;
  // A missing file counts as removed; a missing folder on the way is a different error and gives
  // false.
  return DeleteFileW(wide->c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

void Touch(const std::string& path) {
  const auto wide = Wide(path);
  if (!wide) return;
  HANDLE h = CreateFileW(wide->c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The null arguments leave the creation and access times as they were.
  SetFileTime(h, nullptr, nullptr, &now);
  CloseHandle(h);
}

std::vector<FolderEntry> ListFolder(const std::string& path) {
  std::vector<FolderEntry> out;
  const auto pattern = Wide(path + kSeparator + "*");
  if (!pattern) return out;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(pattern->c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  // FindFirstFileW has already delivered an entry, so the body runs before the first
  // FindNextFileW. A continue jumps to the loop's condition and so still moves on.
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // The search data already holds size and time, so no file is opened; volume and fileIndex stay
    // unset.
    FileFacts f = FromAttributes(found.dwFileAttributes, found.nFileSizeHigh, found.nFileSizeLow,
                                 found.ftLastWriteTime);
    // A link is not followed: what it names is no file of the folder's.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) f.regular = false;
    out.push_back({Narrow(name.data(), name.size()), f});
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return out;
}

uint32_t ProcessId() { return GetCurrentProcessId(); }

int Processors() {
  // One bit is set for each processor the process may use. The mask is 0 when its threads span
  // processor groups, and then the count comes from the standard library, which may itself say 0.
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return std::popcount(static_cast<uint64_t>(process));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void ReturnFreedMemory() { _heapmin(); }

void FaultIn(void*, size_t) {}  // pages fault in as they are written

std::string UserCacheFolder() {
  // %LOCALAPPDATA% as the user's session sets it, else the system's word on the folder.
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local)
    return Narrow(local, wcslen(local));
  PWSTR folder = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)))
    out = Narrow(folder, wcslen(folder));
  // The folder string has to be freed whether or not the call succeeded; freeing null does
  // nothing.
  CoTaskMemFree(folder);
  return out;
}

}  // namespace wmsdk::engine::os
#endif
