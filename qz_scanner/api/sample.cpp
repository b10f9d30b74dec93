#include <filesystem>
#include <fstream>
#include <random>

#include "qz_scanner/api/api.h"
#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/safe_removal.h"
#include "qz_scanner/utils/file_work.h"
#include "qz_scanner/utils/gzip_writer.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/work_files.h"
#include "qz_scanner/utils/utils_debug.h"

namespace api {

namespace {

// The backend takes no sample larger than this.
constexpr std::uintmax_t kMaxSampleBytes = 512u << 20;

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b;
  for (int i = 0; i < 60; ++i) b += kHex[rng() & 0xf];
  return b;
}

// Quotes a form name or file name inside a Content-Disposition header.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

}  // namespace

base::Result<http::HttpRequest> getSampleUploadRequest(const std::string& url, const utils::FormValues& values,
                                                       const std::string& fieldName,
                                                       const std::string& uploadName, const std::string& path) {
  std::ifstream file(utils::ToFsPath(path), std::ios::binary);
  if (!file) return base::Fail("open " + path + ": cannot open the file");
  std::error_code ec;
  auto size = std::filesystem::file_size(utils::ToFsPath(path), ec);
  if (ec) return base::Fail("stat " + path + ": " + ec.message());
  if (size > kMaxSampleBytes) return base::Fail("the sample exceeds " + std::to_string(kMaxSampleBytes) + " bytes");

  // The body is streamed: the file part's header, the file's bytes read as they are sent
  // (never held in memory, whatever the sample's size), then the text parts and the closing
  // boundary.
  const std::string boundary = randomBoundary();
  std::string head = "--" + boundary + "\r\n";
  head += "Content-Disposition: form-data; name=\"" + escapeQuotes(fieldName) + "\"; filename=\"" +
          escapeQuotes(uploadName) + "\"\r\n";
  head += "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n";
  for (const auto& [key, list] : values) {
    tail += "--" + boundary + "\r\n";
    tail += "Content-Disposition: form-data; name=\"" + escapeQuotes(key) + "\"\r\n\r\n";
    tail += list.empty() ? std::string() : list.front();
    tail += "\r\n";
  }
  tail += "--" + boundary + "--\r\n";

  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.streamedBody = {http::HttpBodyPart{std::move(head), {}, 0},
                          http::HttpBodyPart{{}, path, static_cast<uint64_t>(size)},
                          http::HttpBodyPart{std::move(tail), {}, 0}};
  request.description = "POST the sample";
  return request;
}

base::Status SendSample(std::string_view reportType, const utils::AnyValue& data, const std::string& path,
                        const std::string& uploadName) {
  ApiWork work;
  // No upload starts once the run has stopped its file work (a timed-out phase, shutdown);
  // one under way holds the gate until its compressed copy has been sent.
  auto fileWork = run::Current().fileWork().Begin();
  if (!fileWork) return base::Fail(utils::FileWorkRefused());
  if (!utils::IsValidFilePath(path)) return base::Fail("Unable to upload sample. Filepath is invalid");

  // A file of its own for every upload, created under a fresh name: two answers for items
  // with the same QZID and extension upload at the same time, and a shared path would mix
  // their samples. The form's file name stays the upload name.
  auto compressed = utils::CreateTempFileWithExt(run::Current().fileWork(), run::Current().settings().TempWorkingDir,
                                                 utils::Extension(uploadName));
  if (!compressed) return base::Fail("File compression failed: " + compressed.error().message());
  if (auto st = utils::CompressFileGzip(path, compressed->path()); !st) {
    std::error_code ignored;
    std::filesystem::remove(utils::ToFsPath(compressed->path()), ignored);
    return base::Fail("File compression failed: " + st.error().message());
  }

  auto form = getPostParams(reportType, data);
  if (!form) return std::unexpected(form.error());

  auto request = getSampleUploadRequest(run::BackendURL("/malware.ScanReports"), *form, "sample_file", uploadName,
                                        compressed->path());
  if (!request) return std::unexpected(base::Error::Wrap("Failed to prepare sample upload request: ", request.error()));

  auto answer = http::Do(*request, config::BackendHTTPOptions());
  if (!answer) return std::unexpected(base::Error::Wrap("Failed to send sample upload request: ", answer.error()));

  if (answer->statusCode == 200) {
    auto decoded = getQZAPIResponse(&*answer);
    if (!decoded) return std::unexpected(base::Error::Wrap("File Upload Failed. QZ_API_ERROR: ", decoded.error()));
    utils::LogMsg("Successfully uploaded the file: ", compressed->path());
    return {};
  }
  return base::Fail("File Upload failed. Server returned [" + std::to_string(answer->statusCode) + "] status");
}

}  // namespace api
