// `frames` and `sheet`: pictures through kSelFetchFrames, written upright. The sheet is drawn
// by the system's own means: cairo (sheet_cairo.cpp), GDI on Windows (windows/sheet_gdi.cpp).
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>

#include "tools/facts.h"
#include "tools/output.h"
#include "tools/tarnwick.h"
#include "tools/workers.h"

namespace tool {

namespace {

void CheckInFile(int64_t n, int64_t frames) {
  if (n >= frames) {
    throw Failure(kExitUsage, "frame " + std::to_string(n) + " is past the end: the file has " +
                                  std::to_string(frames) + " frames (0 to " +
                                  std::to_string(frames - 1) + ")");
  }
}

// The reference points into `fetch`, which must keep its frame for as long as the reference is
// used. The size check matters to the callers, who take row counts and row lengths from `v` and
// not from the frame.
const hostkit::Frame& CheckedFrame(const hostkit::FetchResult& fetch, int64_t n,
                                   const VideoFacts& v) {
  if (fetch.result != kImportDone) {
    throw Failure(kExitPlugin, "frame " + std::to_string(n) + ": " +
                                   ResultMessage(Request::Fetch, fetch.result));
  }
  if (!fetch.frame) {
    throw Failure(kExitPlugin, "frame " + std::to_string(n) + ": the plug-in delivered no frame");
  }
  const hostkit::Frame& f = *fetch.frame.get();
  if (f.width() != v.width || f.height() != v.height) {
    throw Failure(kExitPlugin, "frame " + std::to_string(n) + " is " + std::to_string(f.width()) +
                                   " x " + std::to_string(f.height()) + ", not the " +
                                   std::to_string(v.width) + " x " + std::to_string(v.height) +
                                   " the file reported");
  }
  return f;
}

void MakeFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(FsPath(dir), ec);
  if (ec) throw Failure(kExitIo, "cannot make the folder \"" + dir + "\": " + ec.message());
}

}  // namespace

// Guarantees a positive size and a nonzero rate and scale, but not that there are frames; Sheet
// checks that for itself.
VideoFacts RequireVideo(const hostkit::File& file) {
  auto v = Video(file);
  if (!v) throw Failure(kExitPlugin, "\"" + file.path + "\" has no video");
  if (v->width <= 0 || v->height <= 0 || v->rate == 0 || v->scale == 0) {
    throw Failure(kExitPlugin, "\"" + file.path +
                                   "\": the plug-in reported no usable frame size "
                                   "or rate");
  }
  return *v;
}

int64_t ParseSlot(const std::string& text, const char* what, const VideoFacts& video) {
  if (!text.empty() && text.size() <= 12 &&
      text.find_first_not_of("0123456789") == std::string::npos)
    return std::stoll(text);
  if (const auto time = ParseTime(text)) return SlotForTime(*time, video.rate, video.scale);
  throw Failure(kExitUsage, std::string("\"") + text + "\" in " + what +
                                " is neither a frame number (as in 120) nor a time (as in 83.456s "
                                "or 00:01:23.456)");
}

std::vector<int64_t> ParseFrameList(const std::string& at, const std::string& range,
                                    const VideoFacts& video) {
  const int64_t frames = video.frames;
  std::vector<int64_t> out;
  if (!at.empty() && !range.empty()) throw Failure(kExitUsage, "give --at or --range, not both");
  if (!at.empty()) {
    size_t pos = 0;
    while (pos <= at.size()) {
      const size_t comma = std::min(at.find(',', pos), at.size());
      out.push_back(ParseSlot(at.substr(pos, comma - pos), "--at", video));
      CheckInFile(out.back(), frames);
      pos = comma + 1;
    }
  } else if (!range.empty()) {
    const size_t dash = range.find('-');
    if (dash == std::string::npos)
      throw Failure(kExitUsage, "--range wants A-B, as in 10-20 or 1s-2.5s");
    const int64_t a = ParseSlot(range.substr(0, dash), "--range", video);
    const int64_t b = ParseSlot(range.substr(dash + 1), "--range", video);
    if (a > b) throw Failure(kExitUsage, "--range " + range + " ends before it starts");
    CheckInFile(b, frames);
    for (int64_t n = a; n <= b; ++n) out.push_back(n);
  } else {
    for (int64_t n = 0; n < frames; ++n) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Works on its own copy, so the caller's sorted list stays as it was.
std::vector<int64_t> FetchOrder(std::vector<int64_t> frames, Order order, uint64_t seed) {
  switch (order) {
    case Order::Sequential:
      break;
    case Order::Reverse:
      std::reverse(frames.begin(), frames.end());
      break;
    case Order::Random: {
      // Our own Fisher-Yates, so that a seed gives the same order with any standard library.
      std::mt19937_64 rng(seed);
      for (size_t i = frames.size(); i > 1; --i) std::swap(frames[i - 1], frames[rng() % i]);
      break;
    }
  }
  return frames;
}

namespace {

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// One PNG chunk: its length, its type and data, and their CRC.
void PutChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  PutBigEndian(out, uint32_t(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  PutBigEndian(out, uint32_t(libdeflate_crc32(0, out.data() + start, size + 4)));
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// What a picture's encoding keeps for the next: making a compressor costs more than a small
// picture's deflate, and fresh buffers, a few MiB a picture, cost more in page faults than the
// filter.
struct PngScratch {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor{
      libdeflate_alloc_compressor(kPngLevel)};
  std::vector<uint8_t> rows, data;
};

#ifdef _WIN32
// mingw's runtime frees a thread's storage before it runs its thread_local destructors, so a
// worker's scratch is lent from a pool the process keeps instead.
class ScratchLoan {
 public:
  ScratchLoan() {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      scratch_ = std::move(free_.back());
      free_.pop_back();
    }
    if (!scratch_) scratch_ = std::make_unique<PngScratch>();
  }
  ~ScratchLoan() {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(scratch_));
  }
  PngScratch& operator*() { return *scratch_; }

 private:
  static inline std::mutex mu_;
  static inline std::vector<std::unique_ptr<PngScratch>> free_;
  std::unique_ptr<PngScratch> scratch_;
};
#endif

}  // namespace

namespace {

// `row(y)` gives the y-th row from the top, BGRA.
template <typename Row>
std::vector<uint8_t> EncodeRows(int32_t width, int32_t height, const Row& row) {
  const auto fail = [&] {
    return Failure(kExitIo, "cannot encode a PNG picture of " + std::to_string(width) + " x " +
                                std::to_string(height));
  };
  // One scratch for each worker, kept.
#ifdef _WIN32
  ScratchLoan loan;
  PngScratch& scratch = *loan;
#else
  thread_local PngScratch scratch;
#endif
  const auto& compressor = scratch.compressor;
  std::vector<uint8_t>&rows = scratch.rows, &data = scratch.data;
  if (!compressor || width <= 0 || height <= 0) throw fail();
  // The rows as PNG filters them, straight from the picture's: a filter byte, then RGB, each
  // byte less the one above it. Pictures are opaque: alpha is dropped.
  const size_t w = size_t(width), rowBytes = 1 + 3 * w;
  rows.resize(rowBytes * size_t(height));
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = row(y);
    const uint8_t* up = y > 0 ? row(y - 1) : nullptr;
    uint8_t* o = rows.data() + size_t(y) * rowBytes;
    *o++ = 2;  // "up"
    for (size_t x = 0; x < w; ++x, s += 4, o += 3) {
      o[0] = s[2];
      o[1] = s[1];
      o[2] = s[0];
    }
    if (up) {
      o -= 3 * w;
      for (size_t x = 0; x < w; ++x, up += 4, o += 3) {
        o[0] = uint8_t(o[0] - up[2]);
        o[1] = uint8_t(o[1] - up[1]);
        o[2] = uint8_t(o[2] - up[0]);
      }
    }
  }
  data.resize(libdeflate_zlib_compress_bound(compressor.get(), rows.size()));
  const size_t packed = libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(),
                                                 data.data(), data.size());
  if (packed == 0) throw fail();
  std::vector<uint8_t> out;
  out.reserve(packed + 64 + packed / kPngChunkBytes * 12);
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  std::vector<uint8_t> header;
  PutBigEndian(header, uint32_t(width));
  PutBigEndian(header, uint32_t(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filters, no interlace
  PutChunk(out, "IHDR", header.data(), header.size());
  for (size_t at = 0; at < packed; at += kPngChunkBytes)
    PutChunk(out, "IDAT", data.data() + at, std::min(kPngChunkBytes, packed - at));
  PutChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace

std::vector<uint8_t> EncodePng(const hostkit::Frame& frame) {
  // A frame's last row in memory is its top.
  const int32_t height = frame.height();
  return EncodeRows(frame.width(), height, [&](int32_t y) { return frame.row(height - 1 - y); });
}

std::vector<uint8_t> EncodePng(const uint8_t* bgra, int32_t width, int32_t height, size_t stride) {
  return EncodeRows(width, height, [&](int32_t y) { return bgra + size_t(y) * stride; });
}

int Frames(const Options& options, const FramesArgs& args) {
  const bool pngs = !args.out.empty() || args.raw.empty();
  const std::string dir = args.out.empty() ? "." : args.out;
  if (args.out == "-" || (pngs && IsStream(dir))) {
    throw Failure(kExitUsage, "--out names a folder for PNG files; a stream cannot take them");
  }
  ReadWatch watch({args.raw}, pngs ? dir : "");  // before the open, which reads the playlists
  Session session(options);
  hostkit::File& file = session.Open(args.file);
  const VideoFacts v = RequireVideo(file);
  const std::vector<int64_t> chosen = ParseFrameList(args.at, args.range, v);
  const std::vector<int64_t> order = FetchOrder(chosen, args.order, args.seed);
  auto pngName = [](int64_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06lld.png", static_cast<long long>(n));
    return std::string(name);
  };
  std::vector<std::string> names;
  if (pngs) {
    for (const int64_t n : chosen) names.push_back(pngName(n));
  }
  RefuseOutputsThatAreInputs(args.file, {args.raw}, watch, dir, names);
  // Raw frames go in frame-number order: a stream takes them only as they come.
  const bool inOrder = args.order == Order::Sequential || chosen.size() < 2;
  auto refuseOrder = [&] {
    throw Failure(kExitUsage, "--raw " +
                                  std::string(args.raw == "-" ? "-" : "\"" + args.raw + "\"") +
                                  " is a stream, which takes the frames only in frame order: "
                                  "fetch them in sequential order, or write a file");
  };
  if (!args.raw.empty() && !inOrder && IsStream(args.raw)) refuseOrder();
  if (pngs) MakeFolder(dir);
  const size_t frameBytes = size_t(v.width) * size_t(v.height) * 4;
  std::unique_ptr<OutputFile> raw;
  if (!args.raw.empty()) raw = std::make_unique<OutputFile>(args.raw);
  if (raw && raw->streamed() && !inOrder) refuseOrder();  // a terminal, say

  // Pictures are encoded and written on the workers while the next frames are fetched; every
  // file waits under its temporary name until the whole job has succeeded, then all are put in
  // place in the fetch order.
  std::vector<std::unique_ptr<OutputFile>> written;
  // Work in hand is bounded in bytes: each job holds a frame, its filtered rows and their deflate
  // as it is encoded, so a large picture gets fewer workers.
  const size_t inHand = WorkerPool::JobsWithin(kPngWorkBytes, frameBytes + frameBytes * 3 / 2);
  WorkerPool pool(pngs ? std::min({order.size(), WorkerPool::DefaultSize(), inHand}) : 0);
  std::deque<std::future<std::unique_ptr<OutputFile>>> encoding;
  auto takeOldest = [&] {
    written.push_back(encoding.front().get());  // a worker's failure is thrown here
    encoding.pop_front();
  };

  Progress progress("frames", int64_t(order.size()), options.progress);
  int64_t done = 0;
  std::vector<const uint8_t*> rows(size_t(v.height));
  for (const int64_t n : order) {
    auto fetch = session.host().FetchFrame(file, n);
    const hostkit::Frame& frame = CheckedFrame(fetch, n, v);
    if (raw) {
      // In frame-number order whatever the fetch order: each frame has its place. Top row first.
      const auto rank = std::lower_bound(chosen.begin(), chosen.end(), n) - chosen.begin();
      for (int32_t y = 0; y < v.height; ++y) rows[size_t(y)] = frame.row(v.height - 1 - y);
      raw->WriteRowsAt(uint64_t(rank) * frameBytes, rows, size_t(v.width) * 4);
    }
    if (pngs) {
      // The worker holds the frame until its picture is encoded; the frame is not written again.
      encoding.push_back(
          pool.Submit([held = std::move(fetch.frame), path = dir + "/" + pngName(n)] {
            const std::vector<uint8_t> png = EncodePng(*held.get());
            auto out = std::make_unique<OutputFile>(path);
            out->Write(png.data(), png.size());
            out->Finish();
            return out;
          }));
      // A few frames in hand beyond the workers', within the bound.
      while (encoding.size() >= std::max(pool.size(), std::min(pool.size() + 2, inHand)))
        takeOldest();
    }
    progress.Update(++done);
  }
  while (!encoding.empty()) takeOldest();
  if (raw) raw->Finish();
  std::vector<OutputFile*> all;
  for (const auto& f : written) all.push_back(f.get());
  all.push_back(raw.get());
  OutputFile::Commit(all);
  return kExitOk;
}

namespace {

// Rounds to whole milliseconds before splitting, so 59.9996 s becomes 1:00.000 and not 0:60.000.
// Minutes run on past 59, as there is no hour field.
std::string TimeLabel(double seconds) {
  const int64_t ms = std::llround(seconds * 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", static_cast<long long>(ms / 60000),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return text;
}

// The last part of a name: after its last separator (on Windows `\` and a drive's `:` too).
std::string FileName(const std::string& path) {
#ifdef _WIN32
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
#else
  return std::filesystem::path(path).filename().string();
#endif
}

}  // namespace

int Sheet(const Options& options, const std::string& path, const std::string& png, int columns,
          int rows) {
  if (columns < 1 || rows < 1 || columns > 64 || rows > 64) {
    throw Failure(kExitUsage, "--columns and --rows must lie between 1 and 64");
  }
  ReadWatch watch({png});  // before the open, which reads the playlists
  Session session(options);
  hostkit::File& file = session.Open(path);
  RefuseOutputsThatAreInputs(path, {png}, watch);
  const VideoFacts v = RequireVideo(file);
  if (v.frames <= 0) throw Failure(kExitPlugin, "\"" + path + "\" has no frames");

  // Cells spread evenly from the first frame to the last.
  const int64_t cells = std::min<int64_t>(int64_t(columns) * rows, v.frames);
  std::vector<int64_t> picks;
  for (int64_t i = 0; i < cells; ++i) {
    picks.push_back(cells == 1 ? 0 : (i * (v.frames - 1) + (cells - 1) / 2) / (cells - 1));
  }
  rows = int((cells + columns - 1) / columns);
  if (cells < columns) columns = int(cells);

  // Thumbnails 160 to 320 pixels wide (room for their labels), at the file's pixel aspect.
  const double aspect = (v.aspectX && v.aspectY) ? double(v.aspectX) / v.aspectY : 1.0;
  const double shownWidth = v.width * aspect;
  const double zoom = std::clamp(shownWidth, 160.0, 320.0) / shownWidth;
  const int thumbW = std::max(1, int(std::lround(shownWidth * zoom)));
  const int thumbH = std::max(1, int(std::lround(v.height * zoom)));
  constexpr int kGap = 8, kLabel = 20, kTitle = 28;
  const int sheetW = kGap + columns * (thumbW + kGap);
  const int sheetH = kTitle + kGap + rows * (thumbH + kLabel + kGap);

  const std::unique_ptr<SheetCanvas> sheet = MakeSheetCanvas(sheetW, sheetH);
  sheet->Title(FileName(path) + "   " + std::to_string(v.width) + " x " + std::to_string(v.height) +
                   ", " + std::to_string(v.frames) + " frames, " +
                   TimeLabel(v.FrameSeconds(v.frames)),
               kGap, 20);

  OutputFile out(png);  // refused now, not after the frames are made (a terminal, say)
  Progress progress("sheet", cells, options.progress);
  for (int64_t i = 0; i < cells; ++i) {
    const int64_t n = picks[size_t(i)];
    const auto fetch = session.host().FetchFrame(file, n);
    const auto pixels = CheckedFrame(fetch, n, v).Upright();
    const double x = kGap + double(i % columns) * (thumbW + kGap);
    const double y = kTitle + kGap + double(i / columns) * (thumbH + kLabel + kGap);
    sheet->Picture(pixels.data(), v.width, v.height, x, y, thumbW, thumbH);
    sheet->Label("#" + std::to_string(n) + "  " + TimeLabel(v.FrameSeconds(n)), x, y + thumbH + 15);
    progress.Update(i + 1);
  }
  sheet->Write(out);
  out.Finish();
  OutputFile::Commit({&out});
  return kExitOk;
}

}  // namespace tool
