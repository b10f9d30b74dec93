#include "qz_scanner/controller.h"

#include <map>
#include <thread>

#include "qz_scanner/api/api.h"
#include "qz_scanner/api/api_data.h"
#include "qz_scanner/chrome.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/dropper/dropper.h"
#include "qz_scanner/config/user_token.h"
#include "qz_scanner/duplicate_instance.h"
#include "qz_scanner/stats/stats.h"
#include "qz_scanner/firefox.h"
#include "qz_scanner/recent_downloads.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/safe_removal.h"
#include "qz_scanner/utils/task_guard.h"
#include "qz_scanner/utils/utils.h"
#include "qz_scanner/utils/utils_debug.h"

namespace qz_scanner {

std::string ScannerController::status() const {
  base::MutexLock lock(statusMu_);
  return status_;
}

void ScannerController::setStatus(std::string status) {
  base::MutexLock lock(statusMu_);
  status_ = std::move(status);
}

base::Status ScannerController::Init() {
  setStatus(SCANNER_STATUS_INIT);
  // The run's settings are filled here, before any other task of the run exists.
  if (auto st = config::Init(run::SettingsAtStart()); !st) {
    setStatus(SCANNER_STATUS_ERROR);
    api::ReportError(base::Error::Wrap("Failed to fetch the config: ", st.error()));
    return st;
  }
  utils::LogMsg("Temp working directory: ", settings().TempWorkingDir);

  run::Current().stats().Init();
  api::Init();

  isDuplicateInstance_ = checkIsDuplicateInstance(settings().Config.LocalServerPort);
  if (isDuplicateInstance_) {
    const base::Error err("Another instance is running. Quitting the current instance");
    utils::LogError(err.message());
    setStatus(SCANNER_STATUS_ERROR);
    api::ReportError(err);
    return std::unexpected(err);
  }

  startLocalServer();
  utils::LogMsg("Local server started");
  std::thread([this] {
    if (auto done = utils::RunGuarded("The page request task", [&] { DOMRequestHandler(); }); !done)
      api::ReportError(done.error());
  }).detach();

  auto token = getUserToken();
  if (!token) api::ReportError(token.error());
  run::Current().userToken().Set(token ? *token : std::string());
  // Whether a token came and from where; never its value.
  utils::LogMsg(token && !token->empty() ? "User token obtained" : "No user token", ". Source: ",
                token && !token->empty() ? (localServerToken_ ? stats::kTokenFromLocalServer : stats::kTokenFromFileName)
                                         : stats::kNoToken);

  if (auto st = initScanners(); !st) {
    utils::LogError("Error: ", st.error().message());
    setStatus(SCANNER_STATUS_ERROR);
    api::ReportError(st.error());
    return st;
  }

  if (auto st = dropper_->Init(); !st) api::ReportError(base::Error::Wrap("Dropper initialization failed: ", st.error()));

  reportInit();
  return {};
}

void ScannerController::Scan() {
  setStatus(SCANNER_STATUS_SCANNING);
  auto fail = [this](const base::Error& e) {
    utils::LogError("Error: ", e.message());
    setStatus(SCANNER_STATUS_ERROR);
    api::ReportError(e);
  };
  if (auto st = startScanning(); !st) return fail(st.error());
  if (auto st = completeScanning(); !st) return fail(st.error());
}

void ScannerController::startLocalServer() {
  domCmdChan_ = std::make_shared<LocalServer::CommChan>(0);
  domResponseChan_ = std::make_shared<LocalServer::ResponseChan>(0);
  localServer_ = std::make_unique<LocalServer>(settings().Config.LocalServerPort, domCmdChan_, domResponseChan_);
  localServer_->init();
}

base::Result<std::string> ScannerController::getUserToken() {
  std::string token;
  if (localServer_) token = localServer_->getUserToken(settings().Config.UserTokenWaitTimeSec);
  if (!token.empty()) {
    localServer_->blockServerShutdown();
    localServerToken_ = true;
    run::Current().stats().SetTokenSource(stats::kTokenFromLocalServer);
    return token;
  }
  auto fromName = config::getUserTokenFromFileName(programPath_);
  if (!fromName) return std::unexpected(base::Error::Wrap("Unable to fetch UserToken: ", fromName.error()));
  run::Current().stats().SetTokenSource(stats::kTokenFromFileName);
  return *fromName;
}

void ScannerController::DOMRequestHandler() {
  while (auto message = domCmdChan_->Recv()) handleDOMRequest(*message);
  utils::LogWarn("Shutting down DOM message handler");
}

void ScannerController::handleDOMRequest(const std::string& message) {
  if (message != DOM_MSG_GET_STATUS) {
    utils::LogError("Unknown DOM request received: [", message, "]");
    return;
  }
  // The status is read once: an answer that says complete has always released the server,
  // so a page that stops polling at the first complete status never leaves the exit
  // waiting for a release.
  const std::string current = status();
  if (current == SCANNER_STATUS_COMPLETE && localServer_) localServer_->unblockServerShutdown();
  DOMStatus answer;
  answer.Results = getDOMReports();
  answer.ScannerStatus = current;
  domResponseChan_->Send(std::move(answer));
}

std::vector<api::DOMReport> ScannerController::getDOMReports() {
  std::vector<api::DOMReport> all;
  for (const auto& scanner : scanners()) {
    auto reports = scanner->getDOMReports();
    all.insert(all.end(), reports.begin(), reports.end());
  }
  return all;
}

base::Status ScannerController::initScanners() {
  {
    base::MutexLock lock(scannersMu_);
    scanners_ = {
        std::make_shared<FirefoxExtScanner>(settings().Config.Firefox),
        std::make_shared<RecentDownloadScanner>(settings().Config.RecentDownloads),
        std::make_shared<ChromeExtScanner>(settings().Config.Chrome),
    };
  }
  for (const auto& scanner : scanners()) {
    scanner->setTempDirectory(settings().TempWorkingDir);
    if (auto st = scanner->init(); !st) return st;
  }
  return {};
}

bool ScannerController::runPhase(const std::function<void(const std::shared_ptr<MalwareScannerIface>&)>& body) {
  utils::WaitGroup counter;
  for (const auto& scanner : scanners()) {
    counter.Add(1);
    // Each task holds its own copies of the scanner, the body and the counter, so that it
    // may outlive this phase safely.
    std::thread([scanner, body, counter] {
      // A scanner's failure is reported and the phase goes on to its end with the others.
      if (auto done = utils::RunGuarded("The scanner " + scanner->getScannerType().String(), [&] { body(scanner); });
          !done)
        api::ReportError(done.error());
      counter.Done();
    }).detach();
  }
  bool timedOut = utils::DidWaitTimeout(counter, utils::SaturatingSeconds(settings().Config.TimeoutSec));
  // The tasks left running go on, but start no new copy, archive or upload: the working
  // directory they would write into is deleted at shutdown.
  if (timedOut) run::Current().fileWork().Stop();
  return timedOut;
}

base::Status ScannerController::startScanning() {
  bool timedOut = runPhase([](const std::shared_ptr<MalwareScannerIface>& s) {
    utils::LogMsg("Starting the scanner: ", s->getScannerType());
    s->startScan();
  });
  if (timedOut) return base::Fail("Timeout while starting the scanners!");
  return {};
}

base::Status ScannerController::completeScanning() {
  utils::LogMsg("Waiting for the scanners to finish. Timeout: ", settings().Config.TimeoutSec);
  bool timedOut = runPhase([](const std::shared_ptr<MalwareScannerIface>& s) {
    utils::LogMsg("Waiting for scanner completion: ", s->getScannerType());
    s->waitForScanComplete();
  });
  if (timedOut) return base::Fail("Scanning timed out!");
  utils::LogMsg("All scanners are done!");
  return {};
}

void ScannerController::Cleanup() {
  bool timedOut = runPhase([](const std::shared_ptr<MalwareScannerIface>& s) { s->doCleanup(); });
  if (timedOut) api::ReportError(base::Error("Cleanup timedout"));
  if (status() == SCANNER_STATUS_SCANNING) setStatus(SCANNER_STATUS_COMPLETE);
}

void ScannerController::RunExternalScanner() {
  if (!dropper::HasExternalScanner(dropper_->SessionData())) {
    utils::LogWarn("No external scanners are configured to drop");
    return;
  }
  dropper_->WaitForDownload();
  if (!dropper_->ScannerDownloaded()) {
    api::ReportError(base::Error("External scaner execution failed: The scanner was not downloaded successfully"));
    return;
  }
  if (auto st = dropper_->RunAndWaitForExternalScanner(); !st)
    api::ReportError(base::Error::Wrap("External scaner execution failed: ", st.error()));
}

void ScannerController::reportInit() { api::ReportChan().Send(api::ScannerReport{api::SCANNER_INIT, {}}); }

void ScannerController::reportScanComplete() {
  api::ReportChan().Send(api::ScannerReport{api::SCANNER_COMPLETE, {}});
}

void ScannerController::reportStats() {
  stats::Statistics& statistics = run::Current().stats();
  for (const auto& scanner : scanners()) statistics.SetScannerStats(scanner->getScannerType().String(), scanner->getStats());
  utils::AnyValue report = statistics.GetReport(settings().MachineID);
  utils::LogMsg("Scanner Stats: ", report);
  (void)api::PostReport(api::SCANNER_STATS, report);
}

void ScannerController::removeWorkingDirectory() {
  // Tasks that outlived a phase may still be writing: no new file work from here on, the
  // units in flight are given a bounded time to end, and the deletion is tried again while
  // a late write keeps it from succeeding.
  utils::FileWorkGate& fileWork = run::Current().fileWork();
  fileWork.Stop();
  const std::string& workDir = settings().TempWorkingDir;
  if (workDir.empty()) return;
  if (!fileWork.WaitIdle(kFileWorkDrainLimit)) utils::LogWarn("File work was still under way at shutdown");
  base::Status removed;
  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kDeleteRetryPause);
    removed = utils::DeleteDirectory(workDir);
    if (removed) return;
  }
  api::ReportError(removed.error());
}

void ScannerController::Shutdown() {
  if (!isDuplicateInstance_) reportStats();
  if (localServer_) localServer_->shutdown();
  reportScanComplete();
  removeWorkingDirectory();
  api::Shutdown();
  // The process ends next: the page's last answers (the complete status, /complete) go
  // out first.
  if (localServer_) localServer_->finishServing();
}

}  // namespace qz_scanner
