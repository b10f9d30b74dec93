#include "qz_scanner/http/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/platform/system_proxy.h"

namespace http {

namespace {

// OpenSSL reads the configuration file of the directory compiled into it (OPENSSLDIR) the
// first time it is used, unless told otherwise first. On Windows that directory may be one an
// ordinary user can create, so anyone on the machine could plant a configuration that this
// program then loads. The program configures OpenSSL itself: loading is turned off during
// static initialisation, before main and so before any use of OpenSSL (the sealed values,
// the hashes, curl); the handle pool's one-time initialisation repeats it before curl's.
bool disableOpenSSLConfigFile() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }
[[maybe_unused]] const bool openSSLConfigFileOff = disableOpenSSLConfigFile();

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Idle easy handles, each keeping its own connections alive for the next request.
class HandlePool {
 public:
  static HandlePool& Get() {
    static HandlePool* pool = [] {
      disableOpenSSLConfigFile();
      curl_global_init(CURL_GLOBAL_DEFAULT);
      return new HandlePool;
    }();
    return *pool;
  }

  CURL* Take() {
    {
      base::MutexLock lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    base::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  base::Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

struct HandleLease {
  CURL* h = HandlePool::Get().Take();
  bool discard = false;  // not for reuse: its DNS cache holds a fixed address
  ~HandleLease() {
    if (h && discard) curl_easy_cleanup(h);
    else if (h) HandlePool::Get().Give(h);
  }
};

const char* reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Exchange {
  HttpResponse* response = nullptr;
  size_t maxBody = 0;
  bool overflow = false;
  std::FILE* file = nullptr;  // downloads stream here instead of the body
  uint64_t bytes = 0;

  // The total deadline, checked by libcurl's progress callback (at least once a second,
  // also while nothing moves).
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::milliseconds deadlineBase{0};
  uint64_t deadlineMinRate = 1;
  uint64_t maxAnnounced = UINT64_MAX;  // an announced answer beyond this gets no more time
  std::chrono::milliseconds deadlineCeiling{0};
  std::chrono::milliseconds deadline{0};  // the last deadline computed
  bool pastDeadline = false;
};

// The deadline for a transfer of `size` bytes: the base plus the size at the minimum
// rate, within the ceiling.
std::chrono::milliseconds deadlineFor(const Exchange& ex, uint64_t size) {
  const uint64_t rate = std::max<uint64_t>(ex.deadlineMinRate, 1);
  const uint64_t ceiling = ex.deadlineCeiling.count() > 0 ? static_cast<uint64_t>(ex.deadlineCeiling.count())
                                                          : static_cast<uint64_t>(INT64_MAX);
  const uint64_t base = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(ex.deadlineBase.count(), 0)), ceiling);
  // Milliseconds for the size, computed without overflow: whole seconds, then the rest.
  const uint64_t sizeMs = size / rate > ceiling / 1000 ? ceiling : (size / rate) * 1000 + (size % rate) * 1000 / rate;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ceiling, base + std::min(sizeMs, ceiling))));
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t ultotal, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  uint64_t announced = std::min<uint64_t>(static_cast<uint64_t>(std::max<curl_off_t>(dltotal, 0)), ex->maxAnnounced);
  uint64_t size = std::max<uint64_t>(announced, static_cast<uint64_t>(std::max<curl_off_t>(ultotal, 0)));
  ex->deadline = deadlineFor(*ex, size);
  if (std::chrono::steady_clock::now() - ex->started <= ex->deadline) return 0;
  ex->pastDeadline = true;
  return 1;  // aborts the transfer
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a redirect or a 100 Continue): start the headers afresh.
    ex->response->headers.clear();
    auto sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    ex->response->status = rest;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    ex->response->headers[lower(line.substr(0, colon))] = std::string(value);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->file) {
    if (std::fwrite(data, 1, len, ex->file) != len) return 0;
    ex->bytes += len;
    return len;
  }
  if (ex->response->body.size() + len > ex->maxBody) {
    ex->overflow = true;
    return 0;  // aborts the transfer
  }
  ex->response->body.append(data, len);
  return len;
}

// Opens a file for reading; the path is UTF-8 text.
std::FILE* openForReading(const std::string& path) {
#if defined(_WIN32)
  // The C runtime's narrow open would read the path in the ANSI code page.
  const std::filesystem::path native(std::u8string(path.begin(), path.end()));
  return _wfopen(native.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// A streamed request body being sent: the part and the offset in it that come next.
struct BodyStream {
  const std::vector<HttpBodyPart>* parts = nullptr;
  size_t part = 0;
  uint64_t offset = 0;
  std::FILE* file = nullptr;  // the file of the current part, once opened
  std::string error;          // why the body could not be read

  ~BodyStream() { closeFile(); }
  void closeFile() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }

  static uint64_t Length(const std::vector<HttpBodyPart>& parts) {
    uint64_t n = 0;
    for (const auto& p : parts) n += p.filePath.empty() ? p.bytes.size() : p.fileSize;
    return n;
  }
};

size_t onBodyRead(char* buf, size_t size, size_t n, void* user) {
  auto* body = static_cast<BodyStream*>(user);
  const size_t room = size * n;
  size_t filled = 0;
  while (filled < room && body->part < body->parts->size()) {
    const HttpBodyPart& part = (*body->parts)[body->part];
    const uint64_t length = part.filePath.empty() ? part.bytes.size() : part.fileSize;
    if (body->offset == length) {
      body->closeFile();
      ++body->part;
      body->offset = 0;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(room - filled, length - body->offset));
    if (part.filePath.empty()) {
      std::memcpy(buf + filled, part.bytes.data() + body->offset, want);
      filled += want;
      body->offset += want;
      continue;
    }
    if (body->file == nullptr) {
      body->file = openForReading(part.filePath);
      if (body->file == nullptr) {
        body->error = "cannot open the file to send";
        return CURL_READFUNC_ABORT;
      }
    }
    const size_t got = std::fread(buf + filled, 1, want, body->file);
    if (got == 0) {
      body->error = std::ferror(body->file) ? "cannot read the file to send" : "the file to send ended early";
      return CURL_READFUNC_ABORT;
    }
    filled += got;
    body->offset += got;
  }
  return filled;
}

// Back to the start of the body, when libcurl must send it again (a redirect that keeps
// the method); nothing else is asked of it.
int onBodySeek(void* user, curl_off_t offset, int origin) {
  auto* body = static_cast<BodyStream*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  body->closeFile();
  body->part = 0;
  body->offset = 0;
  body->error.clear();
  return CURL_SEEKFUNC_OK;
}

// The handle's curl_slist options, freed once the transfer is over.
struct HandleLists {
  curl_slist* resolve = nullptr;
  ~HandleLists() { curl_slist_free_all(resolve); }
};

// Where the request goes: straight to a fixed address, or through the system's proxy.
void setRoute(CURL* h, const std::string& url, const HttpOptions& options, HandleLists& lists) {
  if (!options.connectAddress.empty()) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    CURLU* parsed = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      lists.resolve = curl_slist_append(nullptr, (std::string(host) + ":" + port + ":" + options.connectAddress).c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, lists.resolve);
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    // A redirect could lead elsewhere: a fixed address is never left.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    return;
  }
  if (auto proxy = platform::SystemProxyFor(url)) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
}

void setCommon(CURL* h, const HttpOptions& options, Exchange& ex) {
  ex.deadlineBase = options.deadlineBase;
  ex.deadlineMinRate = options.deadlineMinRate;
  ex.deadlineCeiling = options.totalTimeout;
  ex.deadline = deadlineFor(ex, 0);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string_view roots = options.caRootsPEM;
  if (!roots.empty()) {
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else {
#if defined(_WIN32)
    // curl for Windows carries no CA bundle or path: the system's roots are the machine's
    // certificate store.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.stallTimeout).count())));
  // The ceiling, enforced by libcurl itself as well.
  if (options.totalTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
}

std::string transportError(const std::string& description, CURLcode rc, const char* detail, const Exchange& ex) {
  std::string text = description.empty() ? "request" : description;
  text += " failed: ";
  if (ex.pastDeadline) {
    text += "no complete answer within the request's deadline of " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ex.deadline).count()) + " s";
    return text;
  }
  text += (detail && *detail) ? detail : curl_easy_strerror(rc);
  return text;
}

void finishStatus(CURL* h, HttpResponse& response) {
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.statusCode);
  std::string code = std::to_string(response.statusCode);
  // HTTP/1.1 servers may omit the reason phrase; keep the "<code> <reason>" shape.
  if (response.status.empty() || response.status == code) {
    const char* reason = reasonPhrase(response.statusCode);
    response.status = *reason ? code + " " + reason : code;
  }
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

base::Result<HttpResponse> Do(const HttpRequest& request, const HttpOptions& options) {
  HandleLease lease;
  if (!lease.h) return base::Fail(request.description + " failed: cannot create an HTTP handle");
  CURL* h = lease.h;
  HttpResponse response;
  Exchange ex{&response, options.maxBody};
  // An answer larger than maxBody is refused anyway: its announced length adds no time.
  ex.maxAnnounced = options.maxBody;
  setCommon(h, options, ex);
  HandleLists lists;
  setRoute(h, request.url, options, lists);
  lease.discard = !options.connectAddress.empty();
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  BodyStream stream;
  stream.parts = &request.streamedBody;
  if (request.method == "POST" && !request.streamedBody.empty()) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onBodyRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &stream);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onBodySeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &stream);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(BodyStream::Length(request.streamedBody)));
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip before a body.
  if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (ex.overflow) {
    return base::Fail(request.description + " failed: the answer exceeds " + std::to_string(options.maxBody) +
                      " bytes");
  }
  if (rc != CURLE_OK && !stream.error.empty()) {
    return base::Fail((request.description.empty() ? std::string("request") : request.description) +
                      " failed: " + stream.error);
  }
  if (rc != CURLE_OK) return base::Fail(transportError(request.description, rc, detail, ex));
  finishStatus(h, response);
  return response;
}

base::Result<DownloadResult> DownloadToFile(const std::string& url, const std::string& path,
                                            const std::string& description, const HttpOptions& options) {
#if defined(_WIN32)
  // The path is UTF-8 text; the C runtime's narrow open would read it in the ANSI code page.
  const std::filesystem::path native(std::u8string(path.begin(), path.end()));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(_wfopen(native.c_str(), L"wb"), std::fclose);
#else
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
#endif
  if (!file) return base::Fail("cannot create the download file");

  HandleLease lease;
  if (!lease.h) return base::Fail(description + " failed: cannot create an HTTP handle");
  CURL* h = lease.h;
  HttpResponse response;
  Exchange ex{&response, 0};
  ex.file = file.get();
  setCommon(h, options, ex);
  HandleLists lists;
  setRoute(h, url, options, lists);
  lease.discard = !options.connectAddress.empty();
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Fail on an error status before any body is written to the file.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  DownloadResult result;
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    finishStatus(h, response);
    result.statusCode = response.statusCode;
    result.status = response.status;
    return result;
  }
  if (rc != CURLE_OK) return base::Fail(transportError(description, rc, detail, ex));
  if (std::fflush(file.get()) != 0) return base::Fail("writing the download file failed");
  finishStatus(h, response);
  result.statusCode = response.statusCode;
  result.status = response.status;
  result.bytes = ex.bytes;
  return result;
}

}  // namespace http
