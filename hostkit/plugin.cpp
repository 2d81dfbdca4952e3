// Loading a plug-in: dlopen, then only xImportEntry. Which one, and what it brought with it.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "hostkit/hostkit.h"

namespace hostkit {

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string* error, bool unload) {
  // A bare name would be searched for on the library path; the user means the file here.
  const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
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
  return std::unique_ptr<Plugin>(new Plugin(handle, entry, path));
}

Plugin::~Plugin() { dlclose(handle_); }

std::optional<PluginChoice> ChoosePlugin(const std::string& given, const std::string& givenName,
                                         const std::vector<std::string>& candidates,
                                         const std::string& foundText, std::string* error) {
  if (!given.empty()) return PluginChoice{given, givenName};
  // A variable that is set is the user's choice even when it names nothing: the load says so.
  const char* env = std::getenv("TARNWICK_PLUGIN");
  if (env != nullptr && *env != '\0') return PluginChoice{env, "TARNWICK_PLUGIN"};
  std::string tried;
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    if (access(candidate.c_str(), R_OK) == 0)
      return PluginChoice{std::filesystem::path(candidate).lexically_normal().string(), foundText};
    tried +=
        (tried.empty() ? "" : ", ") + std::filesystem::path(candidate).lexically_normal().string();
  }
  if (error)
    *error = "no plug-in found (looked for " + (tried.empty() ? std::string("nothing") : tried) +
             "); name one with --plugin or TARNWICK_PLUGIN";
  return std::nullopt;
}

std::string ProgramDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, size_t(n))).parent_path().string();
}

std::string ImageDir(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
    return {};
  std::error_code ec;
  const auto path = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string() : path.parent_path().string();
}

namespace {

int CollectFfmpeg(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<FfmpegInfo*>(data);
  const std::string path = info->dlpi_name ? info->dlpi_name : "";
  const std::string base = std::filesystem::path(path).filename().string();
  const size_t so = base.find(".so");
  if (so == std::string::npos) return 0;
  const std::string name = base.substr(0, so);
  static constexpr const char* kNames[] = {"libavformat", "libavcodec",    "libavutil",
                                           "libswscale",  "libswresample", "libavfilter",
                                           "libavdevice", "libpostproc"};
  bool ours = false;
  for (const char* known : kNames) ours = ours || name == known;
  if (!ours) return 0;
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  using VersionFn = unsigned (*)();
  auto version = reinterpret_cast<VersionFn>(dlsym(handle, (name.substr(3) + "_version").c_str()));
  LinkedLibrary lib{name, "", path};
  if (version != nullptr) {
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
  dl_iterate_phdr(&CollectFfmpeg, &out);
  return out;
}

}  // namespace hostkit
