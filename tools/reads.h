// The files a job reads by name, so that no output of the job is one of them: the input, each
// playlist of its chain, and the media file the chain ends at, found by the engine's own walk of
// the chain, as the plug-in's open follows it. Each system's output code (output.cpp) tells the
// files apart by their identity, whatever names lead to them.
#pragma once

#include <string>
#include <vector>

namespace tool {

// `input` first, then the further playlists and the media file, as far as the chain resolves.
std::vector<std::string> FilesTheJobReads(const std::string& input);

// Exit 2: `output` is the file `read`, which the job reads (`input`: the input itself).
[[noreturn]] void RefuseOutputThatIsRead(const std::string& output, const std::string& read,
                                         bool input);

}  // namespace tool
