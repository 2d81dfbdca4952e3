/*
 * Follows a chain of playlists, in tag or INI form, to the media file that the first entries lead
 * to. Each round of the loop in ResolvePlaylist reads the head of the current file, converts it to
 * UTF-8, tells its kind from the opening text, takes the first entry and builds a path from it,
 * which is the current file of the next round. The chain ends well at the first file that is not a
 * playlist, and otherwise in a refusal. The depth limit and the set of names already seen keep it
 * finite.
 */
#include "engine/playlist/asx.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "engine/failure.h"
#include "engine/os/os.h"
#include "platform/utf16/utf16.h"
#include "platform/wmsdk/wmsdk.h"

namespace wmsdk::engine {
namespace {

constexpr size_t kMaxPlaylistBytes = 1 << 20;
// Rounds 0 to 3 may follow an entry, so four playlists in a row can lead to a media file; a fifth
// is refused.
constexpr int kMaxDepth = 4;  // a playlist naming a playlist naming ...

// Only text is lowered, so prefix has to be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first bytes of the file (one more than the limit, so an oversized one shows).
bool ReadHead(const std::string& path, std::string* out) {
  const auto facts = os::Facts(path);
  if (!facts || !facts->regular) return false;  // a pipe would wait
  FILE* f = os::OpenStream(path, "rb");
  if (!f) return false;
  out->resize(kMaxPlaylistBytes + 1);
  // Shrinks the buffer to the bytes actually read; an empty file gives an empty string and still
  // counts as read.
  out->resize(std::fread(out->data(), 1, out->size(), f));
  std::fclose(f);
  return true;
}

// Playlists may be UTF-16 with a byte-order mark; everything below works on UTF-8.
std::string ToUtf8(const std::string& raw) {
  auto bom = [&](uint8_t a, uint8_t b) {
    return raw.size() >= 2 && uint8_t(raw[0]) == a && uint8_t(raw[1]) == b;
  };
  if (bom(0xFF, 0xFE) || bom(0xFE, 0xFF)) {
    bool little = bom(0xFF, 0xFE);
    std::u16string wide;
    // Starts behind the mark and takes whole pairs, so an odd last byte is dropped. After FF FE
    // the bytes 3C 00 give "<"; after FE FF it is 00 3C.
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      uint8_t lo = uint8_t(raw[i + (little ? 0 : 1)]), hi = uint8_t(raw[i + (little ? 1 : 0)]);
      wide.push_back(char16_t(lo | (hi << 8)));
    }
    return utf16::ToBytes(wide);
  }
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return raw;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

enum class Kind { kNone, kXml, kIni };

// Only white space may come before the opening text. Anything else, even a comment ahead of the
// tag, is kNone, and the file then passes as media.
Kind KindOf(std::string_view text) {
  text = TrimLeft(text);
  if (StartsWithNoCase(text, "<asx")) return Kind::kXml;
  if (StartsWithNoCase(text, "[reference]")) return Kind::kIni;
  return Kind::kNone;
}

std::string DecodeEntities(std::string_view s) {
  static const std::pair<const char*, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    // An ampersand with no semicolon within 10 characters is plain text, so an address such as
    // "a?x=1&y=2" comes through unchanged.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i]);
      continue;
    }
    // Lowering the name lets "&AMP;" match and leaves only a small x to test for in hexadecimal
    // references.
    std::string name = Lower(s.substr(i + 1, semi - i - 1));
    bool done = false;
    for (const auto& [n, c] : kNamed) {
      if (name == n) {
        out.push_back(c);
        done = true;
      }
    }
    if (!done && name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x';
      char* end = nullptr;
      unsigned long code = std::strtoul(name.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
      // The digits must run to the end of the name. Zero, surrogates and codes above the Unicode
      // range are turned down and stay in the text as written.
      if (end && *end == '\0' && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
        std::u16string wide;
        if (code >= 0x10000) {
          // Codes above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
          // 0xD83D and 0xDE00.
          wide.push_back(char16_t(0xD800 + ((code - 0x10000) >> 10)));
          wide.push_back(char16_t(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
          wide.push_back(char16_t(code));
        }
        out += utf16::ToBytes(wide);
        done = true;
      }
    }
    // When decoded, i moves to the semicolon and the loop steps past it. Otherwise only the
    // ampersand is copied and the rest follows as text. Output is not decoded again: "&amp;lt;"
    // becomes "&lt;".
    if (done)
      i = semi;
    else
      out.push_back(s[i]);
  }
  return out;
}

// The value of attribute `name` (lower case) in the text of a tag, entities decoded.
bool Attribute(std::string_view tag, std::string_view name, std::string* value) {
  // Walks the tag one name and value at a time instead of searching for the name, so "href="
  // inside another attribute's quoted value is not mistaken for the attribute.
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && !std::isalpha(static_cast<unsigned char>(tag[i]))) ++i;
    size_t start = i;
    while (i < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[i])) || tag[i] == '_'))
      ++i;
    std::string key = Lower(tag.substr(start, i - start));
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    // A name without a value: i already stands behind it, so the loop still moves forward.
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    std::string_view raw;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      size_t close = tag.find(tag[i], i + 1);
      // A quote that is not closed leaves no way to tell where the next attribute starts, so the
      // search gives up.
      if (close == std::string_view::npos) return false;
      raw = tag.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t s = i;
      while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '/')
        ++i;
      raw = tag.substr(s, i - s);
    }
    if (key == name) {
      *value = DecodeEntities(raw);
      return true;
    }
  }
  return false;
}

struct FirstEntry {
  std::string href;  // a media file, or (from an ENTRYREF) another playlist
};

// The first entry of an XML playlist: the first REF of the first ENTRY that has one, or an
// ENTRYREF met before it.
bool FirstXmlEntry(std::string_view text, FirstEntry* entry) {
  bool inEntry = false;
  for (size_t i = 0; (i = text.find('<', i)) != std::string_view::npos;) {
    // Comments are skipped whole, so a tag inside one is not taken for an entry; an unclosed
    // comment ends the search.
    if (text.substr(i, 4) == "<!--") {
      size_t end = text.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 3;
      continue;
    }
    size_t close = text.find('>', i);
    if (close == std::string_view::npos) return false;
    std::string_view tag = text.substr(i + 1, close - i - 1);
    i = close + 1;
    bool ending = !tag.empty() && tag[0] == '/';
    if (ending) tag.remove_prefix(1);
    size_t nameEnd = 0;
    while (nameEnd < tag.size() && std::isalpha(static_cast<unsigned char>(tag[nameEnd])))
      ++nameEnd;
    std::string name = Lower(tag.substr(0, nameEnd));
    std::string_view attributes = tag.substr(nameEnd);
    if (name == "entry") {
      // A self-closing entry opens nothing, so a REF after it is not counted as inside an ENTRY.
      inEntry = !ending && (attributes.empty() || attributes.back() != '/');
    } else if (name == "ref" && inEntry && !ending) {
      // A REF without an href does not end the search. An empty href does: it counts as found, and
      // LocalPath then refuses it.
      if (Attribute(attributes, "href", &entry->href)) return true;
    } else if (name == "entryref" && !inEntry && !ending) {
      if (Attribute(attributes, "href", &entry->href)) return true;
    }
  }
  return false;
}

// Older playlists: "[Reference]" then "Ref1=..." lines.
bool FirstIniEntry(std::string_view text, FirstEntry* entry) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimLeft(text.substr(at, end - at));
    // For a last line without a line end this lands past the text, which ends the loop.
    at = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    // The number after "ref" is not looked at: the first such line in the file wins, not the
    // lowest number. The "[Reference]" heading starts with a bracket and does not match.
    if (StartsWithNoCase(line, "ref") && line.find('=') != std::string_view::npos) {
      // Cut at the first equals sign, so later ones stay part of the reference.
      entry->href = std::string(line.substr(line.find('=') + 1));
      return !entry->href.empty();
    }
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text and be hexadecimal, or the percent sign stays as it is:
    // "a%20b" becomes "a b", while "100%.wmv" is unchanged.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

HRESULT Remote() {
  return Refuse(NS_E_NO_REMOTE_FILES,
                "the playlist's entry is a remote address, and only local files are opened");
}

// Turns a reference into a local path (relative ones against `folder`). NS_E_NO_REMOTE_FILES
// for anything that names another machine; NS_E_INVALID_DATA for what this system cannot name.
HRESULT LocalPath(std::string href, const std::string& folder, std::string* path) {
  std::string_view h = TrimLeft(href);
  // h points into href itself, so the trimmed text is copied to a new string before it replaces
  // the old one.
  href = std::string(h);
  while (!href.empty() && std::isspace(static_cast<unsigned char>(href.back()))) href.pop_back();
  if (href.empty()) return Refuse(NS_E_INVALID_DATA, "the playlist's entry names no file");
  // From here on only "/" has to be tested; "\\server\share" is caught below as "//server/share".
  for (char& c : href)
    if (c == '\\') c = '/';
  if (href.rfind("//", 0) == 0) return Remote();  // a share on another machine
  // A scheme: letters, digits, + - . before a colon; one letter is a drive.
  size_t colon = href.find(':');
  size_t schemeEnd = 0;
  while (schemeEnd < href.size() &&
         (std::isalnum(static_cast<unsigned char>(href[schemeEnd])) || href[schemeEnd] == '+' ||
          href[schemeEnd] == '-' || href[schemeEnd] == '.'))
    ++schemeEnd;
  if (colon == 1 && os::kDriveLetters) {
    // "C:/...": a path on a drive.
  } else if (colon != std::string::npos && colon == schemeEnd && colon > 0) {
    if (colon == 1)  // "C:/...": a drive this system has not got
      return Refuse(NS_E_INVALID_DATA, "the playlist's entry names a drive letter (" +
                                           href.substr(0, 2) + "), which this system has not got");
    std::string scheme = Lower(href.substr(0, colon));
    if (scheme != "file") return Remote();
    std::string rest = href.substr(colon + 1);
    if (rest.rfind("//", 0) == 0) {
      size_t slash = rest.find('/', 2);
      std::string host =
          Lower(rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2));
      if (!host.empty() && host != "localhost") return Remote();
      rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    // Decoded only after the host is split off, so an escaped slash cannot change where the host
    // ends. References without a scheme stay as written; ResolvePlaylist tries their decoded form
    // if needed.
    href = PercentDecode(rest);
    // file:///C:/... names C:/...
    if (os::kDriveLetters && href.size() >= 3 && href[0] == '/' && href[2] == ':') href.erase(0, 1);
    if (href.empty()) return Refuse(NS_E_INVALID_DATA, "the playlist's entry names no file");
  }
  // A "%00" in a file URI decodes to NUL, which would cut the name short in the system calls.
  if (href.find('\0') != std::string::npos)
    return Refuse(NS_E_INVALID_DATA, "the playlist's entry is not a file name");
  *path = href[0] == '/' || os::IsAbsolute(href) ? href : folder + "/" + href;
  return S_OK;
}

// "/a/b.asx" gives "/a", "b.asx" gives "." and "/b.asx" gives "/"; with drive letters, "C:\b.asx"
// gives "C:\".
std::string FolderOf(const std::string& path) {
  size_t slash = path.size();
  while (slash > 0 && !os::IsSeparator(path[slash - 1])) --slash;
  if (slash == 0) return ".";
  --slash;
  // The root (/, C:\) keeps its separator.
  const bool root = slash == 0 || (os::kDriveLetters && slash == 2 && path[1] == ':');
  return root ? path.substr(0, slash + 1) : path.substr(0, slash);
}

}  // namespace

HRESULT ResolvePlaylist(const std::string& path, std::string* media,
                        std::vector<std::string>* playlists) {
  std::set<std::string> seen;
  std::string current = path;
  for (int depth = 0;; ++depth) {
    std::string raw;
    if (!ReadHead(current, &raw)) {
      if (depth == 0) {  // not readable: the reader's open says why
        *media = path;
        return S_OK;
      }
      return Refuse(NS_E_FILE_NOT_FOUND,
                    "the playlist names \"" + current + "\", which cannot be read");
    }
    std::string text = ToUtf8(raw);
    Kind kind = KindOf(text);
    if (kind == Kind::kNone) {
      *media = current;
      return S_OK;
    }
    // Recorded before the checks that can refuse it, so the caller also learns of a playlist that
    // was read and then turned down.
    if (playlists) playlists->push_back(current);
    if (depth == kMaxDepth)
      return Refuse(NS_E_INVALID_DATA, "the playlists name further playlists " +
                                           std::to_string(kMaxDepth) + " levels deep");
    // Tested only once the file is known to be a playlist: a media file may be far larger than the
    // limit. The raw size counts, since the conversion can change the length.
    if (raw.size() > kMaxPlaylistBytes)
      return Refuse(NS_E_INVALID_DATA,
                    "the playlist is larger than " + Grouped(kMaxPlaylistBytes) + " bytes");
    // Resolving the name makes different spellings of one file, or a link to it, compare equal. A
    // playlist that names itself is entered in round 0 and refused in round 1.
    const std::string identity = os::RealPath(current).value_or(current);
    if (!seen.insert(identity).second)
      return Refuse(NS_E_INVALID_DATA, "the playlist names itself, or a playlist that names it");

    FirstEntry entry;
    bool found = kind == Kind::kXml ? FirstXmlEntry(text, &entry) : FirstIniEntry(text, &entry);
    if (!found) return Refuse(NS_E_INVALID_DATA, "the playlist has no entry");
    std::string next;
    HRESULT hr = LocalPath(entry.href, FolderOf(current), &next);
    if (FAILED(hr)) return hr;
    auto facts = os::Facts(next);
    if (!facts) {
      // A reference is a URL, so a relative one may escape its spaces as %20; the name as
      // written wins when it exists. File URIs are decoded already.
      const std::string unescaped = PercentDecode(entry.href);
      // "my%20clip.wmv" is tried as "my clip.wmv". File URIs are left out because a second
      // decoding would turn "%2520" into a space. The last test also sets facts, which the check
      // below needs for the decoded name.
      std::string decoded;
      if (unescaped == entry.href || Lower(TrimLeft(entry.href)).rfind("file:", 0) == 0 ||
          FAILED(LocalPath(unescaped, FolderOf(current), &decoded)) ||
          !(facts = os::Facts(decoded)))
        return Refuse(NS_E_FILE_NOT_FOUND, "the playlist's entry \"" + next + "\" does not exist");
      next = decoded;
    }
    if (!facts->regular)
      return Refuse(NS_E_INVALID_DATA, "the playlist's entry \"" + next + "\" is not a file");
    // Whether this is media or a further playlist is decided by its content in the next round.
    current = next;
  }
}

}  // namespace wmsdk::engine
