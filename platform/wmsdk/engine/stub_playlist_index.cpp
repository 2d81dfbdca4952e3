// Placeholder until the playlist resolver and the index cache land: no playlists, no indexes.
#include "platform/wmsdk/engine/asx.h"
#include "platform/wmsdk/engine/index_cache.h"

namespace wmsdk::engine {
HRESULT ResolvePlaylist(const std::string& path, std::string* media) {
  *media = path;
  return S_OK;
}
std::shared_ptr<const FrameIndex> FindFrameIndex(const std::string&, uint16_t) { return nullptr; }
}  // namespace wmsdk::engine
