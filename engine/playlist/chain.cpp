/*
 * Runs ResolvePlaylist for callers that hold UTF-16 paths and converts its results back, either as
 * the list of files read or as the media file alone.
 */
#include "engine/playlist/chain.h"

#include "engine/playlist/asx.h"
#include "engine/utf16_path.h"

namespace asxchain {

std::vector<std::u16string> FilesOpened(const std::u16string& path) {
  std::vector<std::u16string> files{path};
  const auto bytes = wmsdk::engine::PathFromUtf16(path.c_str());
  if (!bytes) return files;
  std::string media;
  std::vector<std::string> playlists;
  const HRESULT hr = wmsdk::engine::ResolvePlaylist(*bytes, &media, &playlists);
  for (const auto& playlist : playlists) {
    // The first playlist is `path` itself, which already heads the list.
    if (playlist != *bytes) files.push_back(wmsdk::engine::Utf16FromPath(playlist));
  }
  if (SUCCEEDED(hr) && media != *bytes) files.push_back(wmsdk::engine::Utf16FromPath(media));
  return files;
}

Playlist MediaOf(const std::u16string& path) {
  Playlist out;
  const auto bytes = wmsdk::engine::PathFromUtf16(path.c_str());
  if (!bytes) return out;
  std::string media;
  std::vector<std::string> playlists;
  const HRESULT hr = wmsdk::engine::ResolvePlaylist(*bytes, &media, &playlists);
  out.playlist = !playlists.empty();
  // Media is also set when `path` is no playlist, so both tests are needed to leave it empty then.
  if (out.playlist && SUCCEEDED(hr)) out.media = wmsdk::engine::Utf16FromPath(media);
  return out;
}

}  // namespace asxchain
