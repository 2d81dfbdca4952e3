// The files a reader's open reads on its way through a playlist chain, for a program that must
// know every file a job reads. Plain types only: a program that sees this header sees nothing
// else of the engine.
#pragma once

#include <string>
#include <vector>

namespace asxchain {

// `path` (UTF-16, as a host hands it to the plug-in), then each further playlist the open of it
// reads in turn, then the media file the chain ends at: as far as the chain resolves, which is
// all of it for a file that opens.
std::vector<std::u16string> FilesOpened(const std::u16string& path);

// Whether `path` is a playlist (by its content), and the media file its chain ends at: empty
// when the chain does not reach a local file (a remote, missing or looping entry).
struct Playlist {
  bool playlist = false;
  std::u16string media;
};
Playlist MediaOf(const std::u16string& path);

}  // namespace asxchain
