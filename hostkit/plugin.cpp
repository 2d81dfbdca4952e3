// Loading a plug-in: the system's loader (dlopen, LoadLibraryW), then only xImportEntry. Which
// one, and what it brought with it.
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <io.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "hostkit/hostkit.h"

namespace hostkit {

#ifdef _WIN32
namespace {

std::string LastError() {
  // FormatMessageW allocates the text itself and stores its address here, which is why the call
  // takes a pointer to this pointer. It stays null when the system has no text for the code.
  wchar_t* text = nullptr;
  // Taken before FormatMessageW, which may set the thread's last error itself.
  const DWORD code = GetLastError();
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  // System texts end in a line break, which would split the caller's one-line message, so CR and
  // LF are dropped. Anything outside ASCII becomes '?'.
  for (const wchar_t* c = text; c && *c; ++c)
    if (*c != L'\r' && *c != L'\n') out += *c < 0x80 ? static_cast<char>(*c) : '?';
  LocalFree(text);
  // No text at all falls back to the number, as in "error 126".
  return out.empty() ? "error " + std::to_string(code) : out;
}

// The result points into `text`, so it lasts only as long as that string. A temporary passed here
// lives until the end of the full expression, long enough for the call that uses it.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// The bytes of a module's file name (WTF-8, as every name here), or empty.
std::string ModuleFile(HMODULE module) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    // A name that does not fit is cut and the return value equals the buffer size, so only n <
    // size proves it whole. Otherwise the buffer doubles (260, 520, 1040...) and the call is
    // repeated.
    const DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  return PathFromUtf16(std::u16string(name.begin(), name.end()));
}

// The folder of a file's name, which the system gave whole.
std::string Folder(const std::string& file) {
  // Either separator counts, and the last one is left out: "C:\app\tool.exe" gives "C:\app". A
  // name without a separator gives an empty string.
  const size_t cut = file.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : file.substr(0, cut);
}

bool Readable(const std::string& path) { return _waccess(Wide(PathToUtf16(path)), 4) == 0; }

}  // namespace

// The entry is looked up before a Plugin exists, so each failure path has to give back what it
// took. On success the Plugin takes over the module reference and its destructor frees it. `error`
// may be null, and it is written only on failure.
std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string* error, bool unload) {
  // The DLL's own folder first for what it needs, as a host loads its plug-ins.
  HMODULE module = LoadLibraryExW(Wide(PathToUtf16(path)), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    if (error) *error = "cannot load plug-in \"" + path + "\": " + LastError();
    return nullptr;
  }
  auto symbol = reinterpret_cast<void*>(GetProcAddress(module, "xImportEntry"));
  if (symbol == nullptr) {
    if (error) *error = "\"" + path + "\" is not an importer plug-in: it has no xImportEntry";
    // No Plugin owns the module yet, so this reference must be dropped here.
    FreeLibrary(module);
    return nullptr;
  }
  // A pinned module stays loaded until the process ends, however often FreeLibrary is called. The
  // destructor can then free its reference as usual without unmapping the code.
  if (!unload) {
    HMODULE pinned = nullptr;
    // With FROM_ADDRESS the "name" argument is an address inside the module, not a string, hence
    // the cast of the symbol.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       static_cast<LPCWSTR>(symbol), &pinned);
  }
  auto entry = reinterpret_cast<ImportEntryFn>(symbol);
  return std::unique_ptr<Plugin>(new Plugin(module, entry, path));
}

Plugin::~Plugin() { FreeLibrary(static_cast<HMODULE>(handle_)); }

// A null module stands for the program's own executable.
std::string ProgramDir() { return Folder(ModuleFile(nullptr)); }

std::string ImageDir(const void* address) {
  HMODULE module = nullptr;
  // UNCHANGED_REFCOUNT means no reference is taken, so there is nothing to free afterwards. The
  // address may be that of a function or a variable in the module.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    return {};
  return Folder(ModuleFile(module));
}

// The Windows DLL links FFmpeg into itself: no library of it is loaded beside.
FfmpegInfo LoadedFfmpeg() { return {}; }

namespace {
// A name without its "." and ".." parts. std::filesystem takes a narrow name through the ANSI
// code page on Windows: the name goes as UTF-16 instead.
std::string Normal(const std::string& path) {
  const std::u16string wide = PathToUtf16(path);
  const std::wstring normal =
      std::filesystem::path(std::wstring(wide.begin(), wide.end())).lexically_normal().wstring();
  return PathFromUtf16(std::u16string(normal.begin(), normal.end()));
}
}  // namespace
#else
namespace {
bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }
// Works on the text alone, without touching the disk: "/opt/app/bin/../lib/x.so" becomes
// "/opt/app/lib/x.so".
std::string Normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}
}  // namespace

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string* error, bool unload) {
  // A bare name would be searched for on the library path; the user means the file here.
  const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves the functions at once, so a missing one fails here with a message rather
  // than at its first call. RTLD_LOCAL keeps the plug-in's symbols from libraries loaded later.
  // With RTLD_NODELETE the destructor's dlclose leaves the code mapped.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | (unload ? 0 : RTLD_NODELETE));
  if (handle == nullptr) {
    if (error) *error = "cannot load plug-in \"" + path + "\": " + dlerror();
    return nullptr;
  }
  void* symbol = dlsym(handle, "xImportEntry");
  if (symbol == nullptr) {
    if (error) *error = "\"" + path + "\" is not an importer plug-in: it has no xImportEntry";
    dlclose(handle);
    return nullptr;
  }
  auto entry = reinterpret_cast<ImportEntryFn>(symbol);
  // The Plugin gets the path as the caller wrote it, without the "./" added for dlopen.
  return std::unique_ptr<Plugin>(new Plugin(handle, entry, path));
}

Plugin::~Plugin() { dlclose(handle_); }
#endif

// The order is the rule: the explicit name, then the environment, then the first readable
// candidate. Only candidates are tested for being readable; the first two are returned as they
// are. The second member of the answer says where the choice came from.
std::optional<PluginChoice> ChoosePlugin(const std::string& given, const std::string& givenName,
                                         const std::vector<std::string>& candidates,
                                         const std::string& foundText, std::string* error) {
  if (!given.empty()) return PluginChoice{given, givenName};
  // A variable that is set is the user's choice even when it names nothing: the load says so.
  const char* env = std::getenv("TARNWICK_PLUGIN");
  // A variable set to an empty string counts as not set.
  if (env != nullptr && *env != '\0') return PluginChoice{env, "TARNWICK_PLUGIN"};
  std::string tried;
  for (const auto& candidate : candidates) {
    // An empty candidate is passed over and does not appear in the message either.
    if (candidate.empty()) continue;
    if (Readable(candidate)) return PluginChoice{Normal(candidate), foundText};
    // Collected in search order for the message, in the same tidied form a successful choice would
    // have.
    tried += (tried.empty() ? "" : ", ") + Normal(candidate);
  }
  if (error)
    *error = "no plug-in found (looked for " + (tried.empty() ? std::string("nothing") : tried) +
             "); name one with --plugin or TARNWICK_PLUGIN";
  return std::nullopt;
}

#ifndef _WIN32
std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink does not end the text with a zero, so the string below is built from the returned
  // length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, size_t(n))).parent_path().string();
}

std::string ImageDir(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
    return {};
  std::error_code ec;
  // Follows symbolic links, so the folder is that of the real file, not of a link to it. The
  // error_code overload reports a failure without throwing, and the answer is then empty.
  const auto path = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string() : path.parent_path().string();
}

namespace {

// Called once for each loaded object. Each path returns 0, because any other value would end the
// walk before the remaining libraries are seen.
int CollectFfmpeg(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<FfmpegInfo*>(data);
  const std::string path = info->dlpi_name ? info->dlpi_name : "";
  const std::string base = std::filesystem::path(path).filename().string();
  // Cuts the version off as well: "libavcodec.so.60" leaves "libavcodec". The comparison below is
  // exact, so a library whose name merely begins alike is not taken.
  const size_t so = base.find(".so");
  if (so == std::string::npos) return 0;
  const std::string name = base.substr(0, so);
  static constexpr const char* kNames[] = {"libavformat", "libavcodec",    "libavutil",
                                           "libswscale",  "libswresample", "libavfilter",
                                           "libavdevice", "libpostproc"};
  bool ours = false;
  for (const char* known : kNames) ours = ours || name == known;
  if (!ours) return 0;
  // RTLD_NOLOAD gives a handle only when the library is already in the process, so asking never
  // loads one. The handle still counts as a reference, which the dlclose below returns.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  using VersionFn = unsigned (*)();
  // Without "lib" the name gives the function: "libavutil" asks for "avutil_version". If it is
  // missing, the library is still listed, with an empty version.
  auto version = reinterpret_cast<VersionFn>(dlsym(handle, (name.substr(3) + "_version").c_str()));
  LinkedLibrary lib{name, "", path};
  if (version != nullptr) {
    // Major, minor and micro are packed as 16, 8 and 8 bits: 3940198 is 60 << 16 | 31 << 8 | 102,
    // shown as "60.31.102".
    const unsigned v = version();
    lib.version = std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." +
                  std::to_string(v & 0xFF);
  }
  if (name == "libavutil") {
    using InfoFn = const char* (*)();
    if (auto release = reinterpret_cast<InfoFn>(dlsym(handle, "av_version_info")))
      out->release = release() ? release() : "";
  }
  dlclose(handle);
  out->libraries.push_back(std::move(lib));
  return 0;
}

}  // namespace

FfmpegInfo LoadedFfmpeg() {
  FfmpegInfo out;
  // The walk finishes before this call returns, so handing it the address of a local is enough.
  dl_iterate_phdr(&CollectFfmpeg, &out);
  return out;
}
#endif

}  // namespace hostkit
