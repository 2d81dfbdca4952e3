#include "run.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/media/media.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace e2e {

namespace {
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef _WIN32
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted where it holds a
// space, a tab or a quote (or is empty), a quote escaped, and the backslashes before a quote,
// or before the closing one, doubled.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

// The process's environment with `extra` ("NAME=value") set over it, as a block for
// CreateProcessW. Names are compared as Windows compares them, without regard to case.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsW(block);
  }
  auto name = [](const std::wstring& entry) {
    // A leading '=' belongs to the name (the current folder of a drive: "=C:=C:\dir").
    return entry.substr(0, entry.find(L'=', 1));
  };
  for (const std::string& e : extra) {
    const std::wstring entry = Wide(e);
    const std::wstring key = name(entry);
    std::erase_if(entries, [&](const std::wstring& old) {
      return CompareStringOrdinal(name(old).c_str(), -1, key.c_str(), -1, TRUE) == CSTR_EQUAL;
    });
    entries.push_back(entry);
  }
  std::wstring block;
  for (const auto& entry : entries) block += entry + L'\0';
  return block + L'\0';
}

HANDLE Inherited(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif
}  // namespace

// Standard output and error go to files, as on Linux, so that the program sees a file there
// whichever system runs it.
Ran Tarnwick(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string dir = testmedia::TempDir("e2e-run");
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  std::vector<std::string> argv = {TARNWICK_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
#ifdef _WIN32
  std::wstring command;
  for (const auto& a : argv) command += (command.empty() ? L"" : L" ") + Quoted(Wide(a));
  std::wstring block = EnvironmentBlock(env);
  HANDLE in = Inherited("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = Inherited(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inherited(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION process{};
  const bool started =
      in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      CreateProcessW(Wide(argv[0]).c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &start, &process);
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!started) throw std::runtime_error("cannot start " + argv[0]);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  Ran r;
  // An exception the program did not handle (an access violation, an abort) ends it with its
  // status code, which no program exits with on purpose: the crash a signal is on Linux.
  r.signaled = code >= 0xC0000000u;
  if (!r.signaled) r.exit = int(code);
#else
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Ran r;
  r.signaled = WIFSIGNALED(status);
  if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
#endif
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  return r;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> ReadFloats(const std::string& path) {
  const auto bytes = ReadFile(path);
  // Bytes beyond the last whole float are dropped: 10 bytes give 2 floats.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace e2e
