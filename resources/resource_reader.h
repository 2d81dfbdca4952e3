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

// What the type records and the extension list say, decoded.
struct PluginTypes {
  uint32_t pluginType = 0;              // "TYPE" 1000: 0x494D5054 for an importer
  uint32_t importerCode = 0;            // "IMPT" 1000: the format code
  std::vector<std::string> extensions;  // "TEXT" 10000
};

// Decodes the three records; nothing, with `error` naming the record, when one is missing or
// malformed.
std::optional<PluginTypes> DecodePluginTypes(const std::vector<Resource>& list, std::string* error);

// The version record of the library at `path` as a person reads it: the file version and the
// description, "1.0.0.0 (Windows Media importer)"; "unknown (why)" when it cannot be read.
std::string DescribeVersion(const std::string& path);

}  // namespace resources
