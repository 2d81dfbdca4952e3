// .asx playlists: the first entry, when it names a local file.
#pragma once

#include <string>
#include <vector>

#include "platform/com/com.h"

namespace wmsdk::engine {

// When `path` holds a playlist (by its content), follows its first entry (relative to the
// playlist's folder), a few levels at most. S_OK with *media set to a local file (`path` itself
// when it is not a playlist); NS_E_NO_REMOTE_FILES for a remote entry; NS_E_INVALID_DATA for a
// bad, empty or looping playlist. Never touches the network. `playlists`, when given, gets each
// playlist read on the way, in turn (`path` first when it is one), also when the chain fails.
HRESULT ResolvePlaylist(const std::string& path, std::string* media,
                        std::vector<std::string>* playlists = nullptr);

}  // namespace wmsdk::engine
