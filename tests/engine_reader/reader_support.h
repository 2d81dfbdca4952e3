// Helpers for driving the engine's reader in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wmsdk/wmsdk.h"

namespace readertest {

using com::ComPtr;

ComPtr<IWMSyncReader> Create();
// Opens `path` (file-system bytes); fails the test when Open fails.
ComPtr<IWMSyncReader> OpenOrFail(const std::string& path);
HRESULT OpenResult(const std::string& path);

struct Sample {
  uint64_t time = 0;
  uint64_t duration = 0;
  uint32_t flags = 0;
  uint32_t output = 0;
  uint16_t stream = 0;
  std::vector<uint8_t> bytes;
};
// The next sample of `stream`, or nullopt once the reader answers a failure (kept in *hr).
std::optional<Sample> Next(IWMSyncReader* reader, uint16_t stream, HRESULT* hr = nullptr);
std::vector<Sample> ReadAll(IWMSyncReader* reader, uint16_t stream, size_t limit = 100000);

// A sample as seen: its time, flags and a hash of its bytes, where a film's frames would not fit
// in memory (under a sanitizer, above all).
struct Seen {
  uint64_t time = 0;
  uint64_t duration = 0;
  uint32_t flags = 0;
  size_t bytes = 0;
  bool operator==(const Seen&) const = default;
};
Seen SeenOf(const Sample& s);

struct StreamEntry {
  uint16_t number;
  uint32_t bitrate;
  uint32_t output;
  GUID major;
};
std::vector<StreamEntry> Streams(IWMSyncReader* reader);
// The first stream of this major type; 0 when there is none.
uint16_t StreamOf(IWMSyncReader* reader, const GUID& major);

std::vector<uint8_t> MediaTypeBytes(IWMOutputMediaProps* props);
const WMMediaType* AsType(const std::vector<uint8_t>& bytes);

// Picks the first offered format of this subtype on `output`, sets it; answers the type.
std::vector<uint8_t> ChooseFormat(IWMSyncReader* reader, uint32_t output, const GUID& subtype);

std::optional<uint64_t> QwordAttribute(IWMSyncReader* reader, uint16_t stream,
                                       const char16_t* name);
std::optional<uint32_t> DwordAttribute(IWMSyncReader* reader, uint16_t stream,
                                       const char16_t* name);

}  // namespace readertest
