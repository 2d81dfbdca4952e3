// Compiled with -m32 in CI: the host records sit at the host's byte offsets.
#include "host/host_layout32.h"

static_assert(sizeof(void*) == 4, "build this file for a 32-bit target");

int main() { return 0; }
