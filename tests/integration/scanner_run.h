// Runs the real build/qz_scanner for integration tests: a fresh HOME and TMPDIR of the
// test's own, a name of the test's choosing for the program file (the user token may ride
// in it), a time limit, and both output streams captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace integration {

inline std::filesystem::path BuildDir() {
  const char* dir = std::getenv("QZ_BUILD_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

struct ScannerRun {
  int exitStatus = -1;  // -1: killed or did not exit normally
  bool timedOut = false;
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

struct ScannerRunOptions {
  std::filesystem::path home;       // HOME of the run
  std::filesystem::path tmp;        // TMPDIR of the run (the working directory goes there)
  std::string programName = "qz_scanner";  // argv[0]'s file name (a copy is made when it differs)
  std::filesystem::path binary;            // the program; empty: the build tree's qz_scanner
  std::chrono::seconds limit{120};
  std::map<std::string, std::string> env;  // more variables
  std::vector<std::string> args;
};

// Starts the scanner and waits for it, at most `limit`; then it is killed.
inline ScannerRun RunScanner(const ScannerRunOptions& o) {
  namespace fs = std::filesystem;
  ScannerRun run;
  fs::path binary = o.binary.empty() ? BuildDir() / "qz_scanner" : o.binary;
  if (o.programName != binary.filename().string()) {
    fs::path copy = o.tmp / ".bin" / o.programName;
    fs::create_directories(copy.parent_path());
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    binary = copy;
  }

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("TMPDIR=")) continue;
    envs.push_back(kv);
  }
  envs.push_back("HOME=" + o.home.string());
  envs.push_back("TMPDIR=" + o.tmp.string());
  for (const auto& [k, v] : o.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvs{binary.string()};
  argvs.insert(argvs.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : argvs) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, o.tmp.c_str());
  pid_t pid = -1;
  auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outp[1]);
  close(errp[1]);
  if (rc != 0) {
    close(outp[0]);
    close(errp[0]);
    return run;
  }
  auto deadline = start + o.limit;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!run.timedOut && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace integration
