// The external scanner: when the user's scan session names one, its executable is
// downloaded into the run's working directory beside the scan, its code signature is
// checked, and after the scan it is run with the user token, the locale and the attack
// settings; then the scan session is polled until its state reads "FINISH".
//
// Tasks and state (one instance for the run):
// - SessionData is written once by Init on the main task, before the download task
//   starts, and only read afterwards.
// - The download task writes ScannerDownloaded, the executable's path and the download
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
//   Init:               if (auto st = dropper::Init(); !st)
//                         api::ReportError(base::Error::Wrap("Dropper initialization failed: ", st.error()));
//   RunExternalScanner: if (!dropper::HasExternalScanner(dropper::SessionData)) { LogWarn ...; return; }
//                       dropper::WaitForDownload();
//                       if (!dropper::ScannerDownloaded) { report ...; return; }
//                       if (auto st = dropper::RunAndWaitForExternalScanner(); !st) report wrapped ...
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "qz_scanner/api/api_data.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/wait_group.h"

namespace dropper {

using namespace std::chrono_literals;

// A scanner type that names no external scanner to drop.
inline constexpr std::string_view kNoDropScannerType = "KALMORIA";

inline constexpr std::chrono::nanoseconds kScanStatePollInterval = 30s;
inline constexpr std::chrono::nanoseconds kExternalScanTimeout = 3600s;
inline constexpr std::chrono::nanoseconds kDownloadTimeLimit = 30min;
inline constexpr std::chrono::nanoseconds kRunTimeLimit = 30min;
// The external scanner's working directory, a private folder inside TempWorkingDir.
inline constexpr std::string_view kExternalScannerWorkDir = "external_scanner";

// The scan session's settings as Init fetched them (Locale, ScannerType, ScannerURL,
// AttackID, IsSamplingPhase); empty before Init and when its fetch failed.
extern api::ScanSessionData SessionData;

// True once the executable has been downloaded completely and its code signature
// verified; false again when the download task fails.
extern std::atomic<bool> ScannerDownloaded;

// The drop condition: a scanner type, an address, and a type other than "KALMORIA".
bool HasExternalScanner(const api::ScanSessionData& data);

// Fetches the session's external-scanner settings with the user token (query values "os",
// "arch" and "fields") into SessionData and, when they name an external scanner, starts
// the download task without waiting for it. Fails with "No user token available to fetch
// the dropper config" without a token (nothing is fetched), or with the query's error.
// Main task, once.
base::Status Init();

// Returns when the download task has ended; at once when none was started. No limit.
void WaitForDownload();

// Runs the downloaded executable with "/token=", "/locale=" and, when set, "/attack_id="
// and "/is_sampling_phase=true", then polls the session's state every `pollInterval`
// (30 s in the program; tests pass less) until it reads "FINISH", for kExternalScanTimeout
// at most. Errors: "Exec failed. Nothing configured to execute", "Exec failed. Download
// unsuccessful", "Exec failed. [<reason>]" (e.g. "exit status 1"), "External scanner
// execution timed out!". Records the run time in the statistics on success.
base::Status RunAndWaitForExternalScanner(std::chrono::nanoseconds pollInterval = kScanStatePollInterval);

// --- Internals, visible for tests ----------------------------------------------------

// The download task's work: SessionData.ScannerType + ".exe" inside the working
// directory, fetched from SessionData.ScannerURL, checked against the build's code-signing
// roots and only then made executable.
base::Status downloadExternalScanner();

// Streams the https answer at `address` into `path` (created or truncated). Any other
// scheme fails before a request is made; a status other than 200 fails with "Error while
// fetching the scanner. Server response: <status line>".
base::Status httpDownloadFile(const std::string& address, const std::string& path);

// The polling task's body: lowers `finishCounter` once the state reads "FINISH"; a failed
// query is reported and the next one follows after `pollInterval`, like any other state.
void pollScanSessionStatusFinish(utils::WaitGroup finishCounter, std::chrono::nanoseconds pollInterval);

// The downloaded executable's path; empty until ScannerDownloaded.
std::string ExternalScannerPath();

// Back to the program-start state (waits for a running download first). Tests only.
void ResetForTesting();

}  // namespace dropper
