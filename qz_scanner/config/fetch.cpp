/*
 * Fetches the scanner configuration from the backend with one GET, the application credential in
 * its query, and decodes the JSON body into `config`.
 */
#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/url.h"
#include "qz_scanner/utils/utils_debug.h"

namespace config {

base::Status fetchScannerConfigUpdates(std::string_view backendHost, ScannerConfig& config) {
  // The query carries the credential: errors name the request, never its URL.
  utils::FormValues query{{"access_token", {QZAppAccessToken()}}, {"format", {"json"}}};
  http::HttpRequest request;
  request.url = BackendURL(backendHost, "/malware.qzscannerconfig") + "?" + utils::EncodeForm(query);
  request.description = "GET the scanner configuration";
  auto answer = http::Do(request, BackendHTTPOptions());
  if (!answer) return std::unexpected(answer.error());
  // Any other status, a redirect included, fails with the status text, and the body is not
  // decoded.
  if (answer->statusCode != 200) return base::Fail("Server responded with an error. [" + answer->status + "]");

  utils::LogMsg("Fetched config data: ", answer->body);
  // A body that does not decode into ScannerConfig fails the fetch, and with it Init.
  return utils::FromJSON(answer->body, config);
}

}  // namespace config
