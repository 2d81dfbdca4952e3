// Reads the plug-in's resources from a library file on disk without loading it: finds the
// resource section through the ELF section headers and walks its table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace resources {

struct Resource {
  std::string type;
  uint32_t id = 0;
  uint16_t language = 0;
  std::vector<uint8_t> bytes;
};

// The resources of the library at `path`, or nothing with `error` saying what is wrong and where.
std::optional<std::vector<Resource>> ReadResources(const std::string& path, std::string* error);

// The resource (type, id) in a list read above, or null.
const Resource* FindResource(const std::vector<Resource>& list, const std::string& type,
                             uint32_t id);

}  // namespace resources
