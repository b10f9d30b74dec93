// The backend's answers, each through the decoder the program uses: the first byte picks
// the answer, the second the HTTP status it came with, the rest is the body.
//   0  the configuration object (fetchScannerConfigUpdates)
//   1  the answer to a report post or a sample upload, the classification inside it
//   2  the classification record alone
//   3  the scan-session object
//   4  the /identify answer of a running instance (the duplicate-instance check)
#include "fuzz/fuzz_support.h"
#include "qz_scanner/api/api.h"
#include "qz_scanner/api/scan_session_data.h"
#include "qz_scanner/config/scanner_config.h"
#include "qz_scanner/duplicate_instance.h"
#include "qz_scanner/utils/json.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

http::HttpResponse answerOf(uint8_t statusPick, std::string_view body) {
  static constexpr long kStatuses[] = {200, 200, 200, 400, 403, 404, 500, 503};
  http::HttpResponse answer;
  answer.statusCode = kStatuses[statusPick % std::size(kStatuses)];
  answer.status = std::to_string(answer.statusCode) + " Status";
  if (statusPick & 0x80) answer.headers["x-qz-debug"] = "debug-id";
  answer.body = std::string(body);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput || size < 2) return -1;
  qz_fuzz::QuietReports();
  const http::HttpResponse answer = answerOf(data[1], qz_fuzz::Text(data + 2, size - 2));
  switch (data[0] % 5) {
    case 0: {
      config::ScannerConfig cfg;
      (void)utils::FromJSON(answer.body, cfg);
      (void)cfg.Chrome.GetScanDirectories("/home/fuzz");
      break;
    }
    case 1: {
      auto response = api::getQZAPIResponse(&answer);
      if (response) (void)utils::ToJSON(*response);
      break;
    }
    case 2: {
      api::ClassificationResponse classification;
      if (utils::FromJSON(answer.body, classification)) (void)utils::ToJSON(classification);
      break;
    }
    case 3: {
      api::ScanSessionData session;
      (void)api::decodeScanSessionAnswer(answer, session);
      break;
    }
    case 4:
      (void)qz_scanner::runningInstanceSessionID(answer.body);
      break;
  }
  return 0;
}
