#include "engine/demux/stamps.h"

#include <algorithm>
#include <map>
#include <optional>

namespace wmsdk::engine {

namespace {

int64_t Median(std::vector<int64_t> v) {
  auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

}  // namespace

std::vector<bool> BelievedStamps(const std::vector<Stamp>& stamps, int64_t stated,
                                 int64_t preroll) {
  const size_t n = stamps.size();
  std::vector<bool> believed(n, true);
  // Streams of one file run apart in file order by up to the preroll.
  const int64_t apart = std::clamp<int64_t>(preroll, 0, kMinStampJump * 6);
  if (n < 2) {
    // One stamp alone has no neighbours to agree with, but far past a stated length it is
    // damage all the same (a cut file's one whole object stamped weeks in).
    if (n == 1 && stated > 0 && stamps[0].time > stated + kMinStampJump + apart)
      believed[0] = false;
    return believed;
  }

  // A stream's step: the median gap between its consecutive stamps. Sparse streams (a picture
  // every few seconds) may jump further than dense ones.
  std::map<int, std::vector<int64_t>> gaps;
  std::map<int, int64_t> previous;
  for (const Stamp& s : stamps) {
    auto it = previous.find(s.stream);
    if (it != previous.end() && s.time > it->second) gaps[s.stream].push_back(s.time - it->second);
    previous[s.stream] = s.time;
  }
  std::map<int, int64_t> step;
  for (const auto& [stream, g] : gaps) step[stream] = Median(g);

  // Each stream's stamps in file order, and each stamp's place among them.
  std::map<int, std::vector<size_t>> of;
  std::vector<size_t> place(n);
  for (size_t i = 0; i < n; ++i) {
    place[i] = of[stamps[i].stream].size();
    of[stamps[i].stream].push_back(i);
  }

  std::vector<int64_t> side;
  for (size_t i = 0; i < n; ++i) {
    const int64_t t = stamps[i].time;
    if (stated > 0 && t <= stated) continue;
    auto found = step.find(stamps[i].stream);
    const int64_t own = found == step.end() ? 0 : std::min(found->second, kMinStampJump * 6);
    const int64_t jump = std::max(kMinStampJump, kStampJumpSteps * own) + apart;
    // Far past a stated length, agreeing neighbours prove nothing: a run of stamps jumped
    // together (a damaged stream) agrees with itself, and the header with the data before it.
    if (stated > 0 && t > stated + jump) {
      believed[i] = false;
      continue;
    }
    // Believed when it lies near what comes before it or near what comes after it: a real jump
    // (a gap in every stream) is followed by stamps that carry on from it; a stray one is not.
    // The neighbours are its own stream's, where it has some on that side: another stream's
    // stamps run back or ahead (damage of that stream) say nothing of this one's.
    const std::vector<size_t>& mine = of[stamps[i].stream];
    const size_t k = place[i];
    auto near = [&](size_t from, size_t to, auto at) {
      side.clear();
      for (size_t j = from; j < to; ++j) side.push_back(stamps[at(j)].time);
      return t <= Median(side) + jump;
    };
    auto same = [&](size_t j) { return mine[j]; };
    auto any = [](size_t j) { return j; };
    const size_t neighbours = size_t(kStampNeighbours);
    bool agrees = false;
    if (k > 0) {
      agrees = near(k > neighbours ? k - neighbours : 0, k, same);
    } else if (i > 0) {
      agrees = near(i > neighbours ? i - neighbours : 0, i, any);
    }
    if (!agrees && k + 1 < mine.size()) {
      agrees = near(k + 1, std::min(mine.size(), k + 1 + neighbours), same);
    } else if (!agrees && k + 1 == mine.size() && i + 1 < n) {
      agrees = near(i + 1, std::min(n, i + 1 + neighbours), any);
    }
    believed[i] = agrees;
  }
  if (stated > 0) return believed;
  // With no stated length, a run that jumps ahead and carries on agrees with itself however far
  // it jumped. A gap in the data is believed only as long as the data before it lasts (at least
  // the jump a neighbour may make): days of nothing after seconds of data are damage. A stream
  // whose stamps run back (damaged) tells nothing of how far the data before lasts.
  std::map<int, bool> runsBack;
  std::map<int, int64_t> latest;
  for (size_t i = 0; i < n; ++i) {
    if (!believed[i]) continue;
    auto [at, fresh] = latest.try_emplace(stamps[i].stream, stamps[i].time);
    if (!fresh && stamps[i].time + kMinStampJump < at->second) runsBack[stamps[i].stream] = true;
    at->second = std::max(at->second, stamps[i].time);
  }
  std::optional<int64_t> first, reach;
  for (size_t i = 0; i < n; ++i) {
    if (!believed[i]) continue;
    const Stamp& s = stamps[i];
    auto found = step.find(s.stream);
    const int64_t own = found == step.end() ? 0 : std::min(found->second, kMinStampJump * 6);
    const int64_t jump = std::max(kMinStampJump, kStampJumpSteps * own) + apart;
    if (reach && s.time > *reach + std::max(jump, *reach - *first)) {
      believed[i] = false;
      continue;
    }
    if (runsBack[s.stream]) continue;
    if (!first) first = s.time;
    first = std::min(*first, s.time);
    reach = std::max(reach.value_or(s.time), std::max(s.time, s.end));
  }
  return believed;
}

}  // namespace wmsdk::engine
