// Frame indexes built by the indexer's packet scan, cached per file identity in the process and
// persisted under the user's cache directory. Never written into the media file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wmsdk::engine {

struct FrameIndexEntry {
  int64_t time;          // the frame's ASF stamp, 100-ns units from the presentation start
  int64_t packetOffset;  // file offset of the data packet where the frame begins
  bool key;
};

struct FrameIndex {
  uint16_t stream = 0;
  std::vector<FrameIndexEntry> frames;  // in stream (decode) order
};

// Where pictures go: from the stream's first key frame on, a picture stamped no later than one
// before it in decode order (a run of packets repeated, or stamped back) has no slot of its own
// (the frame clock decodes it and gives it not), and a seek lands only on a key frame stamped
// later than every picture before it, where decoding on meets the pictures playback gives.
// Stamps past `stampLimit` are forgotten as they are read, and count for neither.
// The latest such key frame stamped at or before `t` (null: none), and in `before` the one
// before it (null: none).
const FrameIndexEntry* LandingKey(const FrameIndex& index, int64_t t,
                                  std::optional<int64_t> stampLimit,
                                  const FrameIndexEntry** before = nullptr);

// The key frames a seek to `t` starts from: the landing (above) at or before `t` plus the
// lateness a stamp may have (-1: none), and the one before it (-1: none).
struct KeyFramesAt {
  int64_t at = -1;
  int64_t before = -1;
};
KeyFramesAt FindKeyFrames(const FrameIndex& index, int64_t t, int64_t lateness,
                          std::optional<int64_t> stampLimit);

struct FileIdentity {
  std::string path;  // absolute
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  // Which file it is, whatever its name (a rewrite that keeps size and time is another file):
  // device and inode, or volume serial and file index.
  uint64_t volume = 0;
  uint64_t fileIndex = 0;
  static std::optional<FileIdentity> Of(const std::string& path);
};

// The index of `stream` when the file has been indexed and has not changed since, else null.
std::shared_ptr<const FrameIndex> FindFrameIndex(const std::string& path, uint16_t stream);

// Scans the packets (no decoding), then caches and persists the result. `progress` gets 0..100
// and may answer false to stop. Null with `error` set on failure.
std::shared_ptr<const FrameIndex> BuildFrameIndex(const std::string& path, uint16_t stream,
                                                  const std::function<bool(int)>& progress,
                                                  std::string* error);

// Persists `index` as the index of the file at `path`, as a build does (tests write what a
// damaged or foreign cache would hold with it).
void PersistFrameIndex(const std::string& path, const FrameIndex& index);

// Forgets the indexes held in this process (the persisted ones stay): what a new process sees.
void ClearFrameIndexCache();

// The folder where indexes are persisted: $XDG_CACHE_HOME/tarnwick when that is an absolute
// path, else ~/.cache/tarnwick (%LOCALAPPDATA%\tarnwick on Windows); empty when neither is
// known (then nothing is persisted).
std::string FrameIndexCacheDir();

// The folder is kept within a bound: after each index is written, those used longest ago (a use
// renews a file's time) are removed until the rest hold at most kMaxPersistedBytes in at most
// kMaxPersistedFiles files. The newest stays whatever its size. Files not named as indexes are
// left alone.
inline constexpr uint64_t kMaxPersistedBytes = uint64_t(256) << 20;
inline constexpr size_t kMaxPersistedFiles = 4096;
void PruneFrameIndexCache(const std::string& dir, uint64_t maxBytes, size_t maxFiles);

}  // namespace wmsdk::engine
