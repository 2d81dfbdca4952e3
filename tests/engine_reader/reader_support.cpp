/*
 * Drives the reader through its COM interfaces and copies the answers into plain values that tests
 * can compare. Every check here is non-fatal, so a failed one marks the test and the helper still
 * returns something. Samples flow through Next, which ReadAll repeats, and each read moves the
 * reader on, so a later call continues where the last stopped. Stream lookups walk the profile
 * anew on each call, and format choices compare the raw bytes of each offered media type.
 */
#include "tests/engine_reader/reader_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "engine/utf16_path.h"

namespace readertest {

ComPtr<IWMSyncReader> Create() {
  ComPtr<IWMSyncReader> reader;
  EXPECT_EQ(WMCreateSyncReader(nullptr, 0, reader.ReleaseAndGetAddressOf()), S_OK);
  return reader;
}

HRESULT OpenResult(const std::string& path) {
  auto reader = Create();
  return reader->Open(wmsdk::engine::Utf16FromPath(path).c_str());
}

// A failed open gives a null pointer while the test runs on, so callers check it before use.
ComPtr<IWMSyncReader> OpenOrFail(const std::string& path) {
  auto reader = Create();
  const HRESULT hr = reader->Open(wmsdk::engine::Utf16FromPath(path).c_str());
  EXPECT_EQ(hr, S_OK) << path;
  return SUCCEEDED(hr) ? reader : nullptr;
}

std::optional<Sample> Next(IWMSyncReader* reader, uint16_t stream, HRESULT* hr) {
  ComPtr<INSSBuffer> buffer;
  Sample s;
  const HRESULT r = reader->GetNextSample(stream, buffer.ReleaseAndGetAddressOf(), &s.time,
                                          &s.duration, &s.flags, &s.output, &s.stream);
  // Stored before the failure branch, so the caller sees success codes as well as the one that
  // ended the reading.
  if (hr) *hr = r;
  if (FAILED(r)) {
    EXPECT_EQ(buffer.Get(), nullptr);
    return std::nullopt;
  }
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(buffer->GetBufferAndLength(&bytes, &length), S_OK);
  // Copied because `buffer` gives up its reference on return; the Sample then depends on neither
  // it nor the reader.
  s.bytes.assign(bytes, bytes + length);
  return s;
}

std::vector<Sample> ReadAll(IWMSyncReader* reader, uint16_t stream, size_t limit) {
  std::vector<Sample> all;
  // Any failure ends the loop and its code is dropped, so a caller who must tell the end from an
  // error calls Next itself.
  while (all.size() < limit) {
    auto s = Next(reader, stream);
    if (!s) break;
    all.push_back(std::move(*s));
  }
  return all;
}

std::vector<StreamEntry> Streams(IWMSyncReader* reader) {
  std::vector<StreamEntry> out;
  ComPtr<IWMProfile> profile;
  EXPECT_EQ(reader->QueryInterface(IID_IWMProfile, profile.ReleaseAndGetVoidAddressOf()), S_OK);
  if (!profile) return out;
  uint32_t count = 0;
  EXPECT_EQ(profile->GetStreamCount(&count), S_OK);
  for (uint32_t i = 0; i < count; ++i) {
    ComPtr<IWMStreamConfig> config;
    EXPECT_EQ(profile->GetStream(i, config.ReleaseAndGetAddressOf()), S_OK);
    StreamEntry e{};
    config->GetStreamNumber(&e.number);
    config->GetBitrate(&e.bitrate);
    EXPECT_EQ(reader->GetOutputNumberForStream(e.number, &e.output), S_OK);
    ComPtr<IWMOutputMediaProps> props;
    EXPECT_EQ(reader->GetOutputProps(e.output, props.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(props->GetType(&e.major), S_OK);
    out.push_back(e);
  }
  return out;
}

uint16_t StreamOf(IWMSyncReader* reader, const GUID& major) {
  for (const auto& s : Streams(reader))
    if (s.major == major) return s.number;
  return 0;
}

// Asks twice: a null pointer gets the size needed, then the second call fills a vector of that
// size.
std::vector<uint8_t> MediaTypeBytes(IWMOutputMediaProps* props) {
  uint32_t size = 0;
  EXPECT_EQ(props->GetMediaType(nullptr, &size), S_OK);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(props->GetMediaType(reinterpret_cast<WMMediaType*>(bytes.data()), &size), S_OK);
  return bytes;
}

// A view into `bytes`, not a copy: it is valid only while that vector lives and is not resized.
const WMMediaType* AsType(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const WMMediaType*>(bytes.data());
}

std::vector<uint8_t> ChooseFormat(IWMSyncReader* reader, uint32_t output, const GUID& subtype) {
  uint32_t count = 0;
  EXPECT_EQ(reader->GetOutputFormatCount(output, &count), S_OK);
  for (uint32_t i = 0; i < count; ++i) {
    ComPtr<IWMOutputMediaProps> props;
    EXPECT_EQ(reader->GetOutputFormat(output, i, props.ReleaseAndGetAddressOf()), S_OK);
    auto bytes = MediaTypeBytes(props.Get());
    if (AsType(bytes)->subtype == subtype) {
      EXPECT_EQ(reader->SetOutputProps(output, props.Get()), S_OK);
      // Returning the local vector keeps its heap block, so pointers into it still hold for the
      // caller.
      return bytes;
    }
  }
  ADD_FAILURE() << "no format of the wanted subtype";
  return {};
}

// T has to match `want` in size, as sizeof(T) is the room offered: 8 bytes for a QWORD, 4 for a
// DWORD. Any failed lookup reads as an absent attribute.
template <class T>
std::optional<T> Attribute(IWMSyncReader* reader, uint16_t stream, const char16_t* name,
                           WMAttrType want) {
  ComPtr<IWMHeaderInfo> header;
  EXPECT_EQ(reader->QueryInterface(IID_IWMHeaderInfo, header.ReleaseAndGetVoidAddressOf()), S_OK);
  WMAttrType type = want;
  T value = 0;
  uint16_t length = sizeof(T);
  if (FAILED(header->GetAttributeByName(&stream, name, &type, reinterpret_cast<uint8_t*>(&value),
                                        &length)))
    return std::nullopt;
  EXPECT_EQ(type, want);
  return value;
}

std::optional<uint64_t> QwordAttribute(IWMSyncReader* reader, uint16_t stream,
                                       const char16_t* name) {
  return Attribute<uint64_t>(reader, stream, name, WMT_TYPE_QWORD);
}

std::optional<uint32_t> DwordAttribute(IWMSyncReader* reader, uint16_t stream,
                                       const char16_t* name) {
  return Attribute<uint32_t>(reader, stream, name, WMT_TYPE_DWORD);
}

// Equal hashes make equal bytes very likely, not certain, and are comparable only within one run
// of the program.
Seen SeenOf(const Sample& s) {
  const std::string_view bytes(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
  return {s.time, s.duration, s.flags, std::hash<std::string_view>{}(bytes)};
}

}  // namespace readertest
