// Which presentation stamps a file's data supports. One payload stamped far beyond everything
// around it (a damaged or hostile file) must not become the file's end: the end is the latest
// stamp that agrees with its neighbours. The rule is written down in platform/wmsdk/README.md.
#pragma once

#include <cstdint>
#include <vector>

namespace wmsdk::engine {

// One media object's stamp, as the data holds it: in file order, 100-ns units.
struct Stamp {
  int stream = 0;
  int64_t time = 0;
  int64_t end = 0;  // time plus the object's duration, when it states one
};

// Stamps more than this past the median of their neighbours (and past the stated duration) are
// not believed...
inline constexpr int64_t kMinStampJump = 10 * 10'000'000LL;
// ...or more than this many of the stream's own steps, where its stamps are that far apart.
inline constexpr int64_t kStampJumpSteps = 16;
// Neighbours looked at on each side of a stamp, in file order.
inline constexpr int kStampNeighbours = 8;

// For each stamp, whether the data supports it. `stated` is the header's play duration less
// preroll (0: none), `preroll` how far streams may run apart in file order. A stamp more than the
// jump past `stated` is never believed.
std::vector<bool> BelievedStamps(const std::vector<Stamp>& stamps, int64_t stated, int64_t preroll);

}  // namespace wmsdk::engine
