// Runs the `tarnwick` program and keeps what it said.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct Ran {
  int exit = -1;          // exit status, when it exited
  bool signaled = false;  // killed by a signal: a crash
  std::string out, err;
};

// Runs the program with these arguments and extra environment entries ("NAME=value").
Ran Tarnwick(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

std::vector<uint8_t> ReadFile(const std::string& path);
std::vector<float> ReadFloats(const std::string& path);

}  // namespace e2e
