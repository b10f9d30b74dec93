// The verdict file: how the development backend classifies discovered items, which scan
// sessions it knows, and which faults it injects. Parsed once at start; read-only afterwards.
//
//   {
//     "rules":    [ {"md5": "...", "sha256": "...", "file_name": "...", "action": "CLEAN",
//                    "qzid": 42, "status": true, "sample_id": "s-42"} ],
//     "sessions": { "<user token>": {"id": "...", "locale": "en_US", "scanner_type": "...",
//                    "scanner_url": "{base}/files/x.exe", "attack_id": "...",
//                    "is_sampling_phase": false, "is_compressed": false,
//                    "scan_states": ["RUNNING", "FINISH"]} },
//     "faults":   { "config_status": 500, "config_body": "not json", "report_status_once": 500,
//                   "refuse_reports": {"error_code": 190, "error_msg": "...", "debug_header": "..."},
//                   "hang": true, "sample_status": 413, "state_status_once": 500 }
//   }
//
// Every member is optional; a top-level array is read as "rules" alone. Unknown keys, unknown
// actions (other than NONE, CLEAN and FETCH) and values of the wrong type are errors, so
// that a typo in a test's file fails loudly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz_scanner/base/error.h"

namespace devbackend {

// One classification rule. A key left out matches anything; a rule without keys matches
// every discovered item. Hashes compare without regard to letter case, file names exactly.
struct VerdictRule {
  std::optional<std::string> md5;
  std::optional<std::string> sha256;
  std::optional<std::string> fileName;
  std::string action = "NONE";
  int64_t qzid = 0;
  bool status = true;
  std::string sampleID;
};

// One scan session, named by its user token.
struct SessionSetup {
  std::optional<std::string> id;  // the answered "id"; the token itself when not given
  std::string locale;
  std::string scannerType;
  std::string scannerURL;  // "{base}" stands for https://localhost:<port>
  std::string attackID;
  bool isSamplingPhase = false;
  std::optional<bool> isCompressed;  // answered only when given
  std::vector<std::string> scanStates{"FINISH"};  // one per state answer, the last repeating
};

struct Refusal {
  int64_t errorCode = 190;
  std::string errorMsg = "Invalid OAuth access token";
  std::string debugHeader;
};

struct Faults {
  std::optional<int> configStatus;       // answer the configuration with this status
  std::optional<std::string> configBody;  // serve this text instead of the configuration
  std::optional<int> reportStatusOnce;   // answer the first report post with this status
  std::optional<Refusal> refuseReports;  // refuse every report with this error
  bool hang = false;                     // never answer any request
  std::optional<int> sampleStatus;       // answer every sample upload with this status
  std::optional<int> stateStatusOnce;    // answer the first scan-state query with this status
};

struct Verdicts {
  std::vector<VerdictRule> rules;
  std::map<std::string, SessionSetup> sessions;
  Faults faults;
};

// The answer to one report.
struct Classification {
  bool status = true;
  std::string action = "NONE";
  int64_t qzid = 0;
  std::string sampleID;
};

// Parses the verdict file's text; the error says what is wrong and where.
base::Result<Verdicts> ParseVerdicts(std::string_view text);

// The answer to a report: for a "SCANNER_DATA" report whose data has the EventType
// "DISCOVERED", the first rule matching its Hashes.MD5, Hashes.SHA256 and FileName; for
// everything else, and when no rule matches, action "NONE" with qzid 0.
Classification Classify(const Verdicts& verdicts, std::string_view reportType, const nlohmann::ordered_json& data);

}  // namespace devbackend
