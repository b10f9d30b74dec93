#include "qz_scanner/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(const std::string& workingDirectory) {
    int rc = 0;
    if (!workingDirectory.empty() &&
        (rc = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str())) != 0)
      return rc;
    if ((rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) != 0) return rc;
    // Sockets and files of this process that lack close-on-exec stay here.
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) != 0) return rc;

    // The child starts with no blocked signals and the usual dispositions, whatever the
    // loopback server or the HTTP client set up here (an ignored SIGPIPE, for one).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD})
      sigaddset(&defaults, sig);
    if ((rc = posix_spawnattr_setsigmask(&attr, &none)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&attr, &defaults)) != 0) return rc;
    if ((rc = posix_spawnattr_setpgroup(&attr, 0)) != 0) return rc;
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
};

// Reaps the child; false when waitpid fails for another reason than a signal.
bool reap(pid_t pid, int& status) {
  for (;;) {
    pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) return true;
    if (done < 0 && errno == EINTR) continue;
    return false;
  }
}

// Waits until the child has ended (without reaping it) or the deadline passes; true when
// it ended. Uses a process descriptor where the kernel has them, else looks every 20 ms.
bool waitUntil(pid_t pid, Clock::time_point deadline) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    bool ended = false;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{pidfd, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (rc > 0) {
        ended = true;
        break;
      }
      if (rc < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
    return ended;
  }
  while (Clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return std::string("signal: ") + (name != nullptr ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "the process ended in an unknown way";
}

}  // namespace

base::Status RunProcess(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::nanoseconds timeLimit, const std::string& workingDirectory) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.prepare(workingDirectory); rc != 0) return base::Fail("cannot start " + program + ": " + std::strerror(rc));
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (missing file, no permission) as its result.
  if (int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0)
    return base::Fail("cannot start " + program + ": " + std::strerror(rc));

  int status = 0;
  if (timeLimit.count() > 0) {
    auto deadline = Clock::now() + std::min<std::chrono::nanoseconds>(timeLimit, std::chrono::hours(24 * 365));
    if (!waitUntil(pid, deadline)) {
      ::kill(-pid, SIGKILL);  // its process group: the child and what it started
      ::kill(pid, SIGKILL);
      reap(pid, status);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(timeLimit).count());
      return base::Fail(std::string("the process ran longer than ") + seconds + " seconds and was killed");
    }
  }
  if (!reap(pid, status)) return base::Fail(std::string("cannot wait for the process: ") + std::strerror(errno));
  if (std::string text = statusText(status); !text.empty()) return base::Fail(text);
  return {};
}

}  // namespace platform
