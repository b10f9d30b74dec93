// The run context: the process-wide state of one run, in one place.
//
// What lives here, and who writes it:
// - settings (config::RunSettings): the configuration, the working directory, the home
//   directory, the machine identifier and the backend host. The controller fills them
//   during Init (config::Init), on the main task before any other task of the run
//   exists; afterwards every task reads them, without locking, through settings().
// - the user token: set by the main task (the duplicate-instance check, start-up) and
//   read by the report poster, the loopback server and the external scanner's tasks; it
//   is replaced and read as one whole value under its own lock.
// - the report queue (room for 10) and the count of report work in flight (the poster,
//   every direct post and upload): api.h sends, drains and waits on them.
// - the file-work gate (utils/file_work.h): the controller stops it, every copy, archive
//   and upload passes it.
// - the statistics (stats/stats.h): written by any task, read by the controller at
//   shutdown.
//
// The process has one context, made on first use (by the controller, which is the first
// to ask) and never destroyed: tasks the run leaves running may use it while the process
// exits. Readers get it const through Current(); the queue, the gate, the token and the
// statistics lock for themselves. A test gives each of its cases a fresh context
// (run::TestContext): nothing a case leaves in one reaches the next.
#pragma once

#include <string>
#include <string_view>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/run/scanner_report.h"
#include "qz_scanner/stats/stats.h"
#include "qz_scanner/utils/channel.h"
#include "qz_scanner/utils/file_work.h"
#include "qz_scanner/utils/wait_group.h"

namespace run {

// The run's user token, replaced and read as one whole value.
class UserToken {
 public:
  std::string Get() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return token_;
  }
  void Set(std::string token) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    token_ = std::move(token);
  }

 private:
  mutable base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
};

class Context {
 public:
  static constexpr size_t kReportQueueRoom = 10;

  // The build's backend host; every other setting empty.
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const config::RunSettings& settings() const { return settings_; }
  // The controller's Init (and a test's set-up) only, before other tasks of the run start.
  config::RunSettings& settingsAtStart() { return settings_; }

  // The parts that lock for themselves: usable from any task through a const context.
  UserToken& userToken() const { return userToken_; }
  utils::Channel<ScannerReport>& reportQueue() const { return reportQueue_; }
  utils::WaitGroup& reportWork() const { return reportWork_; }
  utils::FileWorkGate& fileWork() const { return fileWork_; }
  stats::Statistics& stats() const { return stats_; }

 private:
  config::RunSettings settings_;
  mutable UserToken userToken_;
  mutable utils::Channel<ScannerReport> reportQueue_{kReportQueueRoom};
  mutable utils::WaitGroup reportWork_;
  mutable utils::FileWorkGate fileWork_;
  mutable stats::Statistics stats_;
};

// The process's context, made on first use.
const Context& Current();
// The current context for filling its settings: the controller's Init, a test's set-up.
Context& AtStart();
inline config::RunSettings& SettingsAtStart() { return AtStart().settingsAtStart(); }

// "https://" + the run's backend host + path.
std::string BackendURL(std::string_view path);

// For the lifetime of this object the current context is a fresh one (a test case's);
// afterwards the previous one is current again. The fresh context is never destroyed
// either: a case's leftover tasks may still use it.
class TestContext {
 public:
  TestContext();
  ~TestContext();
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  Context& get() { return *context_; }
  config::RunSettings& settings() { return context_->settingsAtStart(); }

 private:
  Context* context_;
  Context* previous_;
};

}  // namespace run
