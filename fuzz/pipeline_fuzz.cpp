// The whole pipeline on arbitrary bytes: they are written to a file (the reader opens paths) and
// run through the host and the plug-in's entry. A failed check aborts, so libFuzzer keeps it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/pipeline_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p =
        std::string(tmp ? tmp : "/tmp") + "/pipeline-fuzz-" + std::to_string(::getpid()) + ".wmv";
    // The frame index cache goes beside the input, never into the user's.
    setenv("XDG_CACHE_HOME", (p + ".cache").c_str(), 1);
    return p;
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (!RunPipeline(path, false)) std::abort();
  return 0;
}
