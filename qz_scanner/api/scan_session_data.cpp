/*
 * Fetches the user's scan session from the backend's object API with a request whose path is the
 * escaped user token and whose query is the form values. getScanSessionDataFromURL sends the
 * request and passes the answer to decodeScanSessionAnswer. That function fills the session record
 * and turns a JSON failure, a status other than 200, or a nonzero "error" code into an error.
 * FetchScanSessionState asks only for the scan_state field; FetchScanSessionData adds the access
 * token and format to the caller's values.
 */
#include "qz_scanner/api/scan_session_data.h"

#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/http/http_client.h"
#include "qz_scanner/utils/json.h"

namespace api {

namespace {

std::string sessionURL(const utils::FormValues& values) {
  // The token is the path's one segment, escaped as a segment (a space is %20, not "+").
  // Appended piece by piece: GCC 12 warns falsely of overlapping copies (-Wrestrict) for a
  // literal prepended to a temporary string at -O3.
  std::string path = "/";
  path += utils::PathEscape(run::Current().userToken().Get());
  std::string url = run::BackendURL(path);
  url += '?';
  url += utils::EncodeForm(values);
  return url;
}

}  // namespace

base::Status getScanSessionDataFromURL(const std::string& url, const std::string& description, ScanSessionData& out) {
  http::HttpRequest request;
  request.url = url;
  request.description = description;
  auto answer = http::Do(request, config::BackendHTTPOptions());
  if (!answer) {
    // A transport failure clears the output, so the caller never sees a previous session's fields.
    out = ScanSessionData{};
    return std::unexpected(answer.error());
  }
  return decodeScanSessionAnswer(*answer, out);
}

base::Status decodeScanSessionAnswer(const http::HttpResponse& answer, ScanSessionData& out) {
  QZTesselAPIScanSessionData data;
  // Filled in from the answer first, so these details reach the error text even when the body has
  // no "error" object or is not JSON.
  data.Error.XQZDebugHeader = answer.Header("X-Qz-Debug");
  data.Error.DebugHTTPCode = answer.statusCode;
  data.Error.DebugHTTPStatus = answer.status;

  if (auto st = utils::FromJSON(answer.body, data); !st) {
    // Copied out even when decoding fails, so out always comes from this answer rather than an
    // earlier one.
    out = static_cast<const ScanSessionData&>(data);
    return base::Fail("JSON error: [" + st.error().message() + "], Debug info: [" + data.Error.Error() + "]");
  }
  out = static_cast<const ScanSessionData&>(data);
  // Both conditions must hold; for example, a 500 whose "error" code is 0 still fails, with the
  // debug record's text.
  if (answer.statusCode == 200 && data.Error.Code == 0) return {};
  return base::Fail(data.Error.Error());
}

base::Result<std::string> FetchScanSessionState() {
  utils::FormValues values{{"access_token", {config::QZAppAccessToken()}}, {"fields", {"scan_state"}}};
  ScanSessionData data;
  if (auto st = getScanSessionDataFromURL(sessionURL(values), "the scan session state query", data); !st)
    return std::unexpected(st.error());
  return data.ScanState;
}

base::Status FetchScanSessionData(utils::FormValues values, ScanSessionData& out) {
  // Assigned rather than inserted, so any access_token or format the caller passed is replaced.
  values["access_token"] = {config::QZAppAccessToken()};
  values["format"] = {"json"};
  return getScanSessionDataFromURL(sessionURL(values), "the scan session data query", out);
}

}  // namespace api
