// Replaces the global allocation functions of the test binary so that a test can make one
// allocation fail and count the blocks of one size that are alive.
#pragma once

#include <cstddef>

namespace probe {

// The next allocation of exactly `size` bytes throws std::bad_alloc (size 0: the next one of any
// size).
void FailNextAllocation(std::size_t size = 0);
// Blocks of `size` bytes allocated and not yet freed, counted from the call to Watch.
void Watch(std::size_t size);
int Live();

}  // namespace probe
