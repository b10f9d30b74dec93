// The records exchanged with the backend service and shown to the web page, the
// backend's error records, the sample identifier, and the value lists carried in them.
//
// Each record declares its fields once (utils/record.h); that declaration gives its JSON
// keys and order for utils::ToJSON / utils::FromJSON (utils/json.h) and its log rendering.
// All records are plain values: copy them freely between tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "qz_scanner/utils/any_value.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/record.h"
#include "qz_scanner/run/scanner_report.h"

namespace api {

// ---- Value lists ----

// Report types (ScannerReport::ReportType, form value report_type).
inline constexpr const char* SCANNER_INIT = "SCANNER_INIT";
inline constexpr const char* SCANNER_DATA = "SCANNER_DATA";
inline constexpr const char* SCANNER_SAMPLE_UPLOAD = "SCANNER_SAMPLE_UPLOAD";
inline constexpr const char* SCANNER_ERROR = "SCANNER_ERROR";
inline constexpr const char* SCANNER_STATS = "SCANNER_STATS";
inline constexpr const char* SCANNER_COMPLETE = "SCANNER_COMPLETE";

// Event types (ScannerResults::EventType).
inline constexpr const char* DISCOVERED = "DISCOVERED";
inline constexpr const char* CLEANUP_SUCCESS = "CLEANUP_SUCCESS";
inline constexpr const char* CLEANUP_FAILURE = "CLEANUP_FAILURE";

// Infection statuses (ScannerResults::InfectionStatus, DOMReport::InfectionStatus).
inline constexpr const char* INFECTED = "INFECTED";
inline constexpr const char* CLEANED = "CLEANED";

// Actions the backend asks for (ClassificationResponse::Action).
inline constexpr const char* NONE = "NONE";
inline constexpr const char* CLEAN = "CLEAN";
inline constexpr const char* FETCH = "FETCH";

// Scanner types of a result (ScannerResults::ScannerType, DOMReport::Type).
inline constexpr const char* CHROME_EXT = "CHROME_EXT";
inline constexpr const char* FIREFOX_EXT = "FIREFOX_EXT";
inline constexpr const char* RECENT_DOWNLOADS = "RECENT_DOWNLOADS";

// The scan session's scanner type that, like an empty one, means no external scanner.
inline constexpr const char* KALMORIA = "KALMORIA";
// The scan state that ends the wait for the external scanner.
inline constexpr const char* FINISH = "FINISH";

// ---- Identifier and action ----

// The backend's identifier of a malware sample; 0 means none. Written as a JSON number;
// read only from a JSON string holding a base-10 integer (the backend sends it quoted).
class MalwareQZID {
 public:
  static constexpr std::string_view kTypeName = "api.MalwareQZID";

  constexpr MalwareQZID() = default;
  constexpr MalwareQZID(int64_t value) : value_(value) {}

  constexpr int64_t Value() const { return value_; }
  // Decimal, "-" first when negative.
  std::string String() const;

  // Decoding hook: sets the identifier to 0, then requires a JSON string whose content is
  // an optional "+" or "-" and decimal digits within int64 range. A bare number, null, an
  // empty, non-numeric or out-of-range string fails, which fails the whole decode.
  base::Status UnmarshalJSON(const utils::JSONValue& value);

  int64_t& Underlying() { return value_; }
  const int64_t& Underlying() const { return value_; }

  friend constexpr bool operator==(MalwareQZID, MalwareQZID) = default;
  friend constexpr auto operator<=>(MalwareQZID, MalwareQZID) = default;

 private:
  int64_t value_ = 0;
};

struct ResponseActionTag {
  static constexpr std::string_view kTypeName = "api.ResponseAction";
};
// The action the backend asks for; String() is the text itself.
using ResponseAction = utils::NamedText<ResponseActionTag>;

// ---- Records ----

// One scan result, built by a scanner and posted for classification.
struct ScannerResults {
  std::string ScannerType;         // CHROME_EXT, FIREFOX_EXT or RECENT_DOWNLOADS
  std::string EventType;           // DISCOVERED, CLEANUP_SUCCESS, CLEANUP_FAILURE
  std::string FilePath;            // the item on disk (file or extension directory)
  std::string UploadableFilePath;  // the file a sample upload would send
  std::string FileName;
  int64_t FileSize = 0;
  std::string Name;
  std::string Id;
  int64_t ModifiedTimeDiffSec = 0;  // seconds from the last modification to the scan
  utils::AnyValue Info;             // the scanner's own details; null when never filled
  utils::FileHashes Hashes;
  MalwareQZID QZID;
  std::string InfectionStatus;  // INFECTED, CLEANED once removed, or empty

  static constexpr std::string_view kTypeName = "api.ScannerResults";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("ScannerType", &ScannerResults::ScannerType, "ResultType"),
      utils::Field("EventType", &ScannerResults::EventType),
      utils::NotSent("FilePath", &ScannerResults::FilePath),
      utils::NotSent("UploadableFilePath", &ScannerResults::UploadableFilePath),
      utils::Field("FileName", &ScannerResults::FileName),
      utils::Field("FileSize", &ScannerResults::FileSize),
      utils::Field("Name", &ScannerResults::Name),
      utils::Field("Id", &ScannerResults::Id),
      utils::Field("ModifiedTimeDiffSec", &ScannerResults::ModifiedTimeDiffSec),
      utils::Field("Info", &ScannerResults::Info),
      utils::Field("Hashes", &ScannerResults::Hashes),
      utils::Field("QZID", &ScannerResults::QZID),
      utils::NotSent("InfectionStatus", &ScannerResults::InfectionStatus));
};

// One entry of the report queue (the run context's).
using ScannerReport = run::ScannerReport;

// One result as the web page sees it.
struct DOMReport {
  std::string Name;
  std::string Type;  // the result's scanner type
  std::string FilePath;
  std::string InfectionStatus;
  MalwareQZID QZID;

  static constexpr std::string_view kTypeName = "api.DOMReport";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("Name", &DOMReport::Name), utils::Field("Type", &DOMReport::Type),
      utils::Field("FilePath", &DOMReport::FilePath), utils::Field("InfectionStatus", &DOMReport::InfectionStatus),
      utils::Field("QZID", &DOMReport::QZID));
};

// The backend's verdict on one result.
struct ClassificationResponse {
  bool Status = false;
  ResponseAction Action;
  std::string SampleID;
  MalwareQZID QZID;

  static constexpr std::string_view kTypeName = "api.ClassificationResponse";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("Status", &ClassificationResponse::Status, "status"),
      utils::Field("Action", &ClassificationResponse::Action, "action"),
      utils::Field("SampleID", &ClassificationResponse::SampleID, "sample_id"),
      utils::Field("QZID", &ClassificationResponse::QZID, "qzid"));
};

// The error part of a report or upload answer.
struct QZAPIError {
  int64_t ErrCode = 0;
  std::string ErrMsg;
  std::string XQZDebugHeader;

  // The record's own compact JSON: {"error_code":..,"error_msg":..,"X-Qz-Debug":..}.
  std::string Error() const;

  static constexpr std::string_view kTypeName = "api.QZAPIError";
  static constexpr auto kFields = std::make_tuple(utils::Field("ErrCode", &QZAPIError::ErrCode, "error_code"),
                                                  utils::Field("ErrMsg", &QZAPIError::ErrMsg, "error_msg"),
                                                  utils::Field("XQZDebugHeader", &QZAPIError::XQZDebugHeader, "X-Qz-Debug"));
};

// The whole answer to a report post or a sample upload: the error members at the top
// level, then "Response". A refusal when ErrCode is not 0; Error() is the QZAPIError's.
struct QZAPIResponse : QZAPIError {
  ClassificationResponse Response;

  static constexpr std::string_view kTypeName = "api.QZAPIResponse";
  static constexpr auto kFields = std::make_tuple(utils::Embedded<QZAPIError>("QZAPIError"),
                                                  utils::Field("Response", &QZAPIResponse::Response));
};

// The error object of an object-API answer. The last three fields are first filled from
// the answer's header, status code and status line; an "error" object carrying the same
// keys overrides them.
struct QZTesselAPIError {
  std::string Type;
  int64_t Code = 0;
  std::string Message;
  std::string XQZDebugHeader;
  int64_t DebugHTTPCode = 0;
  std::string DebugHTTPStatus;

  // The record's own compact JSON, six members in field order.
  std::string Error() const;

  static constexpr std::string_view kTypeName = "api.QZTesselAPIError";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("Type", &QZTesselAPIError::Type, "type"), utils::Field("Code", &QZTesselAPIError::Code, "code"),
      utils::Field("Message", &QZTesselAPIError::Message, "message"),
      utils::Field("XQZDebugHeader", &QZTesselAPIError::XQZDebugHeader, "X-Qz-Debug"),
      utils::Field("DebugHTTPCode", &QZTesselAPIError::DebugHTTPCode, "DebugHTTPCode"),
      utils::Field("DebugHTTPStatus", &QZTesselAPIError::DebugHTTPStatus, "DebugHTTPStatus"));
};

// The user's scan session object.
struct ScanSessionData {
  std::string Id;
  std::string ScanState;  // FINISH ends the wait for the external scanner
  std::string Locale;
  std::string ScannerType;  // external scanner type; empty or KALMORIA: none
  std::string ScannerURL;
  bool IsCompressed = false;
  std::string AttackID;
  bool IsSamplingPhase = false;

  static constexpr std::string_view kTypeName = "api.ScanSessionData";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("Id", &ScanSessionData::Id, "id"), utils::Field("ScanState", &ScanSessionData::ScanState, "scan_state"),
      utils::Field("Locale", &ScanSessionData::Locale, "locale"),
      utils::Field("ScannerType", &ScanSessionData::ScannerType, "scanner_type"),
      utils::Field("ScannerURL", &ScanSessionData::ScannerURL, "scanner_url"),
      utils::Field("IsCompressed", &ScanSessionData::IsCompressed, "is_compressed"),
      utils::Field("AttackID", &ScanSessionData::AttackID, "attack_id"),
      utils::Field("IsSamplingPhase", &ScanSessionData::IsSamplingPhase, "is_sampling_phase"));
};

// The whole object-API answer for a scan session: "error", then the session's members at
// the top level.
struct QZTesselAPIScanSessionData : ScanSessionData {
  QZTesselAPIError Error;

  static constexpr std::string_view kTypeName = "api.QZTesselAPIScanSessionData";
  static constexpr auto kFields = std::make_tuple(utils::Field("Error", &QZTesselAPIScanSessionData::Error, "error"),
                                                  utils::Embedded<ScanSessionData>("ScanSessionData"));
};

}  // namespace api
