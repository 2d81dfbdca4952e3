// Files the program writes. A file output is written to a temporary file in its own folder that
// has no name (or, where the file system cannot do that, a name that the next job removes once
// its writer is gone) and is put in place only when the whole job has succeeded; the outputs of
// one job are all put in place, or, if one of them cannot be, none is. Until then an error, a
// full disk or a signal leaves no partial file, and a file of the final name keeps what it held.
// "-" is standard output; it and other pipes are streams, written once from start to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tool {

// Blocks the signals that end a process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGXCPU, SIGPIPE) in this thread and every thread started after it, and starts the
// thread that receives them: it removes the named temporary files in progress, then lets the
// signal end the process. Call once, before any other thread starts. A file size limit
// (RLIMIT_FSIZE) becomes a write error instead of a signal that kills the process, and so does
// a pipe whose reader has gone. Unnamed temporary files need no help: SIGKILL, or a crash, takes
// them with the process.
// On Windows a console control handler does the same for Ctrl-C, Ctrl-Break and the console's
// closing; temporary files are marked for deletion as they are made, so the system removes them
// when the process ends in any way, and only the few that have lost that mark at the commit are
// named for the handler.
void GuardOutputs();

// Notes which existing outputs are opened from its start on: started before the job opens its
// input, it sees the files the plug-in reads and closes again (the playlists of a chain), beside
// the chain's files the program finds itself (tools/reads.h).
// `folder` is the folder of `frames --out`, whose PNG names are known only after the open.
// Windows has no notice of a file's opening (inotify's IN_OPEN) for a program: there it notes
// nothing, and the chain's files and the files the job holds open are what is refused.
class ReadWatch {
 public:
  ReadWatch(const std::vector<std::string>& outputs, const std::string& folder = {});
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  // Whether `output` (one of the outputs, or a name in the folder) has been opened.
  bool Opened(const std::string& output);

 private:
  void Drain();
  int fd_ = -1;
  std::vector<std::pair<int, std::string>> watches_;  // watch, output ("" for the folder)
  int folderWatch_ = -1;
  std::set<std::string> opened_;  // outputs, and names in the folder
};

// Refuses (exit 2) every output that is a file the job reads: the input, each playlist of its
// chain and the media file it ends at, by any path or link, any other file the process holds
// open, and any that `watch` saw opened. Refuses too two outputs that are one file, by any path or
// link, or one pipe. Outputs that do not exist yet are fine. `folderOutputs` are names inside
// `folder` (the PNG files of `frames`).
void RefuseOutputsThatAreInputs(const std::string& input, const std::vector<std::string>& outputs,
                                ReadWatch& watch, const std::string& folder = {},
                                const std::vector<std::string>& folderOutputs = {});

// Whether `path` names a stream: "-" (standard output), a pipe or a socket. A stream takes its
// bytes in order, once: nothing is put in place and nothing can be written again.
bool IsStream(const std::string& path);

class OutputFile {
 public:
  // Opens the temporary file beside `path`, or the stream (exit 4 with the reason when it cannot).
  explicit OutputFile(const std::string& path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  // Written only in order, from start to end: standard output, a pipe, a terminal.
  bool streamed() const { return streamed_; }
  // Exit 4 with the file's name and the reason on any failure (a full disk, a size limit).
  void Write(const void* data, size_t size);
  // Rows of `rowBytes` each, one after the other from `offset`, in one call where it can. On a
  // stream `offset` must be where the stream has got to.
  void WriteRowsAt(uint64_t offset, const std::vector<const uint8_t*>& rows, size_t rowBytes);
  // For libraries that write through callbacks: they answer a short count or -1 and leave the
  // reason here; Fail() then throws it.
  int64_t TryWrite(const void* data, size_t size);
  [[noreturn]] void Fail(const std::string& doing) const;
  bool failed() const { return error_ != 0; }
  // Ends the writing: the data is on the disk where it replaces a file. Commit puts it in place.
  void Finish();
  // Puts every finished file in place, all under one hold of the signal guard; when one cannot
  // be, those already put in place are taken back and their earlier files restored.
  static void Commit(const std::vector<OutputFile*>& files);

 private:
  void WriteAt(uint64_t offset, const void* data, size_t size);
  void Name();  // gives an unnamed temporary file its temporary name
  void Forget();

  std::string path_;    // as the user named it
  std::string final_;   // where it lands: the target of a symbolic link
  std::string folder_;  // of final_
  std::string temp_;    // its temporary name in folder_, once it has one
  std::string backup_;  // the earlier file of final_'s name while the job commits
  int fd_ = -1;
#ifdef _WIN32
  void* handle_ = nullptr;  // the file's handle, where fd_ is not used
#endif
  bool unnamed_ = false;   // fd_ is a file without a name (Windows: marked for deletion)
  bool direct_ = false;    // written where it is (a stream, a device): nothing to put in place
  bool streamed_ = false;  // no positioned writes
  bool replacing_ = false;
  uint64_t offset_ = 0;  // of a stream: bytes written so far
  int error_ = 0;        // errno of the last failed write (the system's error code on Windows)
};

}  // namespace tool
