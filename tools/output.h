// Files the program writes. Each goes to a temporary name in its own folder and is renamed into
// place only when the job has succeeded: until then an error, a full disk or an interruption
// (SIGINT, SIGTERM, SIGHUP) leaves no partial file, and a file of the final name keeps what it
// held. Outputs that are not regular files (/dev/null, a pipe) are written directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tool {

// Blocks the interrupting signals in this thread and every thread started after it, and starts
// the thread that receives them: it removes the temporary files in progress, then lets the
// signal end the process. Call once, before any other thread starts. A file size limit
// (RLIMIT_FSIZE) becomes a write error instead of a signal that kills the process.
void GuardOutputs();

// Refuses (exit 2) every output that is a file the job reads: the input by any path or link,
// and any other file the process holds open (the media file a playlist names). Outputs that do
// not exist yet are fine. `folderOutputs` are names inside `folder` (the PNG files of `frames`).
void RefuseOutputsThatAreInputs(const std::string& input, const std::vector<std::string>& outputs,
                                const std::string& folder = {},
                                const std::vector<std::string>& folderOutputs = {});

class OutputFile {
 public:
  // Opens the temporary file beside `path` (exit 4 with the reason when it cannot).
  explicit OutputFile(const std::string& path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  // Exit 4 with the file's name and the reason on any failure (a full disk, a size limit).
  void Write(const void* data, size_t size);
  void WriteAt(uint64_t offset, const void* data, size_t size);
  // Rows of `rowBytes` each, one after the other from `offset`, in one call where it can.
  void WriteRowsAt(uint64_t offset, const std::vector<const uint8_t*>& rows, size_t rowBytes);
  // For libraries that write through callbacks: they answer a short count or -1 and leave the
  // reason here; Fail() then throws it.
  int64_t TryWrite(const void* data, size_t size);
  int64_t Seek(int64_t offset, int whence);
  int64_t Size() const;
  [[noreturn]] void Fail(const std::string& doing) const;
  bool failed() const { return error_ != 0; }
  // Closes the file (its data on disk); the rename waits for Commit.
  void Finish();
  // Renames every finished file into place, all under one hold of the signal guard.
  static void Commit(const std::vector<OutputFile*>& files);

 private:
  std::string path_;   // as the user named it
  std::string final_;  // where it lands: the target of a symbolic link
  std::string temp_;   // empty when written directly
  int fd_ = -1;
  bool replacing_ = false;
  int error_ = 0;  // errno of the last failed write
};

}  // namespace tool
