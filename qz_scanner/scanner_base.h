// The scanner contract and the machinery every scanner shares.
//
// The controller knows the scanners only through MalwareScannerIface. Each scanner is a
// MalwareScannerBase plus its own discovery (startScan) and, for the extension scanners,
// its own removal (doCleanup). A discovered item's record is handed over (handOverResult)
// to classifyScanResult, which posts it to the backend as "SCANNER_DATA" in a unit of work
// of its own; the answer stores it as a malware result ("CLEAN" marks it "INFECTED"),
// uploads it as a sample ("FETCH") or drops it ("NONE").
//
// Tasks: startScan runs on its phase's task; classifications run on the shared
// classification pool; waitForScanComplete and doCleanup on their phases' tasks;
// getDOMReports on the page-request task; getScannerType and getStats on the main task.
// resultsMutex_ guards results_ and the stored records: once a record is stored, only its
// EventType and InfectionStatus change (setCleanupEvent, under the lock), and every reader that may meet that
// change (the page snapshot, the statistics, the completion log) reads under the lock; the
// other fields are fixed from then on. classifyResultsWaiter counts the classifications
// still under way. A scanner lives until the process ends: work that outlived a phase's
// time limit may still use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qz_scanner/api/api_data.h"
#include "qz_scanner/base/mutex.h"
#include "qz_scanner/config/scanner_config.h"
#include "qz_scanner/utils/any_value.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/record.h"
#include "qz_scanner/utils/wait_group.h"

namespace qz_scanner {

struct ScannerTypeTag {
  static constexpr std::string_view kTypeName = "qz_scanner.ScannerType";
};
// Names a scanner: "CHROME_EXT", "FIREFOX_EXT" or "RECENT_DOWNLOADS".
using ScannerType = utils::NamedText<ScannerTypeTag>;

// A scanner's statistics: stored results, and those whose status is "CLEANED".
struct ScannerStats {
  int64_t TotalFound = 0;
  int64_t Cleaned = 0;

  static constexpr std::string_view kTypeName = "qz_scanner.ScannerStats";
  static constexpr auto kFields = std::make_tuple(utils::Field("TotalFound", &ScannerStats::TotalFound),
                                                  utils::Field("Cleaned", &ScannerStats::Cleaned));
};

using SharedResult = std::shared_ptr<api::ScannerResults>;

// Infected extensions older than this (60 days of 86400 seconds) are left in place.
inline constexpr int64_t kMaxCleanupAgeSec = 5184000;

class MalwareScannerIface {
 public:
  virtual ~MalwareScannerIface() = default;
  // The cleanup phase, on its task of runPhase: removes or reports what was classified infected.
  virtual void doCleanup() = 0;
  // The page-request task, for each "DOM_MSG_GET_STATUS", at any time from Init to the end.
  virtual std::vector<api::DOMReport> getDOMReports() = 0;
  // The controller, on any of its tasks, to name the scanner in logs, errors and statistics.
  virtual ScannerType getScannerType() const = 0;
  // The main task in Shutdown, for the statistics report (a timed-out phase may still run).
  virtual utils::AnyValue getStats() = 0;
  // The main task in Init (initScanners), after setTempDirectory and before any phase.
  virtual base::Status init() = 0;
  // The main task in Init (initScanners), first, with the run's working directory.
  virtual void setTempDirectory(const std::string& dir) = 0;
  // Not called in a run: the scanners live until the process ends.
  virtual void shutdown() = 0;
  // The scan phase's first half, on its task: discovery, handing every found item over.
  virtual void startScan() = 0;
  // Not called in a run: doCleanup reports the outcome of each removal itself.
  virtual void verifyCleanup() = 0;
  // The scan phase's second half, on its task: returns once every classification is answered.
  virtual void waitForScanComplete() = 0;
};

class MalwareScannerBase : public MalwareScannerIface {
 public:
  MalwareScannerBase(ScannerType type, config::ScannerConfigBase cfg)
      : scannerType(std::move(type)), config_(std::move(cfg)) {}

  void doCleanup() override;
  std::vector<api::DOMReport> getDOMReports() override;
  ScannerType getScannerType() const override { return scannerType; }
  utils::AnyValue getStats() override;
  base::Status init() override;
  void setTempDirectory(const std::string& dir) override;
  void shutdown() override {}
  void verifyCleanup() override {}
  void waitForScanComplete() override;

  const std::string& getTempDirectory() const { return config_.TempDir; }
  const config::ScannerConfigBase& scannerConfig() const { return config_; }

  // Hands a discovered item over to classification and returns at once.
  void classifyScanResult(const SharedResult& result);

  // The classification road, exposed for the scanners and their tests.
  base::Result<SharedResult> handleClassificationResponse(const SharedResult& result,
                                                          const api::ClassificationResponse& answer);
  base::Status handleClassificationActionFetch(const SharedResult& result);
  void addMalwareResult(const SharedResult& result);

 protected:
  // The stored records, listed under the lock. Their fields other than EventType and
  // InfectionStatus never change once stored, so they may be read without the lock.
  std::vector<SharedResult> storedResults();
  // Sets a stored record's EventType under the lock and returns a copy of the record for
  // the report queue. A removal (CLEANUP_SUCCESS) also sets its InfectionStatus to
  // "CLEANED", so that the page and the statistics show what happened.
  api::ScannerResults setCleanupEvent(const SharedResult& stored, std::string_view eventType);

  // Removes the files of one stored extension; the error says why it could not.
  using RemoveExtension = std::function<base::Status(const SharedResult& stored)>;
  // The cleanup of the extension scanners, on the cleanup phase's task. Every stored
  // "INFECTED" result at most kMaxCleanupAgeSec old is handed to `remove`, and queued again
  // as "SCANNER_DATA" with EventType "CLEANUP_SUCCESS", or "CLEANUP_FAILURE" when the
  // removal fails ("Cleanup failed: [<why>]" is reported as well). An older one is left in
  // place, queued with "CLEANUP_FAILURE" and reported as "The extension [<id>] is older
  // than [<limit>] secs".
  void removeInfected(const RemoveExtension& remove);

  // Where every scanner's discovery hands a found item, on the discovery's task:
  // classifyScanResult. The one seam of the scanners' tests: a test scanner overrides it to
  // keep the items instead of posting them.
  virtual void handOverResult(const SharedResult& result) { classifyScanResult(result); }

  ScannerType scannerType;
  config::ScannerConfigBase config_;

 private:
  void classify(const SharedResult& result);

  base::Mutex resultsMutex_;
  std::unordered_map<std::string, SharedResult> results_ GUARDED_BY(resultsMutex_);  // by Hashes.MD5
  utils::WaitGroup classifyResultsWaiter;
};

}  // namespace qz_scanner
