/*
 * Starts the tool as a child process, waits for it to end and hands back its exit state and
 * output; two readers load the files it wrote. Output goes to files in a temporary folder instead
 * of pipes, so a talkative child cannot block on a full pipe while the parent waits. The files are
 * read only after waitpid returns, when the output is complete.
 */
#include "run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/media/media.h"

extern char** environ;

namespace e2e {

namespace {
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

Ran Tarnwick(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string dir = testmedia::TempDir("e2e-run");
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  std::vector<std::string> argv = {TARNWICK_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers aim into argv's strings, so argv must not change until execve has run.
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
    // The child leaves through _exit, so the parent's buffers and exit handlers are not run twice;
    // 126 means redirection failed, 127 that execve did.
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
