// The record of what the development backend received: one SQLite database, written by the
// request handlers and read back by `qz_devbackend --dump`.
//
// Tables (a sequence number per row, times in UTC as 2024-05-01T12:00:00.123Z):
//   requests        every request: method, route, name (file name or user token), the raw
//                   query with the access_token value masked, answered status, whether the
//                   credential matched (null when the route does not check it)
//   reports         one row per report post: encoding ("form" or "multipart"), the form keys
//                   in the order received, each form value in its own column (report_type,
//                   report_data, user_token, version, mid, format), access_token_ok, the
//                   decoded report_data (canonical JSON, null when it is not JSON), and the
//                   answer: status, error_code, answer_status, action, qzid, sample_id
//   samples         the uploaded sample of a multipart report: file name, content type,
//                   size, MD5 of the bytes as received, MD5 of their gunzipped content, bytes
//   session_queries every scan-session query: token, masked query, query keys, fields,
//                   access_token_ok, status, the scan_state answered
// The credential itself is never stored.
//
// Thread safety: one connection, every statement under one mutex, so the handlers of
// concurrent requests may call any method. WAL journal, so a dump can read while the
// server writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz_scanner/base/error.h"
#include "qz_scanner/base/mutex.h"
#include "tools/devbackend/verdicts.h"

struct sqlite3;

namespace devbackend {

struct RequestRecord {
  std::string method;
  std::string route;  // "config", "report", "session", "file", "unknown"
  std::string name;
  std::string maskedQuery;
  int status = 0;  // 0: never answered (the hang fault)
  std::optional<bool> accessTokenOK;
};

struct ReportRecord {
  std::string route;
  std::string encoding;  // "form" or "multipart"
  std::vector<std::string> formKeys;
  std::optional<std::string> reportType, reportData, userToken, version, mid, format;
  bool accessTokenOK = false;
  int status = 0;
  int64_t errorCode = 0;
  std::optional<Classification> answer;  // none for answers without a classification
};

struct SampleRecord {
  std::string fileName;
  std::string contentType;
  std::string_view bytes;
};

struct SessionQueryRecord {
  std::string token;
  std::string maskedQuery;
  std::vector<std::string> keys;
  std::optional<std::string> fields;
  bool accessTokenOK = false;
  int status = 0;
  std::optional<std::string> scanState;
};

class Store {
 public:
  // Opens (and with `create`, creates) the database and its tables. An existing database
  // is appended to.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, bool create);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Status RecordRequest(const RequestRecord& record);
  // Returns the report's sequence number.
  base::Result<int64_t> RecordReport(const ReportRecord& record, const std::optional<SampleRecord>& sample);
  base::Status RecordSessionQuery(const SessionQueryRecord& record);

  // Everything stored, as one document: {"requests": [...], "reports": [...],
  // "verdicts": [...], "samples": [...], "session_queries": [...]}.
  base::Result<nlohmann::ordered_json> DumpJSON();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Status exec(const char* sql) REQUIRES(mutex_);

  base::Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_);  // one connection, used by one request at a time
};

// The dump's document as text lines for a reader.
std::string FormatDump(const nlohmann::ordered_json& dump);

}  // namespace devbackend
