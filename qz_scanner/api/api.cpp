/*
 * Posts reports to the backend, either through the run's queue, drained by one detached poster
 * task, or directly, and queues error reports. Init counts the poster in the run's report wait
 * group before starting it, and the poster's exit counts it down. Shutdown closes the queue so the
 * poster's Recv loop can end, then waits on that count. PostReport builds the form with
 * getPostParams, wraps it with getReportRequest, tries twice and decodes a 200 answer with
 * getQZAPIResponse.
 */
#include "qz_scanner/api/api.h"

#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/wait_group.h"

namespace api {

// Looked up in the run context current at the call; Init and ApiWork keep a copy of this handle,
// so their count stays with the run they began in.
utils::WaitGroup& apiWaiter() { return run::Current().reportWork(); }

namespace {

struct ErrorReport {
  std::string Error;
  static constexpr std::string_view kTypeName = "api.ErrorReport";
  static constexpr auto kFields = std::make_tuple(utils::Field("Error", &ErrorReport::Error));
};

// Posts one report at a time until Recv yields nothing; a failed post is only logged, so that
// report is lost and the loop goes on to the next.
void startReporting(utils::Channel<ScannerReport>& queue) {
  while (auto report = queue.Recv()) {
    auto result = PostReport(report->ReportType, report->ReportData);
    if (!result) utils::LogError(result.error().message());
  }
}

}  // namespace

utils::Channel<ScannerReport>& ReportChan() { return run::Current().reportQueue(); }

void Init() {
  utils::WaitGroup waiter = apiWaiter();
  // Raised before the task starts: if the task raised it itself, a Shutdown right after Init could
  // see zero and return while the poster is still running.
  waiter.Add(1);
  utils::Channel<ScannerReport>& queue = ReportChan();
  // However the poster ends, Shutdown's wait is not left waiting for it.
  auto started = utils::StartDetachedTask("The report poster", [&queue, waiter] {
    utils::CountDownOnExit done(waiter);
    startReporting(queue);
  });
  // When the task could not start, nothing would ever count down, so the Add is undone here and
  // Shutdown returns at once.
  if (!started) {
    utils::LogError(started.error().message());
    waiter.Done();
  }
}

void Shutdown() {
  // Closed first: the poster leaves its loop only when Recv ends, so waiting before closing would
  // not return while the poster runs.
  ReportChan().Close();
  apiWaiter().Wait();
  utils::LogMsg("Shutting down the API network connections");
}

// Fails only when the data cannot be turned into JSON; the user token, access token and machine ID
// are read again at each call.
base::Result<utils::FormValues> getPostParams(std::string_view reportType, const utils::AnyValue& data) {
  auto json = utils::ToJSON(data);
  if (!json) return std::unexpected(json.error());
  return utils::FormValues{
      {"report_type", {std::string(reportType)}},
      {"report_data", {*json}},
      {"user_token", {run::Current().userToken().Get()}},
      {"version", {"1.1"}},
      {"access_token", {config::QZAppAccessToken()}},
      {"mid", {run::Current().settings().MachineID}},
      {"format", {"json"}},
  };
}

base::Result<QZAPIResponse> getQZAPIResponse(const http::HttpResponse* answer) {
  if (answer == nullptr) return base::Fail("Received a null QZ HTTP response");
  QZAPIResponse response;
  // A body that does not decode into the record fails as a whole, before ErrCode is looked at.
  if (auto st = utils::FromJSON(answer->body, response); !st) return std::unexpected(st.error());
  if (response.ErrCode != 0) {
    // The debug header is added only on a refusal, so it appears in the JSON text that Error()
    // makes from the record.
    response.XQZDebugHeader = answer->Header("X-Qz-Debug");
    return base::Fail(response.Error());
  }
  return response;
}

http::HttpRequest getReportRequest(const utils::FormValues& form) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = run::BackendURL("/malware.ScanReports");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = utils::EncodeForm(form);
  request.description = "POST the report";
  return request;
}

base::Result<QZAPIResponse> PostReport(std::string_view reportType, const utils::AnyValue& data) {
  // Counted for the whole post, so Shutdown also waits for direct posts made outside the poster.
  ApiWork work;
  auto form = getPostParams(reportType, data);
  if (!form) return std::unexpected(form.error());

  const http::HttpRequest request = getReportRequest(*form);
  const auto options = config::BackendHTTPOptions();

  base::Error last;
  // Two attempts with no pause between them; for example, a transport failure followed by a 503
  // returns the 503 message. A 200 ends the loop whatever its body holds.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = http::Do(request, options);
    if (!answer) {
      utils::LogWarn(answer.error().message(), ". Retrying...");
      last = answer.error();
      continue;
    }
    if (answer->statusCode != 200) {
      last = base::Error("Server returned [" + std::to_string(answer->statusCode) + "] status");
      utils::LogError("Failed to post the report: ", std::string(reportType), " ", data);
      continue;
    }
    return getQZAPIResponse(&*answer);
  }
  return std::unexpected(last);
}

void ReportError(const base::Error& error, const std::source_location& where) {
  if (error.message().empty()) {
    utils::LogError(utils::LogAt(where, "There was no error to report!"));
    return;
  }
  utils::LogError(utils::LogAt(where, "Location: "), utils::GetCallerFileLineString(where), " Error: ",
                  error.message());
  // Logged before queuing, so the error is on record even if the queued report is dropped or its
  // post fails.
  ReportChan().Send(ScannerReport{std::string(SCANNER_ERROR), ErrorReport{error.message()}});
}

}  // namespace api
