// Runs the real programs for the end-to-end tests: RunProcess (any program, both output
// streams captured, a time limit); RunScanner (the build tree's qz_scanner with a fresh HOME
// and TMPDIR of the test's own and a program file name of the test's choosing: the user token
// may ride in it); and the page's side of a conversation with its loopback server
// (PageClient, AwaitServing).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qz_scanner/http/http_client.h"

extern char** environ;

namespace integration {

inline std::filesystem::path BuildDir() {
  const char* dir = std::getenv("QZ_BUILD_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// The end of a program run by RunProcess.
struct ProcessRun {
  int exitStatus = -1;  // -1: killed or did not exit normally
  bool timedOut = false;
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};
using ScannerRun = ProcessRun;

struct ScannerRunOptions {
  std::filesystem::path home;       // HOME of the run
  std::filesystem::path tmp;        // TMPDIR of the run (the working directory goes there)
  std::string programName = "qz_scanner";  // argv[0]'s file name (a copy is made when it differs)
  std::filesystem::path binary;            // the program; empty: the build tree's qz_scanner
  std::chrono::seconds limit{120};
  std::map<std::string, std::string> env;  // more variables
  std::vector<std::string> args;
};

// Runs a program to its end, both output streams captured; killed after `limit`.
// `env`: the whole environment (empty: this process's); `cwd`: where it starts (empty: here).
inline ProcessRun RunProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::filesystem::path& cwd, std::chrono::milliseconds limit) {
  ProcessRun run;
  std::vector<std::string> argvs = args, envs = env;
  std::vector<char*> argv, envp;
  for (auto& s : argvs) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outp[1]);
  close(errp[1]);
  if (rc != 0) {
    close(outp[0]);
    close(errp[0]);
    return run;
  }
  const auto deadline = start + limit;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(f.fd, buf, sizeof buf);
      if (n > 0) {
        (&f == &fds[0] ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        close(f.fd);
        f.fd = -1;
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

// Starts the scanner and waits for it, at most `limit`; then it is killed.
inline ScannerRun RunScanner(const ScannerRunOptions& o) {
  namespace fs = std::filesystem;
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
  std::vector<std::string> args{binary.string()};
  args.insert(args.end(), o.args.begin(), o.args.end());
  return RunProcess(args, envs, o.tmp, o.limit);
}

// The page's side of the conversation: GET requests to a scanner's loopback server at
// `host`:`port`, trusting the PEM roots `caRoots`, with an Origin header when `origin` is set.
class PageClient {
 public:
  PageClient(int port, std::string caRoots, std::string host, std::string origin = "")
      : port_(port), roots_(std::move(caRoots)), host_(std::move(host)), origin_(std::move(origin)) {}

  base::Result<http::HttpResponse> Get(const std::string& path) const {
    http::HttpRequest req;
    req.url = "https://" + host_ + ":" + std::to_string(port_) + path;
    if (!origin_.empty()) req.headers.push_back({"Origin", origin_});
    req.description = "GET " + path;
    http::HttpOptions options;
    options.caRootsPEM = roots_;
    options.totalTimeout = std::chrono::seconds(20);
    return http::Do(req, options);
  }

 private:
  int port_;
  std::string roots_, host_, origin_;
};

// Polls the page's "/identify" until the scanner of `run` answers. It fails when the scanner
// ends first, or after a minute, with what the scanner printed and `reports()` (what the
// backend received so far).
template <typename Reports>
::testing::AssertionResult AwaitServing(const PageClient& page, std::future<ProcessRun>& run, Reports reports) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string lastError;
  while (std::chrono::steady_clock::now() < deadline) {
    auto identify = page.Get("/identify");
    if (identify) return ::testing::AssertionSuccess();
    lastError = identify.error().message();
    if (run.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
      ProcessRun ended = run.get();
      return ::testing::AssertionFailure() << "the scanner ended (status " << ended.exitStatus
                                           << ") before it served /identify (" << lastError << "); it printed:\n"
                                           << ended.out << ended.err << "\nreports: " << reports();
    }
  }
  return ::testing::AssertionFailure() << "the scanner served no /identify for a minute (" << lastError
                                       << "); reports: " << reports();
}

}  // namespace integration
