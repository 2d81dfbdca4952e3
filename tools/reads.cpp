#include "tools/reads.h"

#include <algorithm>

#include "engine/playlist/chain.h"
#include "tools/tarnwick.h"

namespace tool {

std::vector<std::string> FilesTheJobReads(const std::string& input) {
  std::vector<std::string> files;
  for (const auto& file : asxchain::FilesOpened(hostkit::PathToUtf16(input)))
    files.push_back(hostkit::PathFromUtf16(file));
  if (!files.empty()) files.front() = input;  // as the user named it
#ifdef _WIN32
  // The engine joins a playlist's folder and its entry with '/': name them as Windows does.
  for (size_t i = 1; i < files.size(); ++i)
    std::replace(files[i].begin(), files[i].end(), '/', '\\');
#endif
  return files;
}

void RefuseOutputThatIsRead(const std::string& output, const std::string& read, bool input) {
  auto quoted = [](const std::string& path) {
    return path == "-" ? std::string("standard output") : "\"" + path + "\"";
  };
  throw Failure(kExitUsage, "the output " + quoted(output) + " is " +
                                (input ? "the input file " : "a file the job reads, ") +
                                quoted(read) + ": it would be written over");
}

}  // namespace tool
