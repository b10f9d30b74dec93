// Scan-session queries. The user token names the scan session, an object of the
// backend's object API: the external scanner reads its settings once at start-up and its
// scan state repeatedly while it runs. The queries run on their caller's task.
//
// The request's path is the user token and its query carries the credential, so error
// texts name the query, never the URL.
#pragma once

#include <string>

#include "qz_scanner/api/api_data.h"
#include "qz_scanner/http/http_client.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/url.h"

namespace api {

// The session's "scan_state"; empty with the error on failure.
base::Result<std::string> FetchScanSessionState();

// The session's settings for the given fields. `values` gains access_token and format
// "json" (replacing any the caller gave). `out` is filled as far as the answer was
// decoded, also when the result is an error.
base::Status FetchScanSessionData(utils::FormValues values, ScanSessionData& out);

// GETs the complete URL and decodes the object-API answer into `out`. `description`
// names the query in error texts.
base::Status getScanSessionDataFromURL(const std::string& url, const std::string& description, ScanSessionData& out);

// Decodes one object-API answer for a scan session (its status, the "X-Qz-Debug" header
// and the JSON body) into `out`, filled as far as the body was decoded. Fails on a body
// that is not the session's JSON, or on an answer that is not 200 or carries an error code.
base::Status decodeScanSessionAnswer(const http::HttpResponse& answer, ScanSessionData& out);

}  // namespace api
