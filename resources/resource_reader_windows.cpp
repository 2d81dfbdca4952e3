// The resource reader on Windows: a DLL's resources are the system's own, read by mapping the
// file as resources only (none of its code runs), and its version block is read as Windows reads
// any file's version.
#include <windows.h>

#include "resources/resource_reader.h"

namespace resources {
namespace {

// Decodes by lead byte alone, without checking continuation bytes. A surrogate encoded in three
// bytes comes out as that same single unit, so names that are not valid UTF-16 survive.
std::wstring Wide(const std::string& name) {
  // The names here are WTF-8: each sequence is one UTF-16 unit, or a pair for four bytes.
  std::wstring out;
  for (size_t i = 0; i < name.size();) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(name[k]); };
    const unsigned char b = byte(i);
    const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the string is dropped, and what was converted before it is
    // returned.
    if (i + length > name.size()) break;
    // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    if (c >= 0x10000) {
      // U+1F600, for example, leaves 0xF600 after the subtraction and becomes D83D DE00.
      out += wchar_t(0xD800 + ((c - 0x10000) >> 10));
      out += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += wchar_t(c);
    }
    i += length;
  }
  return out;
}

std::string Name(LPCWSTR name) {
  // An integer resource carries its number in the pointer itself, so it must not be dereferenced;
  // type 16 becomes "#16".
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
  std::string out;
  for (; *name; ++name) out += *name < 0x80 ? char(*name) : '?';
  return out;
}

// Handed through the enumeration callbacks as an LONG_PTR; it lives on ReadResources' stack, which
// outlasts the enumeration.
struct Walk {
  HMODULE module;
  std::vector<Resource>* list;
};

// Innermost of three nested enumerations, type, then name, then language, so a resource in two
// languages is added twice. Returning TRUE continues the enumeration even when one resource cannot
// be loaded.
BOOL CALLBACK OnLanguage(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language,
                         LONG_PTR param) {
  auto* walk = reinterpret_cast<Walk*>(param);
  HRSRC found = FindResourceExW(module, type, name, language);
  HGLOBAL data = found ? LoadResource(module, found) : nullptr;
  const auto* bytes = data ? static_cast<const uint8_t*>(LockResource(data)) : nullptr;
  if (bytes == nullptr) return TRUE;
  Resource r;
  r.type = Name(type);
  // A resource named by a string gets id 0, and its name is not kept.
  r.id = IS_INTRESOURCE(name) ? uint32_t(reinterpret_cast<uintptr_t>(name)) : 0;
  r.language = language;
  // Copied because the pointer is into the mapped module, which ReadResources frees.
  r.bytes.assign(bytes, bytes + SizeofResource(module, found));
  walk->list->push_back(std::move(r));
  return TRUE;
}

BOOL CALLBACK OnName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
  EnumResourceLanguagesW(module, type, name, OnLanguage, param);
  return TRUE;
}

BOOL CALLBACK OnType(HMODULE module, LPWSTR type, LONG_PTR param) {
  EnumResourceNamesW(module, type, OnName, param);
  return TRUE;
}

// Must run before another Windows call replaces the thread's last error. Falls back to the bare
// number when the system has no text for it.
std::string LastError() {
  char text[256] = {};
  const DWORD code = GetLastError();
  if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                      text, sizeof text, nullptr))
    return "error " + std::to_string(code);
  std::string out = text;
  // System messages usually end in a full stop and line break, which would spoil the sentence the
  // text is put into.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
    out.pop_back();
  return out;
}

}  // namespace

std::optional<std::vector<Resource>> ReadResources(const std::string& path, std::string* error) {
  HMODULE module = LoadLibraryExW(Wide(path).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    if (error) *error = "\"" + path + "\" cannot be read as a DLL: " + LastError();
    return std::nullopt;
  }
  std::vector<Resource> list;
  Walk walk{module, &list};
  EnumResourceTypesW(module, OnType, reinterpret_cast<LONG_PTR>(&walk));
  FreeLibrary(module);
  return list;
}

std::string DescribeVersion(const std::string& path) {
  const std::wstring wide = Wide(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  // VerQueryValueW returns pointers into this block, so it has to outlive both fixed and
  // description.
  std::vector<uint8_t> block(size);
  if (size == 0 || !GetFileVersionInfoW(wide.c_str(), 0, size, block.data()))
    return "unknown (" + LastError() + ")";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      length < sizeof *fixed)
    return "unknown (no version record)";
  // Each 32-bit word holds two parts, high half first: 0x00010002 reads as 1.2.
  std::string text = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                     std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                     std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                     std::to_string(LOWORD(fixed->dwFileVersionLS));
  wchar_t* description = nullptr;
  // Only this one string table is asked; without a description there, the version is returned
  // alone.
  if (VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                     reinterpret_cast<void**>(&description), &length) &&
      length > 0) {
    text += " (" + Name(description) + ")";
  }
  return text;
}

}  // namespace resources
