#include "tools/devbackend/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "tools/devbackend/util.h"

namespace devbackend {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kJSON = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kInvalidToken = "Invalid OAuth access token";
// Buffer size passed to MHD_create_post_processor for report form bodies.
constexpr size_t kPostBufferSize = 64 * 1024;

// Decided once per request by routeOf; it selects the answer method and gives the route name
// stored with each request record.
enum class route { config, report, session, file, page, pageFile, pageSession, scanner, unknown };

const char* routeName(route r) {
  switch (r) {
    case route::config: return "config";
    case route::report: return "report";
    case route::session: return "session";
    case route::file: return "file";
    case route::page: return "page";
    case route::pageFile: return "page_file";
    case route::pageSession: return "page_session";
    case route::scanner: return "scanner";
    case route::unknown: break;
  }
  return "unknown";
}

route routeOf(std::string_view path) {
  // The order matters because the session catch-all below matches any single path element.
  // "/malware.qzscannerconfig" must be tested first, or it would be taken for a session token.
  // "/a/b" falls through to unknown, while "/files/a/b" is a file route refused later by
  // isPlainName.
  if (path == "/") return route::page;
  if (path == "/checkpoint/session") return route::pageSession;
  if (path == "/checkpoint/scanner") return route::scanner;
  if (path.starts_with("/page/")) return route::pageFile;
  if (path == "/malware.qzscannerconfig") return route::config;
  if (path == "/malware.ScanReports") return route::report;
  if (path.starts_with("/files/")) return route::file;
  if (path.starts_with("/") && path.find('/', 1) == std::string_view::npos) return route::session;
  return route::unknown;
}

std::string dumpCompact(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Error in the nested {"error": {type, code, message}} shape used by the configuration and session
// routes.
ojson objectError(const char* type, int64_t code, const char* message) {
  return ojson{{"error", {{"type", type}, {"code", code}, {"message", message}}}};
}

// Error in the flat error_code/error_msg shape of the report route. answerReport also uses it with
// code 0 as the frame of a successful answer.
ojson apiRefusal(int64_t code, const std::string& message, const std::string& debug) {
  return ojson{{"error_code", code}, {"error_msg", message}, {"X-Qz-Debug", debug}};
}

std::optional<std::string> queryValue(MHD_Connection* connection, const char* key) {
  // Returns the decoded value of the query argument; an argument that is absent gives nullopt.
  const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A file name of the files route: one plain path element.
bool isPlainName(std::string_view name, std::string_view rawPath) {
  if (name.empty() || name == "." || name == "..") return false;
  // Refuses any "/", "\" or NUL. The explicit length 3 keeps the NUL inside the set.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Refuses ".." anywhere, so a harmless "a..b" is refused as well.
  if (name.find("..") != std::string_view::npos) return false;
  // libmicrohttpd ends the decoded path at an encoded NUL; the raw path still shows it.
  for (size_t i = 0; i + 2 < rawPath.size(); ++i) {
    if (rawPath[i] == '%' && rawPath[i + 1] == '0' && rawPath[i + 2] == '0') return false;
  }
  return true;
}

// The content type of a page file, by its extension.
const char* pageContentType(std::string_view name) {
  auto endsWith = [&](std::string_view suffix) { return name.ends_with(suffix); };
  if (endsWith(".html")) return "text/html; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  if (endsWith(".svg")) return "image/svg+xml";
  if (endsWith(".png")) return "image/png";
  if (endsWith(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace

struct Server::impl {
  // One request's state: created by the URI callback, handed to every handler call through
  // the connection's context pointer, deleted when the request completes.
  struct request {
    std::string rawPath;
    std::string rawQuery;
    std::string method;
    // Set on the first handler call from the decoded URL and never changed afterwards.
    route kind = route::unknown;
    bool started = false;
    bool suspended = false;
    // Once answered, later body chunks are discarded.
    bool answered = false;  // a response was queued before the body was read

    // Report bodies.
    MHD_PostProcessor* postProcessor = nullptr;
    bool multipart = false;
    // bodyCap depends on the Content-Type. received counts every raw body byte, but tooLarge is
    // only set while a form parser exists.
    size_t bodyCap = 0;
    size_t received = 0;
    bool tooLarge = false;
    bool malformed = false;
    // The key of every form part in arrival order, duplicates included; it is stored with the
    // report record.
    std::vector<std::string> formKeys;
    std::map<std::string, std::string> values;  // first value of each text part
    bool hasSample = false;
    std::string sampleName;
    std::string sampleType;
    std::string sample;
    std::string* filling = nullptr;  // the value the post processor is filling
    // Size limit for the value being filled: kSampleCap for the sample, kFormValueCap for text
    // values.
    size_t fillingCap = 0;

    ~request() {
      // Frees the parser when answerReport never ran, for example when the client disconnected in
      // the middle of the body.
      if (postProcessor != nullptr) MHD_destroy_post_processor(postProcessor);
    }

    std::optional<std::string> value(const std::string& key) const {
      auto it = values.find(key);
      if (it == values.end()) return std::nullopt;
      return it->second;
    }
  };

  explicit impl(ServerSettings s) : settings(std::move(s)) {}

  ServerSettings settings;
  MHD_Daemon* daemon = nullptr;
  // The bound port and https://localhost:<port>: set by Start from the listening socket
  // before the daemon's threads start, read-only afterwards.
  int port = 0;
  // Substituted for "{base}" in a session's scanner_url.
  std::string base;
  // One-shot fault switches: exchange(true) returns false only for the first caller across all
  // threads, so each fault fires once per run.
  std::atomic<bool> reportStatusOnceUsed{false};
  std::atomic<bool> stateStatusOnceUsed{false};

  base::Mutex sessionMutex;
  // Per session token, the index of the next entry in that session's scanStates.
  std::map<std::string, size_t> scanStateIndex GUARDED_BY(sessionMutex);

  base::Mutex suspendMutex;
  bool stopping GUARDED_BY(suspendMutex) = false;
  // Connections held by the hang fault, kept so that Stop can resume them. stopping blocks new
  // suspensions once shutdown has begun.
  std::vector<MHD_Connection*> suspended GUARDED_BY(suspendMutex);

  // Called by libmicrohttpd before the first onRequest of each request; the pointer returned
  // becomes *context. The path is split at the first "?", and both halves keep their
  // percent-encoding.
  static void* onURI(void*, const char* uri, MHD_Connection*) {
    auto* req = new request;
    std::string_view text(uri);
    size_t mark = text.find('?');
    req->rawPath = std::string(text.substr(0, mark));
    if (mark != std::string_view::npos) req->rawQuery = std::string(text.substr(mark + 1));
    return req;
  }

  // Called once per request however it ended. It frees the request, which also destroys any
  // leftover form parser.
  static void onCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<request*>(*context);
    *context = nullptr;
  }

  static void onLog(void* cls, const char* format, va_list args) {
    // Library messages are printed only with --verbose.
    if (!static_cast<impl*>(cls)->settings.verbose) return;
    std::fputs("qz_devbackend: ", stderr);
    std::vfprintf(stderr, format, args);
  }

  // Form parser callback: collects text values and the sample file into the request passed as cls.
  static MHD_Result onPostValue(void* cls, MHD_ValueKind, const char* key, const char* filename,
                                const char* contentType, const char*, const char* data, uint64_t off, size_t size) {
    auto* req = static_cast<request*>(cls);
    std::string name = key != nullptr ? key : "";
    // Each value begins at offset 0 and goes on in pieces at growing offsets.
    if (off == 0) {
      req->formKeys.push_back(name);
      req->filling = nullptr;
      if (filename != nullptr) {
        // Only the first file part named "sample_file" is kept; any later one is ignored.
        if (name == "sample_file" && !req->hasSample) {
          req->hasSample = true;
          req->sampleName = filename;
          req->sampleType = contentType != nullptr ? contentType : "";
          req->filling = &req->sample;
          req->fillingCap = kSampleCap;
        }
      } else if (!req->values.contains(name)) {
        req->filling = &req->values[name];
        req->fillingCap = kFormValueCap;
      }
      // Later parts under a key already seen, and unexpected file parts, are listed in
      // formKeys and otherwise ignored.
    }
    if (req->filling != nullptr && size > 0) {
      // Going over the cap sets tooLarge before returning MHD_NO. MHD_post_process then fails, and
      // handle does not count that failure as malformed because tooLarge is already set.
      if (req->filling->size() + size > req->fillingCap) {
        req->tooLarge = true;
        return MHD_NO;
      }
      req->filling->append(data, size);
    }
    return MHD_YES;
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* uploadData, size_t* uploadDataSize, void** context) {
    auto* self = static_cast<impl*>(cls);
    auto* req = static_cast<request*>(*context);
    // Without a context from onURI the connection is closed.
    if (req == nullptr) return MHD_NO;
    return self->handle(connection, *req, url, method, uploadData, uploadDataSize);
  }

  MHD_Result handle(MHD_Connection* connection, request& req, const char* url, const char* method,
                    const char* uploadData, size_t* uploadDataSize) {
    // The first call carries no body. Returning MHD_YES without queueing a response asks
    // libmicrohttpd to deliver the body, if there is one.
    if (!req.started) {
      req.started = true;
      req.method = method;
      req.kind = routeOf(url);
      // The hang fault applies to every route, before any route-specific work.
      if (settings.verdicts.faults.hang) return hang(connection, req);
      if (req.kind == route::report && req.method == MHD_HTTP_METHOD_POST) return beginReport(connection, req);
      return MHD_YES;
    }
    // Only reached when Stop resumed a suspended connection; MHD_NO closes it.
    if (req.suspended) return MHD_NO;  // resumed only to be closed at shutdown
    if (req.answered) {
      *uploadDataSize = 0;
      return MHD_YES;
    }
    if (*uploadDataSize != 0) {
      // The count covers the whole body, so the cap also holds when no Content-Length was
      // declared.
      req.received += *uploadDataSize;
      if (req.postProcessor != nullptr && req.received > req.bodyCap) req.tooLarge = true;
      if (req.postProcessor != nullptr && !req.tooLarge && !req.malformed &&
          MHD_post_process(req.postProcessor, uploadData, *uploadDataSize) != MHD_YES && !req.tooLarge) {
        req.malformed = true;
      }
      *uploadDataSize = 0;  // bodies of other routes are read and dropped
      return MHD_YES;
    }
    // A call with no upload data after the first one means the body is complete, so the request is
    // answered now.
    switch (req.kind) {
      case route::config: return answerConfig(connection, req, url);
      case route::report: return answerReport(connection, req, url);
      case route::session: return answerSession(connection, req, url);
      case route::file: return answerFile(connection, req, url);
      case route::page: return answerPageFile(connection, req, "index.html");
      // The page file name is whatever follows "/page/" in the decoded URL; serveFile checks it.
      case route::pageFile: return answerPageFile(connection, req, std::string(url).substr(std::strlen("/page/")));
      case route::pageSession: return answerPageSession(connection, req);
      case route::scanner: return answerScanner(connection, req);
      case route::unknown: break;
    }
    note(req, "", 404, std::nullopt);
    return respond(connection, req, 404, dumpCompact(objectError("NotFoundException", 100, "Unknown path")), kJSON);
  }

  // The hang fault: the request stays unanswered until the client gives up or the server stops.
  MHD_Result hang(MHD_Connection* connection, request& req) {
    {
      // This lock pairs with Stop. Either stopping is already set and the connection is closed, or
      // the connection is listed before Stop resumes the list, so no hung connection is missed.
      base::MutexLock lock(suspendMutex);
      if (stopping) return MHD_NO;
      MHD_suspend_connection(connection);
      suspended.push_back(connection);
      req.suspended = true;
    }
    // A hung request is recorded with status 0, since it never gets an answer.
    note(req, "", 0, std::nullopt);
    return MHD_YES;
  }

  MHD_Result beginReport(MHD_Connection* connection, request& req) {
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    // Any Content-Type other than a "multipart/form-data" prefix gets the smaller form body cap.
    req.multipart = type != nullptr && std::strncmp(type, "multipart/form-data", 19) == 0;
    req.bodyCap = req.multipart ? kMultipartBodyCap : kFormBodyCap;
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Refuses early based on the declared Content-Length. A value that is not a number reads as 0
    // and passes, leaving the cap to the byte count in handle.
    if (length != nullptr && std::strtoull(length, nullptr, 10) > req.bodyCap) {
      req.answered = true;
      note(req, "", 413, std::nullopt);
      return respond(connection, req, 413, "request body too large\n", kText);
    }
    req.postProcessor = MHD_create_post_processor(connection, kPostBufferSize, &impl::onPostValue, &req);
    // The parser is not created for content types it does not handle, which gives the 415 answer.
    if (req.postProcessor == nullptr) {
      req.answered = true;
      note(req, "", 415, std::nullopt);
      return respond(connection, req, 415, "expected a URL-encoded or multipart form\n", kText);
    }
    return MHD_YES;
  }

  bool credentialMatches(const std::optional<std::string>& accessToken) const {
    // The comparison takes constant time; a missing token never matches.
    return accessToken && ConstantTimeEquals(*accessToken, settings.credential);
  }

  MHD_Result answerConfig(MHD_Connection* connection, request& req, const char* url) {
    (void)url;
    if (req.method != MHD_HTTP_METHOD_GET) return methodNotAllowed(connection, req);
    bool ok = credentialMatches(queryValue(connection, "access_token"));
    const Faults& faults = settings.verdicts.faults;
    int status = 200;
    std::string body;
    const char* type = kJSON;
    // Order of precedence: the status fault first, even without a valid token, then the credential
    // check, then the body fault, then the configured body.
    if (faults.configStatus) {
      status = *faults.configStatus;
      body = "injected failure\n";
      type = kText;
    } else if (!ok) {
      status = 401;
      body = dumpCompact(objectError("OAuthException", 190, kInvalidToken));
    } else if (faults.configBody) {
      body = *faults.configBody;
      type = kText;
    } else {
      body = settings.configBody;
    }
    note(req, "", status, ok);
    return respond(connection, req, status, body, type);
  }

  MHD_Result answerReport(MHD_Connection* connection, request& req, const char* url) {
    if (req.method != MHD_HTTP_METHOD_POST) return methodNotAllowed(connection, req);
    // Destroying the parser finishes parsing; a failure here means the body ended in the middle of
    // a part.
    if (req.postProcessor != nullptr) {
      if (MHD_destroy_post_processor(req.postProcessor) != MHD_YES && !req.tooLarge) req.malformed = true;
      req.postProcessor = nullptr;
    }
    if (req.tooLarge) {
      note(req, "", 413, std::nullopt);
      return respond(connection, req, 413, "request body too large\n", kText);
    }
    if (req.malformed) {
      note(req, "", 400, std::nullopt);
      return respond(connection, req, 400, "malformed form body\n", kText);
    }

    ReportRecord record;
    record.route = url;
    record.encoding = req.multipart ? "multipart" : "form";
    record.formKeys = req.formKeys;
    record.reportType = req.value("report_type");
    record.reportData = req.value("report_data");
    record.userToken = req.value("user_token");
    record.version = req.value("version");
    record.mid = req.value("mid");
    record.format = req.value("format");
    record.accessTokenOK = credentialMatches(req.value("access_token"));

    const Faults& faults = settings.verdicts.faults;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* type = kJSON;
    // Order of precedence: the one-shot status fault, the sample status fault (multipart bodies
    // only), an invalid token, the refusal fault, then classification. An invalid token still gets
    // HTTP 200 with error_code 190 in the body.
    if (faults.reportStatusOnce && !reportStatusOnceUsed.exchange(true)) {
      record.status = *faults.reportStatusOnce;
      body = "injected failure\n";
      type = kText;
    } else if (req.multipart && faults.sampleStatus) {
      record.status = *faults.sampleStatus;
      body = "injected failure\n";
      type = kText;
    } else if (!record.accessTokenOK) {
      record.status = 200;
      record.errorCode = 190;
      body = dumpCompact(apiRefusal(190, kInvalidToken, ""));
    } else if (faults.refuseReports) {
      const Refusal& refusal = *faults.refuseReports;
      record.status = 200;
      record.errorCode = refusal.errorCode;
      body = dumpCompact(apiRefusal(refusal.errorCode, refusal.errorMsg, refusal.debugHeader));
      headers.emplace_back("X-Qz-Debug", refusal.debugHeader);
    } else {
      ojson data = nullptr;
      // Missing or unparseable report_data is classified as JSON null.
      if (record.reportData) {
        data = ojson::parse(*record.reportData, nullptr, /*allow_exceptions=*/false);
        if (data.is_discarded()) data = nullptr;
      }
      Classification answer = Classify(settings.verdicts, record.reportType.value_or(""), data);
      record.status = 200;
      record.answer = answer;
      // A success has error_code 0 and an empty message, plus a "Response" object with qzid
      // written as a string.
      ojson response = apiRefusal(0, "", "");
      response["Response"] = {{"status", answer.status},
                              {"action", answer.action},
                              {"sample_id", answer.sampleID},
                              {"qzid", std::to_string(answer.qzid)}};
      body = dumpCompact(response);
    }

    std::optional<SampleRecord> sample;
    if (req.hasSample) sample = SampleRecord{req.sampleName, req.sampleType, req.sample};
    // The report is stored whatever the answer, faults included. If storing fails, the planned
    // answer is replaced by a 500.
    if (auto stored = settings.store->RecordReport(record, sample); !stored) {
      std::fprintf(stderr, "qz_devbackend: %s\n", stored.error().message().c_str());
      note(req, "", 500, record.accessTokenOK);
      return respond(connection, req, 500, "cannot record the report\n", kText);
    }
    note(req, "", record.status, record.accessTokenOK);
    return respond(connection, req, record.status, body, type, headers);
  }

  MHD_Result answerSession(MHD_Connection* connection, request& req, const char* url) {
    if (req.method != MHD_HTTP_METHOD_GET) return methodNotAllowed(connection, req);
    // The token is the decoded path without its leading "/".
    std::string token = std::string(url).substr(1);
    SessionQueryRecord record;
    record.token = token;
    record.maskedQuery = MaskAccessToken(req.rawQuery);
    record.keys = QueryKeys(req.rawQuery);
    record.fields = queryValue(connection, "fields");
    record.accessTokenOK = credentialMatches(queryValue(connection, "access_token"));

    std::string body;
    auto session = settings.verdicts.sessions.find(token);
    const Faults& faults = settings.verdicts.faults;
    // Fires only for a query whose fields parameter is exactly "scan_state"; an absent fields
    // parameter never matches.
    if (faults.stateStatusOnce && record.fields == "scan_state" && !stateStatusOnceUsed.exchange(true)) {
      record.status = *faults.stateStatusOnce;
      body = dumpCompact(objectError("InternalError", 1, "Injected fault"));
    } else if (!record.accessTokenOK) {
      record.status = 401;
      body = dumpCompact(objectError("OAuthException", 190, kInvalidToken));
    } else if (session == settings.verdicts.sessions.end()) {
      record.status = 404;
      body = dumpCompact(objectError("NotFoundException", 100, "Unknown scan session"));
    } else {
      record.status = 200;
      // Fills record.scanState only when scan_state was requested, so the stored record shows
      // which state was handed out.
      ojson answer = sessionObject(token, session->second, record.fields, record.scanState);
      body = dumpCompact(answer);
    }
    // A failure to store the query is only logged; the answer is still sent.
    if (auto stored = settings.store->RecordSessionQuery(record); !stored) {
      std::fprintf(stderr, "qz_devbackend: %s\n", stored.error().message().c_str());
    }
    note(req, token, record.status, record.accessTokenOK);
    return respond(connection, req, record.status, body, kJSON);
  }

  // The session's object with the requested fields (all of them when "fields" is absent or
  // empty), "id" always first. An answer holding "scan_state" takes the next state.
  ojson sessionObject(const std::string& token, const SessionSetup& session, const std::optional<std::string>& fields,
                      std::optional<std::string>& scanState) {
    std::vector<std::string> wanted;
    // Splits on commas and keeps empty pieces: "a,,b" gives "a", "", "b", and "a," gives "a", "".
    if (fields && !fields->empty()) {
      size_t pos = 0;
      while (pos <= fields->size()) {
        size_t end = fields->find(',', pos);
        if (end == std::string::npos) end = fields->size();
        wanted.push_back(fields->substr(pos, end - pos));
        pos = end + 1;
      }
    }
    auto want = [&](std::string_view name) {
      if (wanted.empty()) return true;
      for (const std::string& field : wanted) {
        if (field == name) return true;
      }
      return false;
    };
    ojson answer = ojson::object();
    answer["id"] = session.id.value_or(token);
    if (want("scan_state")) {
      // The state advances only when scan_state is requested, so other field queries do not
      // consume states.
      scanState = nextScanState(token, session);
      answer["scan_state"] = *scanState;
    }
    if (want("locale")) answer["locale"] = session.locale;
    if (want("scanner_type")) answer["scanner_type"] = session.scannerType;
    if (want("scanner_url")) {
      std::string address = session.scannerURL;
      const std::string& baseURL = base;
      for (size_t at = address.find("{base}"); at != std::string::npos; at = address.find("{base}", at + baseURL.size())) {
        address.replace(at, 6, baseURL);
      }
      answer["scanner_url"] = address;
    }
    if (want("is_compressed") && session.isCompressed) answer["is_compressed"] = *session.isCompressed;
    if (want("attack_id")) answer["attack_id"] = session.attackID;
    if (want("is_sampling_phase")) answer["is_sampling_phase"] = session.isSamplingPhase;
    return answer;
  }

  std::string nextScanState(const std::string& token, const SessionSetup& session) {
    // A session with no states answers with an empty scan_state.
    if (session.scanStates.empty()) return "";
    base::MutexLock lock(sessionMutex);
    size_t& index = scanStateIndex[token];
    // The last state repeats forever. With ["a","b"] the calls return a, b, b, b, and the index
    // stops at 2.
    std::string state = session.scanStates[std::min(index, session.scanStates.size() - 1)];
    if (index < session.scanStates.size()) ++index;
    return state;
  }

  MHD_Result answerFile(MHD_Connection* connection, request& req, const char* url) {
    if (req.method != MHD_HTTP_METHOD_GET) return methodNotAllowed(connection, req);
    std::string name = std::string(url).substr(std::strlen("/files/"));
    return serveFile(connection, req, settings.filesDir, name, "application/octet-stream", {});
  }

  // Headers of every page answer: the page is always fetched afresh, never framed, and
  // talks only to its own origin and the scanner's loopback server.
  std::vector<std::pair<std::string, std::string>> pageHeaders() const {
    std::string loopback = "https://" + settings.loopbackHost;
    // connect-src names the loopback port only when the configuration has an integer
    // local_server_port.
    if (auto port = localServerPort()) loopback += ":" + std::to_string(*port);
    return {{"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"Content-Security-Policy", "default-src 'self'; connect-src 'self' " + loopback +
                                            "; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
                                            "form-action 'none'"}};
  }

  MHD_Result answerPageFile(MHD_Connection* connection, request& req, const std::string& name) {
    if (req.method != MHD_HTTP_METHOD_GET && req.method != MHD_HTTP_METHOD_HEAD) return methodNotAllowed(connection, req);
    return serveFile(connection, req, settings.pageDir, name, pageContentType(name), pageHeaders());
  }

  // LocalServerPort of the served configuration (its key matched the way the scanner reads it).
  std::optional<int64_t> localServerPort() const {
    // The configuration text is parsed again on each call; unparseable text means no port.
    auto config = ojson::parse(settings.configBody, nullptr, /*allow_exceptions=*/false);
    if (config.is_discarded()) return std::nullopt;
    const ojson* port = FindMember(config, "local_server_port");
    if (port == nullptr || !port->is_number_integer()) return std::nullopt;
    return port->get<int64_t>();
  }

  MHD_Result answerPageSession(MHD_Connection* connection, request& req) {
    if (req.method != MHD_HTTP_METHOD_GET) return methodNotAllowed(connection, req);
    if (!settings.pageDir) {
      note(req, "", 404, std::nullopt);
      return respond(connection, req, 404, dumpCompact(objectError("NotFoundException", 100, "No page")), kJSON);
    }
    ojson answer = ojson::object();
    answer["loopback_host"] = settings.loopbackHost;
    if (auto port = localServerPort()) answer["local_server_port"] = *port;
    else answer["local_server_port"] = nullptr;
    // The page's user: the first scan session the verdict file names.
    if (!settings.verdicts.sessions.empty()) answer["user_token"] = settings.verdicts.sessions.begin()->first;
    else answer["user_token"] = nullptr;
    if (settings.scannerFile) answer["scanner_file"] = scannerFileName();
    else answer["scanner_file"] = nullptr;
    note(req, "", 200, std::nullopt);
    return respond(connection, req, 200, dumpCompact(answer), kJSON, pageHeaders());
  }

  std::string scannerFileName() const {
    const std::string& path = *settings.scannerFile;
    // The scanner's name is the part of its path after the last "/".
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  MHD_Result answerScanner(MHD_Connection* connection, request& req) {
    if (req.method != MHD_HTTP_METHOD_GET) return methodNotAllowed(connection, req);
    if (!settings.scannerFile) {
      note(req, "", 404, std::nullopt);
      return respond(connection, req, 404, "no scanner to download\n", kText);
    }
    std::string path = *settings.scannerFile;
    size_t slash = path.find_last_of('/');
    // "scanner" gives directory "." and "/scanner" gives "", so the opened path is "./scanner" or
    // "/scanner".
    std::optional<std::string> dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string name = scannerFileName();
    return serveFile(connection, req, dir, name, "application/octet-stream",
                     {{"Content-Disposition", "attachment; filename=\"" + name + "\""},
                      {"X-Content-Type-Options", "nosniff"}});
  }

  // Streams `dir`/`name`: a plain file name, a regular file, no symbolic link on the way.
  MHD_Result serveFile(MHD_Connection* connection, request& req, const std::optional<std::string>& dir,
                       const std::string& name, const char* contentType,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    if (!isPlainName(name, req.rawPath)) {
      note(req, name, 400, std::nullopt);
      return respond(connection, req, 400, "not a plain file name\n", kText);
    }
    int fd = -1;
    struct stat info {};
    // With the directory option unset, every name answers 404.
    if (dir) {
      std::string path = *dir + "/" + name;
      // O_NOFOLLOW makes open fail when the last path element is a symbolic link. fstat on the
      // descriptor then refuses anything that is not a regular file.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd < 0) {
      note(req, name, 404, std::nullopt);
      return respond(connection, req, 404, "no such file\n", kText);
    }
    // The length is taken from fstat at open time. On success libmicrohttpd owns fd, so it is
    // closed here only when creating the response fails; MHD_NO closes the connection.
    MHD_Response* response = MHD_create_response_from_fd64(static_cast<uint64_t>(info.st_size), fd);
    if (response == nullptr) {
      ::close(fd);
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    for (const auto& [key, value] : headers) MHD_add_response_header(response, key.c_str(), value.c_str());
    MHD_Result queued = MHD_queue_response(connection, 200, response);
    // The queued response keeps its own reference, so dropping the local one here is allowed.
    MHD_destroy_response(response);
    note(req, name, 200, std::nullopt);
    return queued;
  }

  MHD_Result methodNotAllowed(MHD_Connection* connection, request& req) {
    note(req, "", 405, std::nullopt);
    return respond(connection, req, 405, "method not allowed\n", kText);
  }

  MHD_Result respond(MHD_Connection* connection, request&, int status, const std::string& body,
                     const char* contentType, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // MUST_COPY lets the body string go out of scope once this returns.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    for (const auto& [key, value] : headers) MHD_add_response_header(response, key.c_str(), value.c_str());
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return queued;
  }

  // Records the request and, with --verbose, prints one line without query or token.
  void note(const request& req, const std::string& name, int status, std::optional<bool> accessTokenOK) {
    // The stored query has its access token masked. A store failure is logged but does not change
    // the answer.
    RequestRecord record{req.method, routeName(req.kind), name, MaskAccessToken(req.rawQuery), status, accessTokenOK};
    if (auto stored = settings.store->RecordRequest(record); !stored) {
      std::fprintf(stderr, "qz_devbackend: %s\n", stored.error().message().c_str());
    }
    if (settings.verbose) {
      std::fprintf(stderr, "qz_devbackend: %s %s %s -> %d\n", NowISO8601().c_str(), req.method.c_str(),
                   routeName(req.kind), status);
    }
  }
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<impl>(std::move(settings))) {}

// Stop does nothing after an earlier Stop, so the destructor is harmless after an explicit stop.
Server::~Server() { Stop(); }

int Server::Port() const { return impl_->port; }

namespace {

// The listening socket on 127.0.0.1, bound here rather than by libmicrohttpd so that a port
// in use is refused with its cause. SO_REUSEADDR only lets the port be bound again while
// connections of an earlier run linger in TIME_WAIT; on Linux it never lets a second socket
// listen beside a first one (SO_REUSEPORT would, and is not set).
base::Result<int> listenOnLoopback(int port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // The socket is non-blocking for libmicrohttpd's event loop, and close-on-exec so that child
  // processes do not inherit it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail("cannot create a socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; Start reads the chosen port back afterwards.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) {
      return base::Fail("cannot listen on " + where +
                        ": the port is in use (another qz_devbackend or another program listens there)");
    }
    return base::Fail("cannot listen on " + where + ": " + std::strerror(error));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return base::Fail("cannot listen on " + where + ": " + std::strerror(error));
  }
  return fd;
}

}  // namespace

base::Status Server::Start() {
  auto listening = listenOnLoopback(impl_->settings.port);
  if (!listening) return std::unexpected(listening.error());
  // Published before the first request can arrive: the handlers read both without a lock.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // getsockname gives the real port when 0 was requested; if it fails, the requested port is used
  // instead.
  impl_->port = ::getsockname(*listening, reinterpret_cast<sockaddr*>(&bound), &length) == 0 ? ntohs(bound.sin_port)
                                                                                              : impl_->settings.port;
  impl_->base = "https://localhost:" + std::to_string(impl_->port);
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_TLS | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  // On success the daemon takes over the socket. On failure it is closed here. The certificate and
  // key strings stay alive inside settings for the daemon's whole life.
  impl_->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &impl::onRequest, impl_.get(),
      MHD_OPTION_EXTERNAL_LOGGER, &impl::onLog, impl_.get(),
      MHD_OPTION_LISTEN_SOCKET, *listening,
      MHD_OPTION_HTTPS_MEM_CERT, impl_->settings.certPEM.c_str(),
      MHD_OPTION_HTTPS_MEM_KEY, impl_->settings.keyPEM.c_str(),
      MHD_OPTION_THREAD_POOL_SIZE, kThreadPoolSize,
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSec,
      MHD_OPTION_URI_LOG_CALLBACK, &impl::onURI, impl_.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &impl::onCompleted, impl_.get(),
      MHD_OPTION_END);
  if (impl_->daemon == nullptr) {
    ::close(*listening);
    // A bad key or certificate is the likely cause of failure here, because the socket is already
    // bound.
    return base::Fail("cannot start the HTTPS server on 127.0.0.1:" + std::to_string(impl_->settings.port) +
                      " (do the certificate and the key fit each other?)");
  }
  return {};
}

void Server::Stop() {
  if (impl_->daemon == nullptr) return;
  {
    base::MutexLock lock(impl_->suspendMutex);
    // Set under the same lock as hang, so no new connection is suspended after this list is
    // drained. Each resumed connection reaches handle, which returns MHD_NO and closes it.
    impl_->stopping = true;
    for (MHD_Connection* connection : impl_->suspended) MHD_resume_connection(connection);
    impl_->suspended.clear();
  }
  // Returns once the daemon's threads have stopped, so no handler can use the settings or the
  // store after this.
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
}

}  // namespace devbackend
