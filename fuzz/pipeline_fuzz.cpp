// The whole pipeline on arbitrary bytes: they are written to a file (the reader opens paths) and
// run through the host and the plug-in's entry. A failed check aborts, so libFuzzer keeps it.
// Each input leaves nothing behind: its file, the index cache folder and the indexes the process
// holds are gone before the next one (an index kept by path could also answer for the next
// input, whose size and time may be the same).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/index/frame_index.h"
#include "fuzz/pipeline_run.h"

namespace {

struct Scratch {
  std::string dir, path;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pipeline-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    path = dir + "/input.wmv";
    // The frame index cache goes beside the input, never into the user's.
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  }
  ~Scratch() { Remove(); }
  void Remove() const {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Clean() const {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove_all(dir + "/cache", ec);
    wmsdk::engine::ClearFrameIndexCache();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;  // its folder goes at exit
  FILE* f = std::fopen(scratch.path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) {
    scratch.Clean();
    return 0;
  }
  const bool ok = RunPipeline(scratch.path, false) == Verdict::kOk;
  scratch.Clean();
  if (!ok) {
    scratch.Remove();  // abort runs no destructors
    std::abort();
  }
  return 0;
}
