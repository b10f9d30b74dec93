// Report posting and sample upload.
//
// Every step of a run reaches the backend as a typed report: a report type and a data
// record, posted as a form to "/malware.ScanReports". Reports either go through
// ReportChan (first in first out, room for 10; senders block while it is full), drained
// by the single poster task that Init starts, or are posted directly with PostReport when
// the caller needs the answer (classification) or must not wait (statistics).
//
// The queue and the count of report work belong to the run context (run/run.h): apiWaiter
// counts the running poster and every PostReport or SendSample in progress; Shutdown
// closes the queue and waits for it to reach zero.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "qz_scanner/api/api_data.h"
#include "qz_scanner/http/http_client.h"
#include "qz_scanner/utils/any_value.h"
#include "qz_scanner/utils/channel.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/url.h"
#include "qz_scanner/utils/wait_group.h"

namespace api {

// The run's report queue. Exists with the run context, so reports queued before the
// poster starts wait there; a send after Shutdown has closed it is dropped.
utils::Channel<ScannerReport>& ReportChan();

// Starts the poster task, which drains the queue of the run context current now.
void Init();

// Closes the report queue and returns once the poster has posted what was queued and every
// post and upload in progress has finished. At once when the poster never started.
void Shutdown();

// Posts one report now, outside the queue, from any task: two attempts straight after each
// other on a transport failure or a status other than 200. A 200 answer is decoded;
// a refusal ("error_code" not 0) is returned as the error with the QZAPIError's JSON text.
base::Result<QZAPIResponse> PostReport(std::string_view reportType, const utils::AnyValue& data);

// The seven form values of a report: report_type, report_data (JSON; "null" without
// data), user_token, version "1.1", access_token, mid and format "json".
base::Result<utils::FormValues> getPostParams(std::string_view reportType, const utils::AnyValue& data);

// The report post of a form: URL-encoded to "/malware.ScanReports".
http::HttpRequest getReportRequest(const utils::FormValues& form);

// Decodes a 200 answer of a report post or a sample upload.
base::Result<QZAPIResponse> getQZAPIResponse(const http::HttpResponse* answer);

// Logs the error with the caller's location and queues it as a "SCANNER_ERROR" report
// whose data is {"Error": <text>}. Blocks while the queue is full; never fails. An error
// without text is not reported: "There was no error to report!" is logged instead.
void ReportError(const base::Error& error, const std::source_location& where = std::source_location::current());

// Compresses the file into a file of its own in the run's working directory (a fresh name
// with the upload's extension, so that uploads at the same time never share one) and
// uploads it with the report form as a multipart post (file part "sample_file" first,
// named `uploadName`). One attempt.
// Refused with "File work refused: the scan has stopped" once the run has stopped its file
// work (file_work.h); an upload under way holds that gate until it has been sent.
base::Status SendSample(std::string_view reportType, const utils::AnyValue& data, const std::string& path,
                        const std::string& uploadName);

// The prepared multipart request for a sample upload: the file part first, then one text
// part per form value, with a random boundary. The body is streamed: the file's bytes are
// read from `path` while the request is sent, never held in memory.
base::Result<http::HttpRequest> getSampleUploadRequest(const std::string& url, const utils::FormValues& values,
                                                       const std::string& fieldName,
                                                       const std::string& uploadName, const std::string& path);

// apiWaiter: the counter of the poster and the posts and uploads in progress. ApiWork
// counts one piece of work for its lifetime.
utils::WaitGroup& apiWaiter();
struct ApiWork {
  ApiWork() : waiter(apiWaiter()) { waiter.Add(1); }
  ~ApiWork() { waiter.Done(); }
  utils::WaitGroup waiter;  // a handle: the count of the run this work began in
  ApiWork(const ApiWork&) = delete;
  ApiWork& operator=(const ApiWork&) = delete;
};

}  // namespace api
