// The localiser, the trace facility and thread ids.
#include "platform/kelso/kelso.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace kelso {
namespace {

// Process-wide state, made at first use and destroyed when the library unloads (a host may load
// and unload it many times: nothing may stay behind).
template <class T>
T& Shared() {
  static T value;
  return value;
}

// "$$$/Path=Default": the part before "=" names the text.
std::string_view KeyName(std::string_view key) { return key.substr(0, key.find('=')); }

struct Translations {
  std::mutex mutex;
  std::map<std::string, UTF16String, std::less<>> texts;
};

struct TraceState {
  std::mutex mutex;
  bool loaded = false;
  std::map<std::string, int32_t, std::less<>> levels;  // "*" stands for every category
  std::function<void(std::string_view)> sink;
  std::string fileName;
  std::FILE* file = nullptr;

  ~TraceState() {
    if (file) std::fclose(file);
  }
};

std::atomic<int32_t> traceChangeCount{0};
std::atomic<int32_t> traceEnabledCalls{0};
std::atomic<bool> threadIdOverridden{false};
std::atomic<uint32_t> threadIdOverride{0};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Cat:level,Other:level"; a category without a level is traced at every level. Entries that
// do not parse are ignored.
std::map<std::string, int32_t, std::less<>> ParseSettings(std::string_view settings) {
  std::map<std::string, int32_t, std::less<>> levels;
  while (!settings.empty()) {
    size_t comma = settings.find(',');
    std::string_view entry = Trim(settings.substr(0, comma));
    settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    size_t colon = entry.find(':');
    std::string_view name = Trim(entry.substr(0, colon));
    if (name.empty()) continue;
    int32_t level = INT32_MAX;
    if (colon != std::string_view::npos) {
      std::string_view digits = Trim(entry.substr(colon + 1));
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
      if (error != std::errc() || end != digits.data() + digits.size()) continue;
    }
    levels[std::string(name)] = level;
  }
  return levels;
}

void LoadFromEnvironment(TraceState& state) {
  if (state.loaded) return;
  state.loaded = true;
  if (const char* env = std::getenv("KELSO_TRACE")) state.levels = ParseSettings(env);
}

// The file named by KELSO_TRACE_FILE at this moment, opened for appending; null for stderr.
std::FILE* TraceFile(TraceState& state) {
  const char* name = std::getenv("KELSO_TRACE_FILE");
  if (!name || !*name) return nullptr;
  if (state.file && state.fileName == name) return state.file;
  if (state.file) std::fclose(state.file);
  state.fileName = name;
  state.file = std::fopen(name, "ab");
  return state.file;
}

}  // namespace

namespace config {

Localizer& Localizer::Get() {
  static Localizer localizer;
  return localizer;
}

UTF16String Localizer::GetText(const char* key) const {
  if (!key) return {};
  std::string_view text(key);
  {
    Translations& t = Shared<Translations>();
    std::lock_guard lock(t.mutex);
    auto it = t.texts.find(KeyName(text));
    if (it != t.texts.end()) return it->second;
  }
  size_t equals = text.find('=');
  // Without a default the key itself is the best that can be shown.
  return utility::UTF8to16(equals == std::string_view::npos ? text : text.substr(equals + 1));
}

void Localizer::SetTranslation(std::string_view key, UTF16String text) {
  Translations& t = Shared<Translations>();
  std::lock_guard lock(t.mutex);
  t.texts[std::string(KeyName(key))] = std::move(text);
}

void Localizer::ClearTranslations() {
  Translations& t = Shared<Translations>();
  std::lock_guard lock(t.mutex);
  t.texts.clear();
}

}  // namespace config

namespace debug {

void Trace(const char* line) {
  if (!line) return;
  TraceState& state = Shared<TraceState>();
  std::lock_guard lock(state.mutex);
  if (state.sink) {
    state.sink(line);
    return;
  }
  std::FILE* out = TraceFile(state);
  if (!out) out = stderr;
  std::fputs(line, out);
  std::fflush(out);
}

// The flag is the caller's wish to be asked again after a change; the settings alone decide.
bool TraceEnabled(const unsigned char* category, int32_t level, bool /*flag*/) {
  traceEnabledCalls.fetch_add(1);
  if (!category) return false;
  TraceState& state = Shared<TraceState>();
  std::lock_guard lock(state.mutex);
  LoadFromEnvironment(state);
  std::string_view name(reinterpret_cast<const char*>(category));
  auto it = state.levels.find(name);
  if (it == state.levels.end()) it = state.levels.find(std::string_view("*"));
  return it != state.levels.end() && level <= it->second;
}

int32_t TraceChangeCount() { return traceChangeCount.load(); }

void SetTrace(std::string_view settings) {
  TraceState& state = Shared<TraceState>();
  {
    std::lock_guard lock(state.mutex);
    state.loaded = true;
    state.levels = ParseSettings(settings);
  }
  traceChangeCount.fetch_add(1);
}

namespace testing {
void SetTraceSink(std::function<void(std::string_view)> sink) {
  TraceState& state = Shared<TraceState>();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(sink);
}
void SetTraceChangeCount(int32_t count) { traceChangeCount = count; }
int32_t TraceEnabledCalls() { return traceEnabledCalls.load(); }
}  // namespace testing

}  // namespace debug

namespace threads {

uint32_t GetCurrentThreadID() {
  if (threadIdOverridden.load()) return threadIdOverride.load();
#ifdef _WIN32
  return static_cast<uint32_t>(::GetCurrentThreadId());
#else
  return static_cast<uint32_t>(::syscall(SYS_gettid));
#endif
}

namespace testing {
void SetThreadIdOverride(std::optional<uint32_t> id) {
  threadIdOverride = id.value_or(0);
  threadIdOverridden = id.has_value();
}
}  // namespace testing

}  // namespace threads
}  // namespace kelso
