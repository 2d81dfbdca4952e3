// .asx playlists: the first entry, when it names a local file.
#pragma once

#include <string>

#include "platform/com/com.h"

namespace wmsdk::engine {

// When `path` holds a playlist (by its content), follows its first entry (relative to the
// playlist's folder), a few levels at most. S_OK with *media set to a local file (`path` itself
// when it is not a playlist); NS_E_NO_REMOTE_FILES for a remote entry; NS_E_INVALID_DATA for a
// bad, empty or looping playlist. Never touches the network.
HRESULT ResolvePlaylist(const std::string& path, std::string* media);

}  // namespace wmsdk::engine
