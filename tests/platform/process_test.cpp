// Process launch: separate arguments without a shell of ours, the null device on the
// standard streams, no leaked descriptors, the exit-status texts and the kill on time-out.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "qz_scanner/platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary directory, removed in TearDown; path() and read() name and read
// files in it.
class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_process_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(Process, ExitStatusesStartFailuresAndStreams) {
  // Written with default permissions, so starting it fails with Permission denied.
  std::ofstream(path("plain.txt")) << "#!/bin/sh\nexit 0\n";  // not executable
  // A descriptor without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are taken, so the leaked one has a number of its own that the script can
  // look for.
  ASSERT_GE(leaked, 3);
  // The script exits 10 when any standard stream is not the null device and 11 when the leaked
  // number is open in the shell.
  std::string streams = "for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 10; done; "
                        "[ ! -e /proc/$$/fd/" + std::to_string(leaked) + " ] || exit 11";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string error;  // empty: success; else the whole text
  };
  // The killed case expects the signal name in the text, and start failures name the program and
  // the system error.
  std::vector<Case> cases = {
      {"exit 0", "/bin/sh", {"-c", "exit 0"}, ""},
      {"exit 1", "/bin/sh", {"-c", "exit 1"}, "exit status 1"},
      {"exit 255", "/bin/sh", {"-c", "exit 255"}, "exit status 255"},
      {"killed", "/bin/sh", {"-c", "kill -KILL $$"}, "signal: Killed"},
      {"missing program", path("missing"), {}, "cannot start " + path("missing") + ": No such file or directory"},
      {"not executable", path("plain.txt"), {}, "cannot start " + path("plain.txt") + ": Permission denied"},
      {"null device streams, no leaked descriptor", "/bin/sh", {"-c", streams}, ""},
  };
  for (const Case& c : cases) {
    auto st = platform::RunProcess(c.program, c.args, 60s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  ::close(leaked);
}

TEST_F(Process, EveryArgumentArrivesAsOneElement) {
  std::vector<std::string> values = {"/locale=en US", "", "two  blanks\tand tab", "\"quoted\" 'single'", "$HOME;ls|*&",
                                     "/token=x y"};
  // "sh" becomes $0, so the values fill $@; printf writes each on its own line, and since no value
  // holds a newline, an empty line can only be the empty argument.
  std::vector<std::string> args = {"-c", "printf '%s\\n' \"$@\" > '" + path("args.txt") + "'", "sh"};
  args.insert(args.end(), values.begin(), values.end());
  auto st = platform::RunProcess("/bin/sh", args, 60s);
  ASSERT_TRUE(st) << st.error().message();
  std::string expected;
  for (const auto& v : values) expected += v + "\n";
  EXPECT_EQ(read("args.txt"), expected);
}

TEST_F(Process, TimeLimitKillsTheProcessAndWhatItStarted) {
  // The shell starts a child sleep, records its pid and waits; killing the shell alone would leave
  // that sleep running for a minute.
  std::string script = "sleep 60 & echo $! > '" + path("child.pid") + "'; wait";
  auto st = platform::RunProcess("/bin/sh", {"-c", script}, 500ms);
  ASSERT_FALSE(st);
  // 500 ms is reported as 0.5 seconds.
  EXPECT_EQ(st.error().message(), "the process ran longer than 0.5 seconds and was killed");
  pid_t child = static_cast<pid_t>(std::stol(read("child.pid")));
  ASSERT_GT(child, 0);
  // The orphaned sleep is reaped by init shortly after the kill.
  bool gone = false;
  // Up to 500 checks 10 ms apart, about five seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Gone when /proc has no entry for the pid or its state is Z, a killed process not yet reaped.
    gone = !stat || text.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the process group was not killed";
  // Keeps a surviving sleep from outliving the test.
  if (!gone) ::kill(child, SIGKILL);
}

}  // namespace

TEST_F(Process, WorkingDirectoryIsTheGivenOneOrInherited) {
  fs::create_directories(dir_ / "work");
  // pwd -P resolves symbolic links, so the expected path is canonicalised too, as the temporary
  // directory may be reached through one.
  auto st = platform::RunProcess("/bin/sh", {"-c", "pwd -P > '" + path("cwd.txt") + "'"}, 10s, path("work"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(read("cwd.txt"), fs::canonical(dir_ / "work").string() + "\n");

  st = platform::RunProcess("/bin/sh", {"-c", "pwd -P > '" + path("cwd.txt") + "'"}, 10s);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(read("cwd.txt"), fs::canonical(fs::current_path()).string() + "\n");

  // A missing working directory is expected to fail the start with the program's name and the
  // ENOENT text, like a missing program.
  st = platform::RunProcess("/bin/sh", {"-c", "exit 0"}, 10s, path("missing"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot start /bin/sh: No such file or directory");
}
