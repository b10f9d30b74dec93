// The external scanner: when the user's scan session names one, its executable is
// downloaded into the run's working directory beside the scan, its code signature is
// checked, and after the scan it is run with the user token, the locale and the attack
// settings; then the scan session is polled until its state reads "FINISH".
//
// Tasks and state (one Dropper for the run, owned by the controller; its tasks hold it too):
// - The session data is written once by Init on the main task, before the download task
//   starts, and only read afterwards.
// - The download task writes the downloaded flag, the executable's path and the download
//   time; the controller reads them only after WaitForDownload has returned (the download
//   counter's release orders the writes before the reads).
// - The polling task shares only its finish counter with RunAndWaitForExternalScanner.
//   A failed state query is reported and the polling goes on at the same pace; after a
//   time-out the task goes on (detached) until it reads "FINISH" or the program ends.
//
// Bounds of our own: the download may take 30 minutes (kDownloadTimeLimit; a transfer
// that moves nothing for 30 s is abandoned earlier) and the process may run 30 minutes
// (kRunTimeLimit) before it is killed; either counts as a failure of that step.
//
// The controller's use:
//   Init:               if (auto st = dropper_->Init(); !st)
//                         api::ReportError(base::Error::Wrap("Dropper initialization failed: ", st.error()));
//   RunExternalScanner: if (!dropper::HasExternalScanner(dropper_->SessionData())) { LogWarn ...; return; }
//                       dropper_->WaitForDownload();
//                       if (!dropper_->ScannerDownloaded()) { report ...; return; }
//                       if (auto st = dropper_->RunAndWaitForExternalScanner(); !st) report wrapped ...
#pragma once

#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <string_view>

#include "qz_scanner/api/api_data.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/base/mutex.h"
#include "qz_scanner/utils/wait_group.h"

namespace dropper {

using namespace std::chrono_literals;

// A scanner type that names no external scanner to drop.
inline constexpr std::string_view kNoDropScannerType = "KALMORIA";

inline constexpr std::chrono::nanoseconds kScanStatePollInterval = 30s;
inline constexpr std::chrono::nanoseconds kExternalScanTimeout = 3600s;
inline constexpr std::chrono::nanoseconds kDownloadTimeLimit = 30min;
inline constexpr std::chrono::nanoseconds kRunTimeLimit = 30min;
// The external scanner's working directory, a private folder inside the run's working directory.
inline constexpr std::string_view kExternalScannerWorkDir = "external_scanner";

// The drop condition: a scanner type, an address, and a type other than "KALMORIA".
bool HasExternalScanner(const api::ScanSessionData& data);

// Streams the https answer at `address` into `path` (created or truncated). Any other
// scheme fails before a request is made; a status other than 200 fails with "Error while
// fetching the scanner. Server response: <status line>".
base::Status httpDownloadFile(const std::string& address, const std::string& path);

// The polling task's body: lowers `finishCounter` once the state reads "FINISH"; a failed
// query is reported and the next one follows after `pollInterval`, like any other state.
void pollScanSessionStatusFinish(utils::WaitGroup finishCounter, std::chrono::nanoseconds pollInterval);

class Dropper : public std::enable_shared_from_this<Dropper> {
 public:
  // Made with std::make_shared: the download task holds the dropper while it runs.
  Dropper() = default;
  Dropper(const Dropper&) = delete;
  Dropper& operator=(const Dropper&) = delete;

  // Fetches the session's external-scanner settings with the user token (query values
  // "os", "arch" and "fields") into SessionData and, when they name an external scanner,
  // starts the download task without waiting for it. Fails with "No user token available
  // to fetch the dropper config" without a token (nothing is fetched), or with the query's
  // error. Main task, once.
  base::Status Init();

  // The scan session's settings as Init fetched them (Locale, ScannerType, ScannerURL,
  // AttackID, IsSamplingPhase); empty before Init and when its fetch failed.
  const api::ScanSessionData& SessionData() const { return sessionData_; }

  // True once the executable has been downloaded completely and its code signature
  // verified; false again when the download task fails.
  bool ScannerDownloaded() const { return downloaded_; }

  // Returns when the download task has ended; at once when none was started. No limit.
  void WaitForDownload();

  // Runs the downloaded executable with "/token=", "/locale=" and, when set,
  // "/attack_id=" and "/is_sampling_phase=true", then polls the session's state every
  // `pollInterval` (30 s in the program; tests pass less) until it reads "FINISH", for
  // kExternalScanTimeout at most. Errors: "Exec failed. Nothing configured to execute",
  // "Exec failed. Download unsuccessful", "Exec failed. [<reason>]" (e.g. "exit status 1"),
  // "External scanner execution timed out!". Records the run time in the statistics on
  // success.
  base::Status RunAndWaitForExternalScanner(std::chrono::nanoseconds pollInterval = kScanStatePollInterval);

  // The downloaded executable's path; empty until ScannerDownloaded.
  std::string ExternalScannerPath() const EXCLUDES(pathMu_);

  // --- Internals, visible for tests --------------------------------------------------

  // The download task's work: the session's ScannerType + ".exe" inside the working
  // directory, fetched from its ScannerURL, checked against the build's code-signing roots
  // and only then made executable.
  base::Status downloadExternalScanner() EXCLUDES(pathMu_);

 private:
  api::ScanSessionData sessionData_;
  std::atomic<bool> downloaded_{false};
  utils::WaitGroup downloadCounter_;  // 1 while the download task runs
  mutable base::Mutex pathMu_;
  std::string externalScannerPath_ GUARDED_BY(pathMu_);
};

}  // namespace dropper
