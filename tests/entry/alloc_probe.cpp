/*
 * Replaces the global new and delete so a test can make one chosen allocation fail and count the
 * live blocks of one watched size.
 */
#include "tests/entry/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace probe {
namespace {
std::atomic<bool> failArmed{false};
std::atomic<std::size_t> failSize{0};
std::atomic<std::size_t> watchSize{0};
std::atomic<int> live{0};
}  // namespace

void FailNextAllocation(std::size_t size) {
  // The size is stored before the flag, so a thread that sees the flag also sees its size; 0
  // matches any size.
  failSize = size;
  failArmed = true;
}
void Watch(std::size_t size) {
  live = 0;
  watchSize = size;
}
int Live() { return live; }

void* Allocate(std::size_t size) {
  // The exchange disarms as it tests, so one allocation throws even when threads race.
  if (failArmed && (failSize == 0 || failSize == size) && failArmed.exchange(false))
    throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion.
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  if (size == watchSize) ++live;
  return block;
}
void Free(void* block, std::size_t size) {
  if (block && size == watchSize) --live;
  std::free(block);
}
}  // namespace probe

void* operator new(std::size_t size) { return probe::Allocate(size); }
void* operator new[](std::size_t size) { return probe::Allocate(size); }
// No size arrives here, so a watched block freed this way stays counted in live.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t size) noexcept { probe::Free(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { probe::Free(block, size); }
