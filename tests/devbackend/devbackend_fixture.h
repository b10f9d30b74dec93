// A development backend for tests: starts the real qz_devbackend binary of this build tree
// on a free port with a temporary configuration, verdict file, files directory and database,
// and reads back what it received.
//
//   devbackend_test::DevBackend backend;
//   ASSERT_TRUE(backend.start(devbackend_test::DevBackendSetup()
//                                 .withConfig({{"timeout_sec", 60}})
//                                 .withVerdicts({{"rules", {{{"md5", md5}, {"action", "CLEAN"}, {"qzid", 42}}}}})
//                                 .withFile("ext.exe", bytes)));
//   ... talk to backend.baseURL() (https://localhost:<port>, trusted through CAFile()) ...
//   nlohmann::json got = backend.dumpJSON();   // {"requests", "reports", "verdicts", "samples", "session_queries"}
//   EXPECT_EQ(backend.stop(), 0);
//
// The binary is found through QZ_BUILD_DIR, which qz_test sets for every test. Link the
// target qz_devbackend_fixture to get the include path, the secret's location and the
// build dependency on the binary. One instance per backend; not shared between threads.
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
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qz_build_settings.h"

extern char** environ;

namespace devbackend_test {

// The build tree (QZ_BUILD_DIR); empty when the variable is not set.
inline std::filesystem::path BuildDir() {
  const char* dir = std::getenv("QZ_BUILD_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

inline std::filesystem::path BinaryPath() { return BuildDir() / "qz_devbackend"; }

// The CA that issued the backend's certificate; pass it to the HTTPS client.
inline std::filesystem::path CAFile() { return BuildDir() / "dev" / "ca.crt"; }

// The credential the backend expects as access_token: the application identifier, "|" and
// the build's secret. A secret: never print it or put it in a failure message.
inline std::string AccessToken() {
#ifdef QZ_DEVBACKEND_FIXTURE_SECRET_FILE
  std::filesystem::path file = QZ_DEVBACKEND_FIXTURE_SECRET_FILE;
#else
  std::filesystem::path file = BuildDir() / "dev" / "app_secret.txt";
#endif
  std::ifstream in(file, std::ios::binary);
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return std::string(build_settings::kAppID) + "|" + secret;
}

// What a finished run of the binary printed and how it ended.
struct RunResult {
  int exitStatus = -1;  // -1: did not exit normally
  std::string out;      // standard output
  std::string err;      // standard error
};

namespace detail {

// Starts `args` (args[0] the program) with standard output on a pipe whose read end is
// returned in `outFd`; standard error goes to a second pipe when `errFd` is given, and is
// otherwise inherited so failures show in the test's output.
inline pid_t spawnWithStdout(const std::vector<std::string>& args, int& outFd, int* errFd = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  int errFds[2] = {-1, -1};
  if (errFd != nullptr && pipe2(errFds, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (errFd != nullptr) posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (errFd != nullptr) close(errFds[1]);
  if (pid < 0) {
    close(fds[0]);
    if (errFd != nullptr) close(errFds[0]);
    return -1;
  }
  outFd = fds[0];
  if (errFd != nullptr) *errFd = errFds[0];
  return pid;
}

inline int exitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// Reads the descriptor to its end and closes it.
inline std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

}  // namespace detail

// Runs the backend binary with the given arguments to the end (for --dump, --help, bad files)
// and keeps both output streams. Standard error is read after standard output: the binary
// writes at most a line or two there.
inline RunResult RunDevBackend(const std::vector<std::string>& args) {
  std::vector<std::string> all{BinaryPath().string()};
  all.insert(all.end(), args.begin(), args.end());
  RunResult result;
  int fd = -1, errFd = -1;
  pid_t pid = detail::spawnWithStdout(all, fd, &errFd);
  if (pid < 0) return result;
  result.out = detail::readAll(fd);
  result.err = detail::readAll(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitStatus = detail::exitStatusOf(status);
  return result;
}

// What the backend starts with; the setters chain:
//   DevBackendSetup().withConfig(config).withVerdicts(verdicts).withFile("ext.exe", bytes)
struct DevBackendSetup {
  nlohmann::json config = nlohmann::json::object();    // served on /malware.qzscannerconfig
  nlohmann::json verdicts = nlohmann::json::object();  // rules, sessions, faults
  std::map<std::string, std::string> files;            // name -> content, served on /files/<name>
  std::vector<std::string> extraArgs;                  // more command-line options

  DevBackendSetup& withConfig(nlohmann::json value) {
    config = std::move(value);
    return *this;
  }
  DevBackendSetup& withVerdicts(nlohmann::json value) {
    verdicts = std::move(value);
    return *this;
  }
  DevBackendSetup& withFile(const std::string& name, std::string content) {
    files[name] = std::move(content);
    return *this;
  }
  DevBackendSetup& withArgs(std::vector<std::string> args) {
    extraArgs.insert(extraArgs.end(), args.begin(), args.end());
    return *this;
  }
};

class DevBackend {
 public:
  DevBackend() = default;
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;
  ~DevBackend() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Writes the setup into a new temporary directory, starts the binary on port 0 and waits
  // until it prints "listening on PORT" (20 seconds at most).
  ::testing::AssertionResult start(const DevBackendSetup& setup = {}) {
    if (pid_ > 0) return ::testing::AssertionFailure() << "the backend is already running";
    if (BuildDir().empty()) return ::testing::AssertionFailure() << "QZ_BUILD_DIR is not set";
    std::mt19937_64 random(std::random_device{}());
    dir_ = std::filesystem::temp_directory_path() / ("qz_devbackend_test_" + std::to_string(random()));
    std::error_code ec;
    std::filesystem::create_directories(dir_ / "files", ec);
    if (ec) return ::testing::AssertionFailure() << "cannot create " << dir_ << ": " << ec.message();
    writeFile(dir_ / "config.json", setup.config.dump());
    writeFile(dir_ / "verdicts.json", setup.verdicts.dump());
    for (const auto& [name, content] : setup.files) writeFile(dir_ / "files" / name, content);

    std::vector<std::string> args{BinaryPath().string(), "--port", "0",
                                  "--config", (dir_ / "config.json").string(),
                                  "--verdicts", (dir_ / "verdicts.json").string(),
                                  "--files", (dir_ / "files").string(),
                                  "--db", dbPath().string()};
    args.insert(args.end(), setup.extraArgs.begin(), setup.extraArgs.end());
    int fd = -1;
    pid_ = detail::spawnWithStdout(args, fd);
    if (pid_ < 0) return ::testing::AssertionFailure() << "cannot start " << BinaryPath();

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      char c[256];
      ssize_t got = read(fd, c, sizeof c);
      if (got <= 0) break;
      line.append(c, static_cast<size_t>(got));
    }
    close(fd);
    if (std::sscanf(line.c_str(), "listening on %d", &port_) != 1 || port_ <= 0) {
      int code = stop();
      return ::testing::AssertionFailure() << "the backend did not report its port (exit status " << code
                                           << ", output: " << line << ")";
    }
    return ::testing::AssertionSuccess();
  }

  int port() const { return port_; }
  std::string baseURL() const { return "https://localhost:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path dbPath() const { return dir_ / "backend.db"; }
  bool running() const { return pid_ > 0; }

  // Everything the backend has recorded so far (also after stop), as `--dump --json` prints
  // it; null (and a test failure) when the dump fails.
  nlohmann::json dumpJSON() const {
    RunResult run = RunDevBackend({"--db", dbPath().string(), "--dump", "--json"});
    if (run.exitStatus != 0) {
      ADD_FAILURE() << "qz_devbackend --dump --json exited with " << run.exitStatus << ": " << run.err;
      return nullptr;
    }
    nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      ADD_FAILURE() << "qz_devbackend --dump --json printed no JSON";
      return nullptr;
    }
    return doc;
  }

  // Sends SIGTERM and waits for the exit; returns the exit status (-1 when not running or
  // killed). After 20 seconds without exit the backend is killed.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      usleep(10000);
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status = -1;
    }
    pid_ = -1;
    return status == -1 ? -1 : detail::exitStatusOf(status);
  }

 private:
  static void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace devbackend_test
