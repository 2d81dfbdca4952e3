// Output files on Windows, with the guarantees of the POSIX form (tools/output.cpp) in the
// system's own terms. A file output is written to a temporary file beside it that is marked for
// deletion as soon as it is made, so that the system removes it however the process ends (an
// error, Ctrl-C, a kill, a crash); the commit takes the mark off, and ReplaceFileW puts it in
// place, keeping the earlier file's attributes and security, and that earlier file under a
// temporary name until every output of the job is in place. Files are told apart by volume
// serial number and file index, which any name of a file (a hard link, a short name, another
// case) shares.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "tools/output.h"
#include "tools/reads.h"
#include "tools/tarnwick.h"

namespace tool {

namespace {

std::wstring Wide(const std::string& name) {
  const std::u16string wide = hostkit::PathToUtf16(name);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(const std::wstring& name) {
  return hostkit::PathFromUtf16(std::u16string(name.begin(), name.end()));
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = text ? text : L"";
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L'.' || message.back() == L' '))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : Narrow(message);
}

// The temporary files in progress that have lost their deletion mark (or never got one). The
// control handler takes the lock and never gives it back, so a commit under way finishes first.
struct Pending {
  std::recursive_mutex mu;
  std::set<std::string> temps;
  std::set<std::string> swept;  // folders whose stale temporary files are gone
};
Pending& Temps() {
  static auto* pending = new Pending;  // never destroyed: the handler may outlive main
  return *pending;
}

// Finished files keep their handle, and so their deletion mark, while fewer than this many are
// held; past it they are closed under their temporary name, which the handler knows.
constexpr size_t kHeldBudget = 1024;
std::atomic<size_t> gHeld{0};

std::string Quoted(const std::string& path) {
  return path == "-" ? "standard output" : "\"" + path + "\"";
}

// "cannot write "a.wav": There is not enough space on the disk"; `what` may place the name with
// "%".
[[noreturn]] void IoFailure(const std::string& what, const std::string& path, DWORD error) {
  std::string text = what.find('%') == std::string::npos ? what + " %" : what;
  text.replace(text.find('%'), 1, Quoted(path));
  throw Failure(kExitIo, text + ": " + SystemMessage(error));
}

// The calls into the operating system, one function each.
namespace os {

// When a process started, in 100-ns units: with the process id it names a writer, which an id
// alone does not once the id is given again. 0 when it cannot be read.
uint64_t StartTime(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  return ok ? (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime : 0;
}

std::string TempName(uint64_t n) {
  static const std::string self = ".tarnwick-" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(StartTime(GetCurrentProcessId())) + "-";
  return self + std::to_string(n);
}

bool WriterGone(const std::wstring& name) {
  unsigned long long pid = 0, start = 0, n = 0;
  wchar_t end = 0;
  if (swscanf(name.c_str(), L".tarnwick-%llu-%llu-%llu%lc", &pid, &start, &n, &end) != 3)
    return false;  // not one of ours: leave it
  if (pid == 0 || pid > 0xFFFFFFFFull) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return !running || StartTime(DWORD(pid)) != start;
}

// Removes what jobs that are gone left in `dir`: the few files a job had named when it ended.
void SweepStale(const std::string& dir) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((Wide(dir) + L"\\.tarnwick-*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (WriterGone(found.cFileName)) DeleteFileW((Wide(dir) + L"\\" + found.cFileName).c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// A new file of a temporary name in `dir`, its path in `*path`; INVALID_HANDLE_VALUE with the
// system's error.
HANDLE OpenNamed(const std::string& dir, std::string* path) {
  static std::atomic<uint64_t> next{0};
  for (;;) {
    *path = dir + "\\" + TempName(next++);
    HANDLE h = CreateFileW(Wide(*path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
}

// A name in `dir` for the earlier file of an output while the job commits: free, not made.
std::string BackupName(const std::string& dir) {
  static std::atomic<uint64_t> next{uint64_t(1) << 30};
  return dir + "\\" + TempName(next++);
}

// Sets or takes off the mark that has the system delete the file when its handle closes.
bool MarkForDeletion(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// The absolute form of a name as the user wrote it (forward slashes, a drive-relative name, a
// device such as NUL, which becomes \\.\NUL); empty with the system's error.
std::wstring FullPath(const std::wstring& name) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(name.c_str(), DWORD(out.size()), out.data(), nullptr);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);
  }
}

// A device or a pipe (\\.\NUL, \\.\pipe\name, \\.\COM1): nothing to put in place. \\.\C:\... is
// a file's name in that form.
bool IsDevice(const std::wstring& full) {
  if (full.rfind(L"\\\\.\\", 0) != 0) return false;
  return !(full.size() >= 6 && std::iswalpha(full[4]) && full[5] == L':');
}

bool IsPipe(const std::wstring& full) {
  return IsDevice(full) && CompareStringOrdinal(full.c_str(), std::min<int>(int(full.size()), 9),
                                                L"\\\\.\\pipe\\", 9, TRUE) == CSTR_EQUAL;
}

// Names compared as the file system compares them, without regard to case.
std::wstring Upper(std::wstring text) {
  CharUpperBuffW(text.data(), DWORD(text.size()));
  return text;
}

// Where a name leads, once links and junctions are followed; `name` itself when it cannot say.
std::wstring FinalPath(const std::wstring& name) {
  HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return name;
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n);
    n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= out.size()) return name;
  out.resize(n);
  // \\?\C:\x is C:\x, \\?\UNC\host\x is \\host\x.
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + out.substr(7);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

// Standard output for a stream, once: nullptr with the error when it cannot be had. The
// process's standard output then leads to NUL, so that nothing else it prints can get into the
// stream, and the reader sees the stream end when this one handle is closed.
HANDLE TakeStandardOutput(DWORD* error) {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) {
    *error = ERROR_BUSY;
    return nullptr;
  }
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                       &out, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    *error = GetLastError();
    return nullptr;
  }
  std::fflush(stdout);
  const int null = _wopen(L"NUL", _O_WRONLY | _O_BINARY);
  if (null >= 0) {
    _dup2(null, 1);
    _close(null);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  }
  return out;
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

}  // namespace os

struct Identity {
  DWORD volume = 0;
  uint64_t index = 0;
  std::string name;  // for the message
  bool operator==(const Identity& o) const { return volume == o.volume && index == o.index; }
};

std::optional<Identity> IdentityOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return Identity{
      info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, {}};
}

// The identity of the file a name leads to: nullopt when it is no file on a disk.
std::optional<Identity> IdentityOf(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto id = IdentityOfHandle(h);
  CloseHandle(h);
  if (id) id->name = path;
  return id;
}

std::string Key(const Identity& id) {
  return "file " + std::to_string(id.volume) + ":" + std::to_string(id.index);
}

// The files on disk this process holds open: the reader's media file, which a playlist names.
// Windows gives a process's handles no list of its own that every version has; handle values are
// small multiples of four, given lowest first, so the walk ends well past the last one it finds.
std::vector<Identity> HeldFiles() {
  std::vector<Identity> held;
  // Standard input and output are not the job's reading, as on POSIX.
  const HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
  constexpr uintptr_t kStep = 4, kPastLast = 4096 * kStep, kMost = uintptr_t(1) << 24;
  uintptr_t last = 0;
  for (uintptr_t value = kStep; value < kMost && value <= last + kPastLast; value += kStep) {
    HANDLE h = reinterpret_cast<HANDLE>(value);
    if (std::find(std::begin(standard), std::end(standard), h) != std::end(standard)) continue;
    // GetFileType answers without waiting on the handle; a pipe or a console is left alone.
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) continue;
    last = value;
    if (type != FILE_TYPE_DISK) continue;
    if (auto id = IdentityOfHandle(h)) {
      std::wstring name(MAX_PATH, L'\0');
      const DWORD n = GetFinalPathNameByHandleW(h, name.data(), DWORD(name.size()), 0);
      name.resize(n > 0 && n < name.size() ? n : 0);
      if (name.rfind(L"\\\\?\\", 0) == 0) name = name.substr(4);
      id->name = Narrow(name);
      held.push_back(*id);
    }
  }
  return held;
}

// What names one destination, so that two outputs of a job that land on it are found: the
// identity of an existing file, the full name of a new one (as the file system compares names),
// the pipe, "-" for standard output. Empty for a device other than a pipe, which may take
// several outputs (NUL).
std::string Destination(const std::string& output) {
  if (output == "-") {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const auto id = IdentityOfHandle(out);
    return id ? Key(*id) : "-";
  }
  const std::wstring full = os::FullPath(Wide(output));
  if (full.empty()) return "name " + output;
  if (os::IsPipe(full)) return "pipe " + Narrow(os::Upper(full));
  if (os::IsDevice(full)) return {};
  if (const auto id = IdentityOf(output)) return Key(*id);
  return "name " + Narrow(os::Upper(full));
}

std::string FolderOf(const std::wstring& full) {
  const size_t cut = full.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return ".";
  // The root keeps its separator: C:\, not C:.
  const bool root = cut == 2 && full.size() > 2 && full[1] == L':';
  return Narrow(full.substr(0, root ? cut + 1 : cut));
}

std::string Joined(const std::string& folder, const std::string& name) {
  return !folder.empty() && (folder.back() == '\\' || folder.back() == '/') ? folder + name
                                                                            : folder + "\\" + name;
}

// Ctrl-C, Ctrl-Break, the console's window closed, the session ending: the named temporary
// files go, then the process ends as Ctrl-C ends a console program. The system deletes the
// files still marked when it closes their handles.
BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  Temps().mu.lock();
  for (const auto& temp : Temps().temps) DeleteFileW(Wide(temp).c_str());
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void GuardOutputs() {
  SetConsoleCtrlHandler(OnControl, TRUE);
  // A drive without its disk is an error to report, not a dialog box to wait on.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

ReadWatch::ReadWatch(const std::vector<std::string>&, const std::string&) {}
ReadWatch::~ReadWatch() = default;
void ReadWatch::Drain() {}
bool ReadWatch::Opened(const std::string&) { return false; }

void RefuseOutputsThatAreInputs(const std::string& input, const std::vector<std::string>& outputs,
                                ReadWatch&, const std::string& folder,
                                const std::vector<std::string>& folderOutputs) {
  std::vector<Identity> reads;
  // The input, the playlists it leads through (read and closed by now) and the media file, by
  // their names; then every file the process holds open.
  for (const auto& file : FilesTheJobReads(input)) {
    if (auto id = IdentityOf(file)) reads.push_back(*id);
  }
  for (auto& id : HeldFiles()) reads.push_back(std::move(id));
  auto refuse = [&](const std::string& output) {
    if (output == "-") return;
    const auto id = IdentityOf(output);
    if (!id) return;
    for (const auto& read : reads) {
      if (read == *id) RefuseOutputThatIsRead(output, read.name, read.name == input);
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
    refuse(output);
    claim(Destination(output), output);
  }
  if (folderOutputs.empty()) return;
  // Only names already in the folder can be the input or another name of an output: walk it
  // once rather than look up every name. Names are compared without regard to case.
  std::unordered_set<std::wstring> names;
  for (const auto& name : folderOutputs) names.insert(os::Upper(Wide(name)));
  std::unordered_set<std::wstring> present;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((Wide(Joined(folder, "*"))).c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring upper = os::Upper(found.cFileName);
      if (names.count(upper)) present.insert(upper);
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  for (const auto& name : folderOutputs) {
    const std::string path = Joined(folder, name);
    if (present.count(os::Upper(Wide(name)))) refuse(path);
    claim(Destination(path), path);
  }
}

bool IsStream(const std::string& path) {
  return path == "-" || os::IsPipe(os::FullPath(Wide(path)));
}

OutputFile::OutputFile(const std::string& path) : path_(path), final_(path) {
  if (path == "-") {
    // Pictures and sound on a console help no one, and fill it with noise.
    if (os::IsConsole(GetStdHandle(STD_OUTPUT_HANDLE))) {
      throw Failure(kExitUsage,
                    "standard output is a terminal: send it to a pipe or a file, or name a file");
    }
    DWORD error = 0;
    handle_ = os::TakeStandardOutput(&error);
    if (handle_ == nullptr) IoFailure("cannot write", path, error);
    direct_ = streamed_ = true;
    return;
  }
  const std::wstring full = os::FullPath(Wide(path));
  if (full.empty()) IoFailure("cannot write", path, GetLastError());
  if (os::IsDevice(full)) {
    // A device or a pipe: there is no earlier file to keep.
    HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) IoFailure("cannot write", path, GetLastError());
    handle_ = h;
    direct_ = true;
    streamed_ = GetFileType(h) != FILE_TYPE_DISK;
    return;
  }
  std::wstring target = full;
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      throw Failure(kExitIo, "cannot write " + Quoted(path) + ": it is a folder");
    }
    // Through a symbolic link the link stays and its target gets the new content, as a plain
    // write through it would.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) target = os::FinalPath(full);
    replacing_ = true;
  }
  final_ = Narrow(target);
  folder_ = FolderOf(target);
  {
    std::lock_guard lock(Temps().mu);
    if (Temps().swept.insert(folder_).second) os::SweepStale(folder_);
  }
  // Made, named for the handler and then marked under one lock: an interruption removes it
  // whenever it comes.
  std::lock_guard lock(Temps().mu);
  std::string temp;
  HANDLE h = os::OpenNamed(folder_, &temp);
  if (h == INVALID_HANDLE_VALUE) IoFailure("cannot write", path, GetLastError());
  handle_ = h;
  temp_ = temp;
  if (os::MarkForDeletion(h, true)) {
    unnamed_ = true;  // on Windows: marked, so it goes with its handle
    ++gHeld;
  } else {
    Temps().temps.insert(temp);  // a file system without the mark: the handler removes it
  }
}

OutputFile::~OutputFile() {
  if (handle_ != nullptr) CloseHandle(handle_);
  if (unnamed_) {
    --gHeld;
    temp_.clear();  // the system has deleted it
  }
  Forget();
}

void OutputFile::Forget() {
  std::lock_guard lock(Temps().mu);
  for (std::string* name : {&temp_, &backup_}) {
    if (name->empty()) continue;
    DeleteFileW(Wide(*name).c_str());
    Temps().temps.erase(*name);
    name->clear();
  }
}

void OutputFile::Name() {
  std::lock_guard lock(Temps().mu);
  if (!os::MarkForDeletion(static_cast<HANDLE>(handle_), false))
    IoFailure("cannot write", path_, GetLastError());
  Temps().temps.insert(temp_);
  unnamed_ = false;
  --gHeld;
}

int64_t OutputFile::TryWrite(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    const DWORD ask = DWORD(std::min<size_t>(size - done, size_t(1) << 30));
    if (!WriteFile(static_cast<HANDLE>(handle_), p + done, ask, &n, nullptr) || n == 0) {
      error_ = n == 0 && GetLastError() == NO_ERROR ? ERROR_DISK_FULL : int(GetLastError());
      break;
    }
    done += n;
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
    OVERLAPPED at{};
    at.Offset = DWORD(offset + done);
    at.OffsetHigh = DWORD((offset + done) >> 32);
    DWORD n = 0;
    const DWORD ask = DWORD(std::min<size_t>(size - done, size_t(1) << 30));
    if (!WriteFile(static_cast<HANDLE>(handle_), p + done, ask, &n, &at) || n == 0) {
      error_ = n == 0 && GetLastError() == NO_ERROR ? ERROR_DISK_FULL : int(GetLastError());
      Fail("cannot write");
    }
    done += n;
  }
}

void OutputFile::WriteRowsAt(uint64_t offset, const std::vector<const uint8_t*>& rows,
                             size_t rowBytes) {
  if (streamed_ && offset != offset_) throw std::logic_error("a stream is written in order");
  // Windows gathers writes only into unbuffered files: the rows go in chunks of about 1 MiB.
  constexpr size_t kChunk = size_t(1) << 20;
  std::vector<uint8_t> chunk;
  const size_t perChunk = std::max<size_t>(1, kChunk / std::max<size_t>(rowBytes, 1));
  for (size_t first = 0; first < rows.size(); first += perChunk) {
    const size_t count = std::min(perChunk, rows.size() - first);
    chunk.resize(count * rowBytes);
    for (size_t i = 0; i < count; ++i)
      std::memcpy(chunk.data() + i * rowBytes, rows[first + i], rowBytes);
    WriteAt(offset + first * rowBytes, chunk.data(), chunk.size());
  }
}

void OutputFile::Fail(const std::string& doing) const {
  IoFailure(doing, path_, error_ ? DWORD(error_) : ERROR_WRITE_FAULT);
}

void OutputFile::Finish() {
  if (handle_ == nullptr) return;
  if (direct_) {
    const bool closed = CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    if (!closed) IoFailure("cannot write", path_, GetLastError());
    return;
  }
  // An earlier result is replaced only by data that is on the disk.
  if (replacing_ && !FlushFileBuffers(static_cast<HANDLE>(handle_)))
    IoFailure("cannot write", path_, GetLastError());
  if (unnamed_ && gHeld > kHeldBudget) Name();  // too many held: name it now
  if (!unnamed_) {
    const bool closed = CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    if (!closed) IoFailure("cannot write", path_, GetLastError());
  }
}

void OutputFile::Commit(const std::vector<OutputFile*>& files) {
  std::lock_guard lock(Temps().mu);
  std::vector<OutputFile*> todo;
  for (OutputFile* f : files) {
    if (f == nullptr || f->direct_) continue;
    if (f->handle_ != nullptr && !f->unnamed_)
      throw std::logic_error("OutputFile::Commit before Finish");
    todo.push_back(f);
  }
  // Every file loses its mark first: a file system that will not take it off fails the job
  // here, before anything is in place.
  for (OutputFile* f : todo) {
    if (!f->unnamed_) continue;
    f->Name();
    CloseHandle(static_cast<HANDLE>(f->handle_));
    f->handle_ = nullptr;
  }
  // Then one after another into place. The earlier file of each name stays under a temporary
  // name until the last is in place, so that a failure can put every one back.
  auto place = [](OutputFile* f) {
    const std::wstring final = Wide(f->final_);
    for (;;) {
      if (GetFileAttributesW(final.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (MoveFileExW(Wide(f->temp_).c_str(), final.c_str(), MOVEFILE_WRITE_THROUGH)) {
          Temps().temps.erase(f->temp_);
          f->temp_.clear();
          return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
          continue;  // made meanwhile
        IoFailure("cannot put % in place", f->path_, error);
      }
      // The earlier file's attributes and security go to the new one; it is kept as `backup`.
      const std::string backup = os::BackupName(f->folder_);
      Temps().temps.insert(backup);
      if (ReplaceFileW(final.c_str(), Wide(f->temp_).c_str(), Wide(backup).c_str(),
                       REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                       nullptr)) {
        Temps().temps.erase(f->temp_);
        f->temp_.clear();
        f->backup_ = backup;
        return;
      }
      const DWORD error = GetLastError();
      // Moved to the backup name, but the new file not into place: the earlier one goes back.
      if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
        MoveFileExW(Wide(backup).c_str(), final.c_str(), 0);
      Temps().temps.erase(backup);
      if (error == ERROR_FILE_NOT_FOUND &&
          GetFileAttributesW(final.c_str()) == INVALID_FILE_ATTRIBUTES)
        continue;  // gone meanwhile: put the new one there
      IoFailure("cannot put % in place", f->path_, error);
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
        DeleteFileW(Wide(f->final_).c_str());
        continue;
      }
      if (!MoveFileExW(Wide(f->backup_).c_str(), Wide(f->final_).c_str(),
                       MOVEFILE_REPLACE_EXISTING)) {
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
