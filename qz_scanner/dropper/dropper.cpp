#include "qz_scanner/dropper/dropper.h"

#include <cctype>
#include <filesystem>
#include <thread>
#include <vector>

#include "qz_build_settings.h"
#include "qz_scanner/api/api.h"
#include "qz_scanner/api/scan_session_data.h"
#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/platform/codesign.h"
#include "qz_scanner/http/http_client.h"
#include "qz_scanner/platform/process.h"
#include "qz_scanner/platform/private_files.h"
#include "qz_scanner/secrets/sealed_values.h"
#include "qz_scanner/secrets/secrets.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/url.h"
#include "qz_scanner/utils/utils.h"
#include "qz_scanner/utils/utils_debug.h"

namespace dropper {

namespace {

using Clock = std::chrono::steady_clock;

// The build's platform and processor, named as the build tools name them, and the values
// the backend expects for them. A name the tables lack sends an empty value.
#if defined(_WIN32)
constexpr std::string_view kPlatformName = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kPlatformName = "darwin";
#elif defined(__linux__)
constexpr std::string_view kPlatformName = "linux";
#else
constexpr std::string_view kPlatformName = "";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kProcessorName = "amd64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kProcessorName = "386";
#else
constexpr std::string_view kProcessorName = "";
#endif

std::string osValue(std::string_view platformName) {
  if (platformName == "darwin") return "mac_os_x";
  if (platformName == "linux") return "linux";
  if (platformName == "windows") return "windows";
  return "";
}

std::string archValue(std::string_view processorName) {
  if (processorName == "386") return "32bit";
  if (processorName == "amd64") return "64bit";
  return "";
}

constexpr const char* kSessionFields = "locale,scanner_type,scanner_url,attack_id,is_sampling_phase";

// The code-signing roots are public, but travel sealed like every embedded PEM text.
// Unsealed once and kept for the life of the process.
std::string_view codeSignRoots() {
  // Empty when the build trusts the machine's roots instead (QZ_CODESIGN_ROOTS_FILE=SYSTEM);
  // roots that cannot be unsealed stay empty too: the signature check then trusts nothing.
  static const base::NoDestructor<std::string> roots(
      secrets::sealed::kCodeSignRoots.empty() ? std::string()
                                              : secrets::Unseal(secrets::sealed::kCodeSignRoots).value_or(""));
  return *roots;
}

// The executable is only ever written inside the working directory: the type becomes a
// file name, so it must not be able to name a path.
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool isHTTPS(std::string_view address) {
  size_t colon = address.find("://");
  if (colon != 5) return false;
  std::string scheme;
  for (char c : address.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool HasExternalScanner(const api::ScanSessionData& data) {
  return !data.ScannerType.empty() && !data.ScannerURL.empty() && data.ScannerType != kNoDropScannerType;
}

base::Status Dropper::Init() {
  if (run::Current().userToken().Get().empty()) return base::Fail("No user token available to fetch the dropper config");

  utils::FormValues values{{"os", {osValue(kPlatformName)}},
                           {"arch", {archValue(kProcessorName)}},
                           {"fields", {kSessionFields}}};
  api::ScanSessionData data;
  if (auto st = api::FetchScanSessionData(values, data); !st) return st;  // SessionData stays empty
  sessionData_ = std::move(data);
  {
    // The session object's id may be the user token itself, which no log line holds.
    api::ScanSessionData shown = sessionData_;
    shown.Id.clear();
    utils::LogMsg("Fetched session data: ", shown);
  }

  if (HasExternalScanner(sessionData_)) {
    downloadCounter_.Add(1);
    auto started = utils::StartDetachedTask("The scanner download", [self = shared_from_this()] {
      utils::CountDownOnExit done(self->downloadCounter_);
      if (auto st = self->downloadExternalScanner(); !st) {
        api::ReportError(st.error());
        self->downloaded_ = false;
      }
    });
    if (!started) {
      downloadCounter_.Done();
      return std::unexpected(started.error());
    }
    return {};
  }
  utils::LogWarn("No external scanner to drop ", sessionData_.ScannerType);
  return {};
}

void Dropper::WaitForDownload() {
  utils::LogMsg("waiting for the download to finish");
  downloadCounter_.Wait();
}

base::Status Dropper::downloadExternalScanner() {
  if (!isPlainFileName(sessionData_.ScannerType)) return base::Fail("The scanner type is not a plain file name");
  std::string path = utils::JoinPath(run::Current().settings().TempWorkingDir, sessionData_.ScannerType + ".exe");

  // A file left there keeps its mode when truncated; start from a fresh, non-executable one.
  std::error_code ec;
  std::filesystem::remove(utils::ToFsPath(path), ec);
  if (ec) return base::Fail("Cannot replace the scanner's file: " + ec.message());

  utils::LogMsg("Starting the download... ", sessionData_.ScannerURL);
  auto start = Clock::now();
  if (auto st = httpDownloadFile(sessionData_.ScannerURL, path); !st) return st;
  auto elapsed = Clock::now() - start;
  // The number and the word are joined without a blank: the log line's layout is fixed.
  utils::LogMsg("Download completed in ", seconds(elapsed), "seconds");
  run::Current().stats().SetExtScannerDownloadTime(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));

  // Nothing downloaded is made executable, let alone run, before its signature holds.
  if (auto st = platform::VerifyCodeSignature(path, codeSignRoots(), build_settings::kCodeSignSystemRoots); !st)
    return base::Fail(base::Error::Wrap("The scanner's code signature check failed: ", st.error()));
  std::filesystem::permissions(utils::ToFsPath(path), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return base::Fail("Cannot make the scanner executable: " + ec.message());

  {
    base::MutexLock lock(pathMu_);
    externalScannerPath_ = path;
  }
  downloaded_ = true;
  return {};
}

base::Status httpDownloadFile(const std::string& address, const std::string& path) {
  if (!isHTTPS(address)) return base::Fail("The scanner's address is not an https address");
  http::HttpOptions options = config::BackendHTTPOptions();
  options.totalTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeLimit);
  auto answer = http::DownloadToFile(address, path, "the scanner download", options);
  if (!answer) return std::unexpected(answer.error());
  if (answer->statusCode != 200)
    return base::Fail("Error while fetching the scanner. Server response: " + answer->status);
  return {};
}

base::Status Dropper::RunAndWaitForExternalScanner(std::chrono::nanoseconds pollInterval) {
  if (!HasExternalScanner(sessionData_)) return base::Fail("Exec failed. Nothing configured to execute");
  if (!downloaded_) return base::Fail("Exec failed. Download unsuccessful");
  auto start = Clock::now();

  std::vector<std::string> args{"/token=" + run::Current().userToken().Get(), "/locale=" + sessionData_.Locale};
  if (!sessionData_.AttackID.empty()) args.push_back("/attack_id=" + sessionData_.AttackID);
  if (sessionData_.IsSamplingPhase) args.push_back("/is_sampling_phase=true");

  std::vector<std::string> shown = args;
  shown[0] = "/token=";  // the token's value never goes into a log line
  utils::LogMsg("Executing external scanner: ", shown);

  // The external scanner starts in a folder of its own that only this user can write to,
  // not in the one this program was started from (Downloads, as a rule): what it looks
  // for in its working directory is then only what it put there itself.
  const std::string workDir = utils::JoinPath(run::Current().settings().TempWorkingDir, kExternalScannerWorkDir);
  if (auto made = platform::CreatePrivateDirectory(workDir); !made)
    return base::Fail(base::Error::Wrap("Exec failed. ", made.error()));
  if (auto st = platform::RunProcess(ExternalScannerPath(), args, kRunTimeLimit, workDir); !st)
    return base::Fail(base::Error::Wrap("Exec failed. ", st.error()));

  utils::WaitGroup finishCounter;
  finishCounter.Add(1);
  auto polling = utils::StartDetachedTask(
      "The scan state poll", [finishCounter, pollInterval] { pollScanSessionStatusFinish(finishCounter, pollInterval); });
  if (!polling) return std::unexpected(polling.error());
  if (utils::DidWaitTimeout(finishCounter, kExternalScanTimeout))
    return base::Fail("External scanner execution timed out!");

  auto elapsed = Clock::now() - start;
  utils::LogMsg("External scanner finished in ", seconds(elapsed));
  run::Current().stats().SetExtScannerRunTime(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  return {};
}

void pollScanSessionStatusFinish(utils::WaitGroup finishCounter, std::chrono::nanoseconds pollInterval) {
  utils::LogMsg("Waiting for the scanner to finish ");
  for (;;) {
    auto state = api::FetchScanSessionState();
    utils::LogMsg("Current scan state: ", state ? *state : std::string());
    if (!state) {
      // One failed query says nothing about the scan: reported, and asked again at the
      // same pace until FINISH or the time limit.
      api::ReportError(state.error());
    } else if (*state == "FINISH") {
      finishCounter.Done();
      return;
    }
    std::this_thread::sleep_for(pollInterval);
  }
}

std::string Dropper::ExternalScannerPath() const {
  base::MutexLock lock(pathMu_);
  return externalScannerPath_;
}

}  // namespace dropper
