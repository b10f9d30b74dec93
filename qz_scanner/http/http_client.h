// The HTTPS client every backend request goes through (configuration, reports, samples,
// scan sessions, downloads, the duplicate-instance check), over libcurl with OpenSSL.
//
// - Server certificates are always verified: against the PEM roots the caller names in
//   the options, or the system's roots when it names none (on Windows the machine's
//   certificate store).
// - Proxy: the one the user's system settings name (platform/system_proxy.h: on Windows the
//   Internet settings); where they name none, libcurl's variables (https_proxy, no_proxy,
//   ...) as libcurl honours them. A request to a fixed address (`connectAddress`) uses none.
// - Connections are kept alive: idle handles, each with its connection cache, are
//   pooled and reused across requests from any task.
// - Time limits: the backend contract sets none, but neither a backend that never answers
//   nor one (or a proxy) that trickles may hold the run for ever. Connection set-up (TCP
//   and TLS) is bounded by `connectTimeout`; a transfer that moves no byte for
//   `stallTimeout` is abandoned; and every request has a total deadline, generous and
//   scaled to its size: `deadlineBase` (5 minutes: reports, the configuration, scan-session
//   queries), plus the time the request body (an upload) and the answer's announced length
//   (a download) take at `deadlineMinRate` (16 KiB/s), never more than `totalTimeout`
//   (2 hours; callers set less: 30 minutes for the external scanner's download, seconds
//   for the duplicate-instance check). A request past its deadline fails with an error
//   that says so.
// - Answers are read into a buffer capped at `maxBody`; a larger answer is an error.
// - Error texts name the request by the caller's `description`, never by its URL, which
//   may carry the credential or the user token.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz_scanner/base/error.h"

namespace http {

using namespace std::chrono_literals;

struct HttpOptions {
  std::string_view caRootsPEM;  // empty: the system's roots; must outlive the request
  std::chrono::milliseconds connectTimeout = 15s;
  std::chrono::milliseconds stallTimeout = 30s;
  std::chrono::milliseconds deadlineBase = 5min;  // the deadline of a request of no size
  uint64_t deadlineMinRate = 16 * 1024;           // bytes per second that extend it
  std::chrono::milliseconds totalTimeout = 2h;    // the deadline's ceiling, whatever the size; 0: none
  size_t maxBody = 16u << 20;
  // When set ("127.0.0.1"), the URL's host is reached at this address, whatever it resolves
  // to, and never through a proxy (the duplicate-instance check of the loopback server).
  std::string connectAddress;
};

// One piece of a streamed request body: `bytes` as they are, or, when `filePath` is set,
// the first `fileSize` bytes of that file, read as they are sent.
struct HttpBodyPart {
  std::string bytes;
  std::string filePath;  // UTF-8
  uint64_t fileSize = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, the body instead of `body`: its parts one after the other, streamed
  // with their total length announced, so that a large upload (a sample) is never held in
  // memory. A file that ends before its `fileSize` fails the request.
  std::vector<HttpBodyPart> streamedBody;
  std::string description;  // how errors name this request, e.g. "the configuration request"
};

struct HttpResponse {
  long statusCode = 0;
  std::string status;  // "404 Not Found"
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;

  // The header's value, or empty when absent (case-insensitive name).
  std::string Header(std::string_view name) const;
};

// Sends one request and reads the whole answer. Safe to call from any task.
base::Result<HttpResponse> Do(const HttpRequest& request, const HttpOptions& options = {});

// Streams a GET answer of status 200 into `path` (created or truncated), never holding
// it in memory. Only https is fetched, redirects included. Returns the status of the
// answer; a status other than 200 leaves the file empty and is returned, not failed.
struct DownloadResult {
  long statusCode = 0;
  std::string status;
  uint64_t bytes = 0;
};
base::Result<DownloadResult> DownloadToFile(const std::string& url, const std::string& path,
                                            const std::string& description, const HttpOptions& options);

}  // namespace http
