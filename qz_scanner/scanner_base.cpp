/*
 * The scanner base keeps the results that classification returns, keyed by MD5, and runs the
 * classification and cleanup that follow discovery. classifyScanResult marks a result discovered
 * and submits classify to the classification pool, counted on classifyResultsWaiter. classify
 * posts it to the backend, handleClassificationResponse applies the answer (perhaps uploading a
 * sample), and addMalwareResult stores what it returns. waitForScanComplete blocks until every
 * submitted classification has finished. Every stored result is read and written under
 * resultsMutex_, and failures go to api::ReportError instead of back to the caller.
 */
#include "qz_scanner/scanner_base.h"

#include <map>

#include "qz_scanner/api/api.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/safe_removal.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/task_guard.h"
#include "qz_scanner/utils/work_files.h"
#include "qz_scanner/utils/thread_pool.h"
#include "qz_scanner/utils/utils_debug.h"

namespace qz_scanner {

base::Status MalwareScannerBase::init() {
  // An empty scanner type fails before anything is cleared; otherwise no earlier result stays
  // stored.
  if (scannerType.empty()) return base::Fail("Scanner init failure");
  utils::LogMsg("Initializing the scanner. Type: ", scannerType);
  base::MutexLock lock(resultsMutex_);
  results_.clear();
  return {};
}

void MalwareScannerBase::setTempDirectory(const std::string& dir) {
  auto made = utils::CreateTempWorkingDir(dir, scannerType.String());
  // When no working directory can be made under `dir`, `dir` itself becomes TempDir.
  config_.TempDir = made ? *made : dir;
}

void MalwareScannerBase::classifyScanResult(const SharedResult& result) {
  result->EventType = api::DISCOVERED;
  // Add comes before Submit, so a Wait that begins now already counts this task.
  classifyResultsWaiter.Add(1);
  utils::WaitGroup waiter = classifyResultsWaiter;
  utils::ClassificationPool().Submit([this, result, waiter] {
    // A failure escaping classify becomes a reported error, and Done still runs, so the wait
    // always ends.
    if (auto done = utils::RunGuarded("The classification of [" + result->FilePath + "]", [&] { classify(result); });
        !done)
      api::ReportError(done.error());
    waiter.Done();
  });
}

void MalwareScannerBase::classify(const SharedResult& result) {
  auto answer = api::PostReport(api::SCANNER_DATA, *result);
  if (!answer) {
    api::ReportError(base::Error(std::string("Sending [") + api::SCANNER_DATA + "] failed: " + answer.error().message()));
    return;
  }
  auto handled = handleClassificationResponse(result, answer->Response);
  if (!handled) {
    api::ReportError(handled.error());
    return;
  }
  if (*handled) {
    utils::LogMsg("Classified result: ", **handled);
    addMalwareResult(*handled);
  }
}

base::Result<SharedResult> MalwareScannerBase::handleClassificationResponse(const SharedResult& result,
                                                                            const api::ClassificationResponse& answer) {
  utils::LogMsg("Response object: ", answer);
  // A false Status stores nothing and leaves QZID unset.
  if (!answer.Status) return SharedResult{};
  result->QZID = answer.QZID;
  const std::string& action = answer.Action.String();
  if (action == api::NONE) return SharedResult{};
  // A CLEAN action returns the result marked INFECTED, so it is stored and counted by
  // removeInfected and doCleanup.
  if (action == api::CLEAN) {
    result->InfectionStatus = api::INFECTED;
    return result;
  }
  // FETCH uploads the sample but stores nothing; only a failed upload becomes an error.
  if (action == api::FETCH) {
    if (auto st = handleClassificationActionFetch(result); !st) return std::unexpected(st.error());
    return SharedResult{};
  }
  // Any other action stores the result with its status as it came.
  return result;
}

base::Status MalwareScannerBase::handleClassificationActionFetch(const SharedResult& result) {
  const int64_t qzid = result->QZID.Value();
  // A QZID of 0 cannot name the upload, so nothing is sent.
  if (qzid == 0) {
    return base::Fail("Fetching sample with invalid QZID. Sample ID: [" + result->Id + "], Result Type: [" +
                      result->ScannerType + "]");
  }
  if (!utils::IsValidFilePath(result->UploadableFilePath))
    return base::Fail("The file is not Uploadable. QZID: [" + std::to_string(qzid) + "]");
  if (result->FileSize > config_.MaxFileSize) {
    return base::Fail("The file is too big to upload. QZID: [" + std::to_string(qzid) + "], filesize: [" +
                      std::to_string(result->FileSize) + "], MaxFileSize: [" + std::to_string(config_.MaxFileSize) +
                      "]");
  }
  // The file's extension, letter case kept; nothing when its name has no dot.
  std::string ext = utils::Extension(result->UploadableFilePath);
  // The upload is named by the QZID and the extension: QZID 42 for "a.EXE" gives "42.EXE".
  return api::SendSample(api::SCANNER_SAMPLE_UPLOAD, *result, result->UploadableFilePath, std::to_string(qzid) + ext);
}

void MalwareScannerBase::addMalwareResult(const SharedResult& result) {
  base::MutexLock lock(resultsMutex_);
  // Results without an MD5 are dropped; one with the MD5 of a stored result replaces it.
  if (result->Hashes.MD5.empty()) {
    utils::LogWarn("No hash in the result! ", *result);
    return;
  }
  results_[result->Hashes.MD5] = result;
}

std::vector<SharedResult> MalwareScannerBase::storedResults() {
  // The pointers are copied under the lock, so callers iterate, in MD5 order, without holding it.
  base::MutexLock lock(resultsMutex_);
  std::vector<SharedResult> out;
  out.reserve(results_.size());
  for (const auto& [md5, r] : results_) out.push_back(r);
  return out;
}

api::ScannerResults MalwareScannerBase::setCleanupEvent(const SharedResult& stored, std::string_view eventType) {
  // Changed under resultsMutex_, so waitForScanComplete's snapshot never sees a half-written
  // EventType.
  base::MutexLock lock(resultsMutex_);
  stored->EventType = std::string(eventType);
  // A removed extension is no longer a threat on this machine: the page and the statistics
  // count it as cleaned.
  if (eventType == api::CLEANUP_SUCCESS) stored->InfectionStatus = api::CLEANED;
  return *stored;
}

void MalwareScannerBase::removeInfected(const RemoveExtension& remove) {
  auto queueCleanupEvent = [this](const SharedResult& stored, std::string_view eventType) {
    api::ReportChan().Send(
        api::ScannerReport{std::string(api::SCANNER_DATA), utils::AnyValue(setCleanupEvent(stored, eventType))});
  };
  // Runs over a snapshot, so `remove` runs without resultsMutex_.
  for (const SharedResult& r : storedResults()) {
    if (r->InfectionStatus != api::INFECTED) continue;
    // A result older than kMaxCleanupAgeSec is reported as a cleanup failure and not removed.
    if (r->ModifiedTimeDiffSec > kMaxCleanupAgeSec) {
      queueCleanupEvent(r, api::CLEANUP_FAILURE);
      api::ReportError(
          base::Error("The extension [" + r->Id + "] is older than [" + std::to_string(kMaxCleanupAgeSec) + "] secs"));
      continue;
    }
    base::Status removed;
    // A failure escaping `remove` is taken as its status.
    if (auto done = utils::RunGuarded("The removal of [" + r->FilePath + "]", [&] { removed = remove(r); }); !done)
      removed = done;
    if (!removed) {
      queueCleanupEvent(r, api::CLEANUP_FAILURE);
      api::ReportError(base::Error::Wrap("Cleanup failed: ", removed.error()));
      continue;
    }
    queueCleanupEvent(r, api::CLEANUP_SUCCESS);
  }
}

void MalwareScannerBase::waitForScanComplete() {
  classifyResultsWaiter.Wait();
  // The snapshot is made only when logging is on.
  if (!utils::logEnabled.load(std::memory_order_relaxed)) return;
  std::map<std::string, api::ScannerResults> snapshot;
  {
    // Whole copies: a clean-up that began after a time-out may be changing EventType.
    base::MutexLock lock(resultsMutex_);
    for (const auto& [md5, r] : results_) snapshot[md5] = *r;
  }
  utils::LogMsg(snapshot);
}

void MalwareScannerBase::doCleanup() {
  for (const auto& r : storedResults()) {
    // The base removes nothing: each infected result is reported as unsupported.
    if (r->InfectionStatus == api::INFECTED)
      api::ReportError(base::Error("Cleanup not supported for " + r->Id + " (" + r->ScannerType + ")"));
  }
}

std::vector<api::DOMReport> MalwareScannerBase::getDOMReports() {
  base::MutexLock lock(resultsMutex_);
  std::vector<api::DOMReport> out;
  out.reserve(results_.size());
  for (const auto& [md5, r] : results_) out.push_back({r->Name, r->ScannerType, r->FilePath, r->InfectionStatus, r->QZID});
  return out;
}

utils::AnyValue MalwareScannerBase::getStats() {
  ScannerStats stats;
  base::MutexLock lock(resultsMutex_);
  // Every stored result counts as found; the cleaned ones count again as Cleaned.
  for (const auto& [md5, r] : results_) {
    ++stats.TotalFound;
    if (r->InfectionStatus == api::CLEANED) ++stats.Cleaned;
  }
  return stats;
}

}  // namespace qz_scanner
