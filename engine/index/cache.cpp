/*
 * Keeps frame indexes in two layers: a mutex-guarded map in the process and, in the user's cache
 * folder, one file per media path and stream. A lookup resolves the path to an identity, tries the
 * map, then the disk, and puts what the disk gave into the map. A build scans the media file,
 * checks that its identity held throughout, then stores the result in both layers. Failing to
 * write the disk copy is not reported, since the caller already has its index.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "engine/asf/header.h"
#include "engine/index/frame_index.h"
#include "engine/index/scan.h"
#include "engine/index/verify.h"
#include "engine/os/os.h"
#include "engine/stats.h"

namespace wmsdk::engine {
namespace {

constexpr char kMagic[8] = {'T', 'W', 'K', 'I', 'D', 'X', '\n', '\0'};
// 2: only media objects the file holds whole are counted. 3: the checksum covers the engine and
// the media file's bytes. 4: the file's volume and index.
constexpr uint32_t kVersion = 4;
// Who wrote an index: an index is trusted only from the scan that writes it, by these rules.
constexpr char kEngine[] = "tarnwick frame index scan 3";
// The media file's first and last bytes, so much of each, tell an index of another file.
constexpr size_t kFingerprintBytes = 64 * 1024;
// Time, packet offset and key flag, as Serialize writes them. LoadPersisted's size limit repeats
// the sum as a literal 17, so the two must change together.
constexpr size_t kEntryBytes = 8 + 8 + 1;
constexpr size_t kMaxCachedIndexes = 64;  // per process; the oldest is dropped beyond
// An index whose media path is longer than this is neither written to disk nor looked for there;
// it lives in the map alone.
constexpr size_t kMaxPersistedPath = 64 * 1024;

struct Cached {
  // The map's key holds just path and stream, so this is what tells a rewritten file from the one
  // indexed.
  FileIdentity identity;
  std::shared_ptr<const FrameIndex> index;
  // The cache clock when the entry was stored. A lookup does not renew it, so the lowest age is
  // the earliest stored, not the least recently used.
  uint64_t age;
};

struct Cache {
  std::mutex mutex;
  std::map<std::pair<std::string, uint16_t>, Cached> entries;
  uint64_t clock = 0;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never destroyed: indexer threads may outlive statics
  return *cache;
}

// Size and time catch a file rewritten in place; volume and file index catch another file moved to
// the same path with the same size and time.
bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.path == b.path && a.size == b.size && a.mtimeNs == b.mtimeNs && a.volume == b.volume &&
         a.fileIndex == b.fileIndex;
}

// Passing an earlier result as `h` carries the hash on, as if both pieces were one run of bytes.
// PersistedName, Seed and Serialize chain their parts this way.
uint64_t Fnv1a(const uint8_t* data, size_t size, uint64_t h = 0xcbf29ce484222325ull) {
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}

// The name depends on path and stream alone, so the index of a changed file replaces the old one
// instead of piling up beside it. Two paths may hash alike; the full path stored inside the file
// settles which one it belongs to.
std::string PersistedName(const FileIdentity& id, uint16_t stream) {
  uint64_t h = Fnv1a(reinterpret_cast<const uint8_t*>(id.path.data()), id.path.size());
  h = Fnv1a(reinterpret_cast<const uint8_t*>(&stream), sizeof stream, h);
  char name[40];
  std::snprintf(name, sizeof name, "%016llx.idx", static_cast<unsigned long long>(h));
  return name;
}

// Lowest byte first whatever the host's order: 0x0102 in two bytes is written as 02, 01.
void PutLe(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(char(uint8_t(v >> (8 * i))));
}

uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// What the checksum starts from: the engine that wrote the index and the media file's bytes.
// Zero when the file cannot be read.
uint64_t Seed(const FileIdentity& id) {
  uint64_t h = Fnv1a(reinterpret_cast<const uint8_t*>(kEngine), sizeof kEngine);
  FILE* f = os::OpenStream(id.path, "rb");
  if (!f) return 0;
  // The two pieces overlap in a file under 128 KiB. With 102400 bytes they are 0 to 65535 and
  // 36864 to 102399; at 64 KiB or less the whole file is hashed twice. A file that has shrunk
  // since `id` was taken fails the read and gives 0.
  std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(id.size, kFingerprintBytes)));
  bool ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  h = Fnv1a(bytes.data(), bytes.size(), h);
  ok = ok && fseeko(f, off_t(id.size - bytes.size()), SEEK_SET) == 0 &&
       std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  return ok ? Fnv1a(bytes.data(), bytes.size(), h) : 0;
}

// Layout: 52 fixed bytes, the path, an 8-byte count, 17 bytes an entry, an 8-byte checksum. A
// 20-byte path and 3 entries make 52 + 20 + 8 + 51 + 8 = 139 bytes. Deserialize reads by fixed
// offsets, so a change here needs the same change there and a new kVersion.
std::string Serialize(const FileIdentity& id, const FrameIndex& index, uint64_t seed) {
  std::string out(kMagic, sizeof kMagic);
  PutLe(&out, kVersion, 4);
  PutLe(&out, index.stream, 2);
  PutLe(&out, 0, 2);
  PutLe(&out, id.size, 8);
  PutLe(&out, uint64_t(id.mtimeNs), 8);
  PutLe(&out, id.volume, 8);
  PutLe(&out, id.fileIndex, 8);
  PutLe(&out, id.path.size(), 4);
  out += id.path;
  PutLe(&out, index.frames.size(), 8);
  for (const auto& f : index.frames) {
    PutLe(&out, uint64_t(f.time), 8);
    PutLe(&out, uint64_t(f.packetOffset), 8);
    out.push_back(f.key ? 1 : 0);
  }
  PutLe(&out, Fnv1a(reinterpret_cast<const uint8_t*>(out.data()), out.size(), seed), 8);
  return out;
}

// Null when the bytes are not a whole, intact index of exactly this file and stream.
std::shared_ptr<FrameIndex> Deserialize(const std::vector<uint8_t>& b, const FileIdentity& id,
                                        uint16_t stream, uint64_t seed) {
  const size_t fixed = sizeof kMagic + 4 + 2 + 2 + 8 + 8 + 8 + 8 + 4;
  // The least size is the fixed part, the count and the checksum, 68 bytes. Past this check the
  // fixed fields can be read and the subtractions below cannot wrap.
  if (b.size() < fixed + 8 + 8 || std::memcmp(b.data(), kMagic, sizeof kMagic) != 0) return {};
  if (seed == 0 || Fnv1a(b.data(), b.size() - 8, seed) != GetLe(b.data() + b.size() - 8, 8))
    return {};
  const uint8_t* p = b.data() + sizeof kMagic;
  if (GetLe(p, 4) != kVersion || GetLe(p + 4, 2) != stream) return {};
  if (GetLe(p + 8, 8) != id.size || int64_t(GetLe(p + 16, 8)) != id.mtimeNs ||
      GetLe(p + 24, 8) != id.volume || GetLe(p + 32, 8) != id.fileIndex)
    return {};
  uint64_t pathLength = GetLe(p + 40, 4);
  // Leaves room for the count and the checksum after the path.
  if (pathLength > b.size() - fixed - 16) return {};
  if (std::string(reinterpret_cast<const char*>(b.data() + fixed), pathLength) != id.path)
    return {};
  size_t at = fixed + size_t(pathLength);
  uint64_t count = GetLe(b.data() + at, 8);
  at += 8;
  // The count must fill the space between itself and the checksum exactly: of 139 bytes with `at`
  // at 80, 51 are left, which is 3 entries. Dividing the space, not multiplying the count, keeps a
  // huge count from overflowing, and bounds the reserve below by the bytes really read.
  if (count != (b.size() - at - 8) / kEntryBytes || (b.size() - at - 8) % kEntryBytes != 0)
    return {};
  auto index = std::make_shared<FrameIndex>();
  index->stream = stream;
  index->frames.reserve(size_t(count));
  for (uint64_t i = 0; i < count; ++i, at += kEntryBytes) {
    FrameIndexEntry e{int64_t(GetLe(b.data() + at, 8)), int64_t(GetLe(b.data() + at + 8, 8)),
                      b[at + 16] == 1};
    if (e.packetOffset < 0 || uint64_t(e.packetOffset) >= id.size || b[at + 16] > 1) return {};
    index->frames.push_back(e);
  }
  return index;
}

// Every refusal gives an empty vector, which Deserialize turns down by its size. A read that
// breaks off midway returns what it got, and the checksum rejects that.
std::vector<uint8_t> ReadWhole(const std::string& path, size_t limit) {
  std::vector<uint8_t> bytes;
  const auto facts = os::Facts(path);
  if (!facts || !facts->regular) return bytes;
  FILE* f = os::OpenStream(path, "rb");
  if (!f) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > limit) {
      bytes.clear();
      break;
    }
  }
  std::fclose(f);
  return bytes;
}

std::shared_ptr<FrameIndex> LoadPersisted(const FileIdentity& id, uint16_t stream) {
  std::string dir = FrameIndexCacheDir();
  if (dir.empty() || id.path.size() > kMaxPersistedPath) return {};
  // An index never holds more entries than the file has bytes.
  size_t limit = 1024 + id.path.size() + size_t(std::min<uint64_t>(id.size, 1ull << 40)) * 17;
  const std::string file = dir + os::kSeparator + PersistedName(id, stream);
  std::shared_ptr<FrameIndex> index = Deserialize(ReadWhole(file, limit), id, stream, Seed(id));
  // Its checksum says it was written whole; whether it is this file's index, its data says.
  AsfHeader header;
  std::string error;
  if (!index || ReadAsfHeader(id.path, &header, &error) != AsfParse::kOk ||
      !IndexAgreesWithData(id.path, header, id.size, *index))
    return {};
  // A used index is young again, so the bound lets go of those not used for longest.
  os::Touch(file);
  return index;
}

// Written to a private temporary name, then renamed: a reader sees the old file or the new one.
void Persist(const FileIdentity& id, const FrameIndex& index) {
  std::string dir = FrameIndexCacheDir();
  if (dir.empty() || id.path.size() > kMaxPersistedPath || !os::MakeDirectories(dir)) return;
  static std::atomic<uint64_t> serial{0};
  std::string final = dir + os::kSeparator + PersistedName(id, index.stream);
  // The process id keeps processes apart and the serial keeps threads apart, so two writers of one
  // index never share a temporary file. PruneFrameIndexCache finds leftovers by the ".idx.tmp" in
  // this name.
  std::string tmp =
      final + ".tmp" + std::to_string(os::ProcessId()) + "-" + std::to_string(serial++);
  std::string bytes = Serialize(id, index, Seed(id));
  FILE* f = os::OpenStream(tmp, "wb");
  if (!f) return;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close comes first in the expression so that it runs even after a failed write; it can
  // itself fail when buffered bytes are flushed.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || !os::ReplaceFile(tmp, final)) os::RemoveFile(tmp);
  PruneFrameIndexCache(dir, kMaxPersistedBytes, kMaxPersistedFiles);
}

void Remember(const FileIdentity& id, uint16_t stream, std::shared_ptr<const FrameIndex> index) {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mutex);
  cache.entries[{id.path, stream}] = Cached{id, std::move(index), ++cache.clock};
  // The entry just stored has the highest age, so it is not the one dropped. Callers still holding
  // a dropped index keep it alive through their shared pointer.
  while (cache.entries.size() > kMaxCachedIndexes) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
      if (it->second.age < oldest->second.age) oldest = it;
    cache.entries.erase(oldest);
  }
}

}  // namespace

void PruneFrameIndexCache(const std::string& dir, uint64_t maxBytes, size_t maxFiles) {
  struct Entry {
    int64_t mtimeNs;
    uint64_t bytes;
    std::string path;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  const int64_t now = int64_t(::time(nullptr)) * 1'000'000'000;
  constexpr int64_t kStaleTmpNs = int64_t(3600) * 1'000'000'000;
  for (const os::FolderEntry& e : os::ListFolder(dir)) {
    const std::string& name = e.name;
    const bool idx = name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0;
    const bool tmp = name.find(".idx.tmp") != std::string::npos;
    if (!idx && !tmp) continue;  // not ours: left alone
    const std::string path = dir + os::kSeparator + name;
    if (!e.facts.regular) continue;
    const int64_t mtime = e.facts.modifiedNs;
    // A temporary name an hour old belongs to a writer that died.
    if (tmp) {
      if (now - mtime > kStaleTmpNs) os::RemoveFile(path);
      continue;
    }
    entries.push_back({mtime, uint64_t(e.facts.size), path});
    total += uint64_t(e.facts.size);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.mtimeNs < b.mtimeNs; });
  // The oldest go first; the newest stays whatever its size.
  size_t count = entries.size();
  // With three files of 40 bytes and a limit of 100, the first removal brings 120 down to 80 and
  // the loop stops. A file that cannot be removed stays in the totals, so the next oldest is
  // tried.
  for (size_t i = 0; i + 1 < entries.size() && (total > maxBytes || count > maxFiles); ++i) {
    if (os::RemoveFile(entries[i].path)) {
      total -= entries[i].bytes;
      --count;
    }
  }
}

// The resolved path becomes the identity's path, so different spellings of one file share an
// entry.
std::optional<FileIdentity> FileIdentity::Of(const std::string& path) {
  std::optional<std::string> resolved = os::RealPath(path);
  if (!resolved) return std::nullopt;
  FileIdentity id;
  id.path = *std::move(resolved);
  const auto facts = os::Identify(id.path);
  if (!facts || !facts->regular) return std::nullopt;
  id.size = uint64_t(facts->size);
  id.mtimeNs = facts->modifiedNs;
  id.volume = facts->volume;
  id.fileIndex = facts->fileIndex;
  return id;
}

// An empty result turns the disk layer off; the map still works.
std::string FrameIndexCacheDir() {
  const std::string folder = os::UserCacheFolder();
  return folder.empty() ? folder : folder + os::kSeparator + "tarnwick";
}

// Never scans: null means the index has to be built. The lock is let go before the disk is read,
// so two threads may load the same index at once; the later one replaces the earlier in the map
// and both pointers stay valid.
std::shared_ptr<const FrameIndex> FindFrameIndex(const std::string& path, uint16_t stream) {
  std::optional<FileIdentity> id = FileIdentity::Of(path);
  if (!id) return nullptr;
  {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find({id->path, stream});
    if (it != cache.entries.end()) {
      if (SameFile(it->second.identity, *id)) return it->second.index;
      cache.entries.erase(it);  // the file changed
    }
  }
  std::shared_ptr<const FrameIndex> loaded = LoadPersisted(*id, stream);
  if (loaded) Remember(*id, stream, loaded);
  return loaded;
}

// Scans even when an index is already cached, and replaces it. Null comes back on failure, with
// the reason in `error` where the caller gave one.
std::shared_ptr<const FrameIndex> BuildFrameIndex(const std::string& path, uint16_t stream,
                                                  const std::function<bool(int)>& progress,
                                                  std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::optional<FileIdentity> id = FileIdentity::Of(path);
  if (!id) {
    *error = "\"" + path + "\" is not a file that can be read";
    return nullptr;
  }
  AsfHeader header;
  if (ReadAsfHeader(id->path, &header, error) != AsfParse::kOk) return nullptr;
  if (!header.Stream(stream)) {
    *error = "\"" + path + "\" has no stream " + std::to_string(stream);
    return nullptr;
  }
  // Counted before the scan, so a scan that fails counts too.
  ++stats::indexBuilds;
  auto index = std::make_shared<FrameIndex>();
  index->stream = stream;
  if (!ScanFrames(id->path, header, id->size, stream, progress, index.get(), error)) return nullptr;

  // A file rewritten during the scan gets no index: it may mix the old and the new.
  std::optional<FileIdentity> after = FileIdentity::Of(id->path);
  if (!after || !SameFile(*after, *id)) {
    *error = "\"" + path + "\" changed while it was indexed";
    return nullptr;
  }
  Remember(*id, stream, index);
  Persist(*id, *index);
  return index;
}

// Writes to disk only, under the file's identity as it is now, so `index` must describe the file's
// present contents.
void PersistFrameIndex(const std::string& path, const FrameIndex& index) {
  if (std::optional<FileIdentity> id = FileIdentity::Of(path)) Persist(*id, index);
}

// Indexes on disk stay, so the next lookup may load one again.
void ClearFrameIndexCache() {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace wmsdk::engine
