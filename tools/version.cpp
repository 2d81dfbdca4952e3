// `tarnwick --version`: the program's version, the plug-in it would load and that plug-in's own
// version record, and the FFmpeg libraries the plug-in runs on.

#include <iostream>

#include "resources/resource_reader.h"
#include "tools/tarnwick.h"

namespace tool {

int Version(const Options& options) {
  std::cout << "tarnwick " TARNWICK_VERSION "\n";
  std::string source;
  const std::string path = PluginPath(options, &source);
  std::cout << "plug-in: " << path << " (" << source << ")\n";
  std::cout << "plug-in version: " << resources::DescribeVersion(path) << "\n";
  std::string error;
  const auto plugin = hostkit::Plugin::Load(path, &error);
  if (!plugin) throw Failure(kExitLoad, error);
#ifdef _WIN32
  // The DLL carries FFmpeg inside itself: there is no library of it loaded to ask.
  std::cout << "FFmpeg: linked into the plug-in\n";
  return kExitOk;
#endif
  const hostkit::FfmpegInfo ffmpeg = hostkit::LoadedFfmpeg();
  std::cout << "FFmpeg: " << (ffmpeg.release.empty() ? "unknown release" : ffmpeg.release);
  const char* separator = ": ";
  for (const auto& lib : ffmpeg.libraries) {
    std::cout << separator << lib.name << " " << lib.version;
    separator = ", ";
  }
  std::cout << "\n";
  return kExitOk;
}

}  // namespace tool
