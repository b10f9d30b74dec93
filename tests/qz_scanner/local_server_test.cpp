// The loopback server over real TLS on 127.0.0.1, verified against the build tree's
// development CA, with a test thread in the role of the controller's page-request task.
#include "qz_scanner/local_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qz_build_settings.h"
#include "qz_scanner/api/api.h"
#include "qz_scanner/api/api_data.h"
#include "qz_scanner/config/user_token.h"
#include "qz_scanner/duplicate_instance.h"
#include "qz_scanner/page_server.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/stats/stats.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/record.h"
#include "qz_scanner/utils/utils_debug.h"

namespace qz_scanner {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Runs curl_global_init once, during static initialization and before any test creates an easy
// handle; libcurl's global init is not thread-safe, so it must finish before the threads these
// tests start.
const struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} curlGlobal;

// Uses QZ_BUILD_DIR and falls back to the working directory when it is unset; for example,
// QZ_BUILD_DIR=/tmp/b gives "/tmp/b/dev/ca.crt".
std::string caFile() {
  const char* dir = std::getenv("QZ_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/dev/ca.crt";
}

std::string host() { return std::string(build_settings::kLoopbackHost); }
std::string pageOrigin() { return std::string(build_settings::kPageOrigin); }

// One request as send issues it. "GET" uses curl's default. "POST" sends the body. Any other
// method is sent as a custom verb, and its body is not sent.
struct HttpCall {
  HttpCall(std::string method, std::string target, std::string body = "", std::vector<std::string> headers = {})
      : method(std::move(method)), target(std::move(target)), body(std::move(body)), headers(std::move(headers)) {}

  std::string method;
  std::string target;  // path and query
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

// rc is the transport result and code is the HTTP status. code stays 0 when no status line
// arrived, for example when the TLS handshake or connect fails.
struct HttpAnswer {
  CURLcode rc = CURLE_OK;
  long code = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// libcurl write callback that appends each chunk of the body. Returning any count other than size
// * n would make curl abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<HttpAnswer*>(user)->body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head; both have no colon and are skipped. Names are lower-cased so lookups ignore case, and
// a repeated header keeps its last value. For example, "Content-Type: text/plain\r\n" is stored as
// "content-type" → "text/plain".
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpAnswer*>(user)->headers[name] = value;
  }
  return size * n;
}

// A libcurl handle that talks to the server by the loopback host name, pinned to
// 127.0.0.1, trusting only the development CA.
struct Handle {
  // Created in the default member initializer, so the handle exists before the constructor body
  // sets its options.
  CURL* h = curl_easy_init();
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;

  Handle(uint16_t port, const std::string& scheme, const std::string& target) {
    resolve = curl_slist_append(nullptr, (host() + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_URL, (scheme + "://" + host() + ":" + std::to_string(port) + target).c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile().c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
  }
  // The easy handle is cleaned up before the lists are freed, because curl keeps pointers to the
  // resolve and header lists until cleanup.
  ~Handle() {
    curl_easy_cleanup(h);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
  }
  // A copy would free the same handle and lists twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Builds the header list, chooses the method, collects the body and headers into one HttpAnswer,
// and records the curl result and the HTTP status.
HttpAnswer send(uint16_t port, const HttpCall& call) {
  Handle handle(port, "https", call.target);
  CURL* h = handle.h;
  HttpAnswer answer;
  // As the page sends it, unless the call names its own Origin ("Origin:" sends none).
  bool namesOrigin = false;
  // Each caller line is passed through as written. Its name, the text before the first colon, is
  // lower-cased so that "origin:" in any case counts as naming Origin.
  for (const auto& line : call.headers) {
    handle.headers = curl_slist_append(handle.headers, line.c_str());
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    namesOrigin = namesOrigin || name == "origin";
  }
  // By default every call carries the page's Origin, so the endpoints treat it as coming from the
  // page.
  if (!namesOrigin) handle.headers = curl_slist_append(handle.headers, ("Origin: " + pageOrigin()).c_str());
  // An empty "Expect:" stops curl from adding Expect: 100-continue to POST bodies. The body is
  // then sent without waiting for a 100 reply.
  handle.headers = curl_slist_append(handle.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, handle.headers);
  // POSTFIELDS keeps a pointer and does not copy the body, so call must outlive the perform call,
  // which it does here. The explicit size lets a body with NUL bytes go through whole.
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  answer.rc = curl_easy_perform(h);
  // Read after the perform call even when rc reports an error, so a failed transfer still leaves
  // code at whatever status was received, or 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.code);
  return answer;
}

// Headers may override the default Origin, for example {"Origin:"} to send none at all.
HttpAnswer get(uint16_t port, const std::string& target, std::vector<std::string> headers = {}) {
  return send(port, HttpCall{"GET", target, "", std::move(headers)});
}

// Every endpoint answer: status 200, exactly these headers, the body as given.
void expectPageAnswer(const HttpAnswer& got, const std::string& body, const std::string& what) {
  EXPECT_EQ(got.rc, CURLE_OK) << what << ": " << curl_easy_strerror(got.rc);
  EXPECT_EQ(got.code, 200) << what;
  EXPECT_EQ(got.body, body) << what;
  // The CORS origin must be exactly the page's origin, not a wildcard. ASSERT_NE inside this void
  // helper returns only from the helper, so the remaining headers go unchecked but the test goes
  // on.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"access-control-allow-origin", pageOrigin()},
      {"cache-control", "no-cache, no-store, must-revalidate"},
      {"pragma", "no-cache"},
      {"expires", "0"},
      {"content-type", "text/plain; charset=utf-8"},
  };
  for (const auto& [name, value] : headers) {
    auto it = got.headers.find(name);
    ASSERT_NE(it, got.headers.end()) << what << ": no " << name;
    EXPECT_EQ(it->second, value) << what << ": " << name;
  }
}

// Plays the controller's page-request task: answers each page message with `answer()`.
class FakeController {
 public:
  // thread_ is declared last, so it starts only after the channels, mutex, answer, message list
  // and stop flag are constructed, because members are initialized in declaration order.
  FakeController(std::shared_ptr<LocalServer::CommChan> comm, std::shared_ptr<LocalServer::ResponseChan> response)
      : comm_(std::move(comm)), response_(std::move(response)), thread_([this] { loop(); }) {}
  // RecvFor wakes the loop at least every 20 ms, so the join returns soon after stop_ is set.
  ~FakeController() {
    stop_ = true;
    thread_.join();
  }

  // Affects only messages taken after the call; a message already taken is answered with the value
  // that was current when it was taken.
  void setAnswer(DOMStatus value) {
    std::lock_guard lock(mu_);
    answer_ = std::move(value);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  // Each message received is recorded and answered with exactly one Send. A timeout only rechecks
  // stop_. The answer is copied under the lock and sent outside it, so messages() and setAnswer
  // never wait on Send.
  void loop() {
    while (!stop_) {
      std::string message;
      if (comm_->RecvFor(message, 20ms) != utils::RecvStatus::kValue) continue;
      DOMStatus answer;
      {
        std::lock_guard lock(mu_);
        messages_.push_back(message);
        answer = answer_;
      }
      response_->Send(answer);
    }
  }

  std::shared_ptr<LocalServer::CommChan> comm_;
  std::shared_ptr<LocalServer::ResponseChan> response_;
  std::mutex mu_;
  // The default answer; an empty result list is rendered as "Results": null, which gives
  // kEmptyStatus.
  DOMStatus answer_{"OK", "SCANNER_STATUS_SCANNING", {}};
  std::vector<std::string> messages_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The texts of the error reports queued so far (and takes them off the queue).
std::vector<std::string> takeErrorReports() {
  // Waiting 0 ms drains only what is already queued. Each report must be a SCANNER_ERROR, and data
  // that fails to serialize is kept as "" so the count still matches.
  std::vector<std::string> texts;
  api::ScannerReport report;
  while (api::ReportChan().RecvFor(report, 0ms) == utils::RecvStatus::kValue) {
    EXPECT_EQ(report.ReportType, api::SCANNER_ERROR);
    auto json = utils::ToJSON(report.ReportData);
    texts.push_back(json ? *json : "");
  }
  return texts;
}

class LocalServerTest : public ::testing::Test {
 protected:
  // Drains reports left by earlier tests so that each test counts only its own, and clears the
  // user token that /identify returns as SessionID.
  void SetUp() override {
    takeErrorReports();
    run::Current().userToken().Set("");
    start();
  }
  // Joins the fake controller's thread first, then destroys the server, then drains any reports
  // raised during shutdown.
  void TearDown() override {
    controller.reset();
    server.reset();
    takeErrorReports();
  }

  // Asks for port 0 and reads the real port back from boundPort. Calling start again replaces the
  // channels and the server, and the old server is destroyed when the pointer is reassigned. The
  // ASSERTs return only from start.
  void start(std::chrono::nanoseconds statusLimit = LocalServer::kStatusAnswerLimit,
             std::chrono::nanoseconds headLimit = LocalServer::kHeadLimit) {
    comm = std::make_shared<LocalServer::CommChan>(0);
    response = std::make_shared<LocalServer::ResponseChan>(0);
    server = std::make_unique<LocalServer>(0, comm, response, statusLimit, headLimit);
    server->init();
    ASSERT_TRUE(server->serving());
    port = server->boundPort();
    ASSERT_NE(port, 0);
  }
  // Without this, nothing reads comm, so status polls wait until their answer limit.
  void startController() { controller = std::make_unique<FakeController>(comm, response); }

  std::shared_ptr<LocalServer::CommChan> comm;
  std::shared_ptr<LocalServer::ResponseChan> response;
  std::unique_ptr<LocalServer> server;
  std::unique_ptr<FakeController> controller;
  uint16_t port = 0;
};

// Pretty-printed with a two-space indent, as the server renders the fake controller's default
// answer.
const std::string kEmptyStatus =
    "{\n"
    "  \"Status\": \"OK\",\n"
    "  \"ScannerStatus\": \"SCANNER_STATUS_SCANNING\",\n"
    "  \"Results\": null\n"
    "}";

TEST_F(LocalServerTest, EndpointsAnswerTheirJSONWithThePageHeaders) {
  startController();
  const std::string appID(build_settings::kAppID);
  struct Case {
    HttpCall call;
    std::string body;
  };
  // An empty token answers Error for both GET and POST. OPTIONS /status runs a full status
  // exchange. A query on /complete and the PUT method do not change its answer.
  const std::vector<Case> before = {
      {{"GET", "/identify"}, R"({"Status":"OK","ScannerID":")" + appID + R"(","SessionID":""})"},
      {{"GET", "/token"}, R"({"Status":"Error"})"},
      {{"POST", "/token?token=", "token=", {"Content-Type: application/x-www-form-urlencoded"}},
       R"({"Status":"Error"})"},
      {{"GET", "/status"}, kEmptyStatus},
      {{"OPTIONS", "/status"}, kEmptyStatus},
      {{"GET", "/complete"}, R"({"Status":"OK"})"},
      {{"PUT", "/complete?x=1"}, R"({"Status":"OK"})"},
  };
  for (const auto& c : before) expectPageAnswer(send(port, c.call), c.body, c.call.method + " " + c.call.target);

  run::Current().userToken().Set("<a&b>");
  expectPageAnswer(get(port, "/identify"),
                   R"({"Status":"OK","ScannerID":")" + appID + R"(","SessionID":"\u003ca\u0026b\u003e"})",
                   "identify with a token");

  // The quotes and backslashes check JSON escaping in each field, and QZID is written as the bare
  // number 42.
  api::DOMReport found{"Bad \"Ext\"", "CHROME_EXT", "C:\\Users\\me\\ext", "INFECTED", api::MalwareQZID(42)};
  controller->setAnswer(DOMStatus{"OK", "SCANNER_STATUS_COMPLETE", {found, found}});
  const std::string result =
      "    {\n"
      "      \"Name\": \"Bad \\\"Ext\\\"\",\n"
      "      \"Type\": \"CHROME_EXT\",\n"
      "      \"FilePath\": \"C:\\\\Users\\\\me\\\\ext\",\n"
      "      \"InfectionStatus\": \"INFECTED\",\n"
      "      \"QZID\": 42\n"
      "    }";
  expectPageAnswer(get(port, "/status"),
                   "{\n"
                   "  \"Status\": \"OK\",\n"
                   "  \"ScannerStatus\": \"SCANNER_STATUS_COMPLETE\",\n"
                   "  \"Results\": [\n" +
                       result + ",\n" + result +
                       "\n"
                       "  ]\n"
                       "}",
                   "status with results");

  // Three status exchanges took place: GET /status, OPTIONS /status, and the poll with results.
  // Each one sent DOM_MSG_GET_STATUS.
  auto messages = controller->messages();
  EXPECT_EQ(messages, std::vector<std::string>(3, DOM_MSG_GET_STATUS));
}

TEST_F(LocalServerTest, OnlyTheFourExactPathsAreServed) {
  // A trailing slash, a change of case, an extra segment, a suffix, a similar name, or any other
  // path gets 404 with no CORS header.
  for (const char* target :
       {"/", "/identify/", "/IDENTIFY", "/status/x", "/tokens", "/complete.json", "/favicon.ico"}) {
    auto got = get(port, target);
    EXPECT_EQ(got.rc, CURLE_OK) << target;
    EXPECT_EQ(got.code, 404) << target;
    EXPECT_EQ(got.headers.count("access-control-allow-origin"), 0u) << target;
  }
}

TEST_F(LocalServerTest, FormValuesFromTheBodyWinOverTheQuery) {
  struct Case {
    std::string what;
    HttpCall call;
    std::string token;  // the one queued
  };
  const std::string boundary = "qzb0undary";
  auto multipart = [&](std::vector<std::pair<std::string, std::string>> parts) {
    std::string body;
    for (const auto& [name, value] : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
  };
  const std::string urlencoded = "Content-Type: application/x-www-form-urlencoded";
  const std::string multipartType = "Content-Type: multipart/form-data; boundary=" + boundary;
  // The first of repeated values wins ("q1", "body", "part"). The query decodes %2B to '+' and '+'
  // to a space. A body that lacks the name, or is not a form, falls back to the query.
  const std::vector<Case> cases = {
      {"query only", {"GET", "/token?token=q1&token=q2"}, "q1"},
      {"query escapes", {"GET", "/token?token=a%2Bb+c"}, "a+b c"},
      {"url-encoded body over query",
       {"POST", "/token?token=query", "x=1&token=body&token=second", {urlencoded}},
       "body"},
      {"multipart body over query",
       {"POST", "/token?token=query", multipart({{"token", "part"}, {"token", "later"}}), {multipartType}},
       "part"},
      {"body without the name", {"POST", "/token?token=query", "other=1", {urlencoded}}, "query"},
      {"a body that is not a form", {"POST", "/token?token=query", "token=json", {"Content-Type: application/json"}},
       "query"},
      {"OPTIONS reads the query too", {"OPTIONS", "/token?token=opt"}, "opt"},
  };
  for (const auto& c : cases) {
    expectPageAnswer(send(port, c.call), R"({"Status":"OK"})", c.what);
    // getUserToken(0) takes the queued token without waiting, which leaves the queue empty for the
    // next case.
    EXPECT_EQ(server->getUserToken(0), c.token) << c.what;
  }
}

TEST_F(LocalServerTest, TheTokenQueueHoldsTenThenAnswersError) {
  for (int i = 0; i < 10; ++i) {
    expectPageAnswer(get(port, "/token?token=t" + std::to_string(i)), R"({"Status":"OK"})", "token");
  }
  // The eleventh token is refused and not queued. The first read then returns the oldest token,
  // "t0".
  expectPageAnswer(get(port, "/token?token=eleventh"), R"({"Status":"Error"})", "the eleventh token");
  EXPECT_EQ(server->getUserToken(0), "t0");
  // One read makes room for one more.
  expectPageAnswer(get(port, "/token?token=again"), R"({"Status":"OK"})", "after a read");
}

TEST_F(LocalServerTest, AForeignOriginIsRefusedAndChangesNothing) {
  startController();
  run::Current().stats().Init();
  run::Current().stats().SetCheckpointWaitTimeMsec(7);
  // Another host, the literal "null", and the page origin with a suffix appended; the last would
  // pass a prefix comparison.
  const std::vector<std::string> foreign = {"Origin: https://evil.example", "Origin: null",
                                            "Origin: " + pageOrigin() + ".evil.example"};
  for (const auto& origin : foreign) {
    for (const char* target : {"/token?token=stolen", "/status", "/complete", "/identify?wait_time=99"}) {
      auto got = get(port, target, {origin});
      EXPECT_EQ(got.code, 403) << origin << " " << target;
      EXPECT_EQ(got.headers.count("access-control-allow-origin"), 0u);
    }
  }
  EXPECT_EQ(server->getUserToken(0), "");
  EXPECT_TRUE(controller->messages().empty());
  EXPECT_TRUE(takeErrorReports().empty());  // no release happened
  // The refused /identify?wait_time=99 left the checkpoint wait at the 7 set above.
  auto report = utils::ToJSON(run::Current().stats().GetReport(run::Current().settings().MachineID));
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("\"CkptWaitTimeMsec\":7"), std::string::npos) << *report;

  // The page itself is served.
  expectPageAnswer(get(port, "/token?token=page", {"Origin: " + pageOrigin()}), R"({"Status":"OK"})", "page origin");
  EXPECT_EQ(server->getUserToken(0), "page");
}

// A browser sends no Origin with a plain GET (an image, a link), so a request without one
// may come from any site: only /identify, which the duplicate check needs, answers it.
TEST_F(LocalServerTest, ARequestWithoutOriginIsRefusedSaveIdentify) {
  // The checkpoint wait is set to 7 so that the refused requests can be shown to leave it
  // unchanged.
  startController();
  run::Current().stats().Init();
  run::Current().stats().SetCheckpointWaitTimeMsec(7);
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    // A percent-escaped path is refused without an Origin as well, and so are the plain paths.
    for (const char* target : {"/token?token=stolen", "/status", "/complete", "/%74oken?token=stolen"}) {
      auto got = send(port, HttpCall{method, target, "", {"Origin:"}});
      EXPECT_EQ(got.rc, CURLE_OK) << method << " " << target;
      EXPECT_EQ(got.code, 403) << method << " " << target;
      EXPECT_EQ(got.headers.count("access-control-allow-origin"), 0u) << method << " " << target;
    }
  }
  EXPECT_EQ(server->getUserToken(0), "");
  EXPECT_TRUE(controller->messages().empty());
  EXPECT_TRUE(takeErrorReports().empty());  // no release happened

  // /identify without an Origin is answered in full and stores its wait_time, 9 here.
  run::Current().userToken().Set("42");
  expectPageAnswer(get(port, "/identify?wait_time=9", {"Origin:"}),
                   R"({"Status":"OK","ScannerID":")" + std::string(build_settings::kAppID) + R"(","SessionID":"42"})",
                   "identify without origin");
  run::Current().userToken().Set("");
  auto report = utils::ToJSON(run::Current().stats().GetReport(run::Current().settings().MachineID));
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("\"CkptWaitTimeMsec\":9"), std::string::npos) << *report;

  // With the page's origin, each is served.
  expectPageAnswer(get(port, "/token?token=page"), R"({"Status":"OK"})", "token from the page");
  EXPECT_EQ(server->getUserToken(0), "page");
  expectPageAnswer(get(port, "/status"), kEmptyStatus, "status from the page");
  EXPECT_EQ(controller->messages().size(), 1u);
}

TEST_F(LocalServerTest, APreflightIsAnsweredLikeTheRequestWithItsCORSHeaders) {
  startController();
  // A preflight that asks for GET, a content-type header and private-network access.
  auto got = send(port, HttpCall{"OPTIONS",
                                 "/status",
                                 "",
                                 {"Origin: " + pageOrigin(), "Access-Control-Request-Method: GET",
                                  "Access-Control-Request-Headers: content-type",
                                  "Access-Control-Request-Private-Network: true"}});
  expectPageAnswer(got, kEmptyStatus, "preflight");
  // The requested headers are echoed back, the method list is fixed, and private-network access is
  // granted.
  EXPECT_EQ(got.headers["access-control-allow-private-network"], "true");
  EXPECT_EQ(got.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(got.headers["access-control-allow-headers"], "content-type");
  EXPECT_EQ(controller->messages().size(), 1u);  // the status exchange ran

  // A request with no Access-Control-Request-* headers gets none of the preflight headers.
  auto plain = get(port, "/identify");
  EXPECT_EQ(plain.headers.count("access-control-allow-private-network"), 0u);
  EXPECT_EQ(plain.headers.count("access-control-allow-methods"), 0u);
}

TEST_F(LocalServerTest, IdentifyStoresAParsableWaitTime) {
  // The cases run in order against one stats object, so an unparsable value keeps the previous
  // one. 1500 survives "x", an absent value, an empty value and "12ms". -20 is accepted, and %2B30
  // arrives as "+30", which gives 30. The 20-digit value is rejected and 30 stays.
  run::Current().stats().Init();
  struct Case {
    std::string target;
    int64_t stored;
  };
  const std::vector<Case> cases = {
      {"/identify?wait_time=1500", 1500}, {"/identify?wait_time=x", 1500},    {"/identify", 1500},
      {"/identify?wait_time=", 1500},     {"/identify?wait_time=12ms", 1500}, {"/identify?wait_time=-20", -20},
      {"/identify?wait_time=%2B30", 30},  {"/identify?wait_time=99999999999999999999", 30},
  };
  for (const auto& c : cases) {
    auto got = get(port, c.target);
    EXPECT_EQ(got.code, 200) << c.target;
    auto report = utils::ToJSON(run::Current().stats().GetReport(run::Current().settings().MachineID));
    ASSERT_TRUE(report);
    // The trailing comma keeps, for example, 30 from matching a stored 300.
    EXPECT_NE(report->find("\"CkptWaitTimeMsec\":" + std::to_string(c.stored) + ","), std::string::npos)
        << c.target << ": " << *report;
  }
}

TEST_F(LocalServerTest, TheReleaseCounter) {
  struct Case {
    std::string what;
    int blocks;
    int releases;
    size_t panics;
  };
  // Blocking raises the counter once, however often it is called. Each release past zero files one
  // Panic report. For example, 3 blocks and 2 releases: the first release reaches zero and the
  // second panics.
  const std::vector<Case> cases = {
      {"one release", 1, 1, 0},
      {"two releases", 1, 2, 1},
      {"never raised", 0, 1, 1},
      {"raised once however often blocked", 3, 2, 1},
  };
  for (const auto& c : cases) {
    // Replaces the server from the previous case, so each case starts with a fresh counter.
    start();
    for (int i = 0; i < c.blocks; ++i) server->blockServerShutdown();
    for (int i = 0; i < c.releases; ++i) server->unblockServerShutdown();
    // With the counter at zero the wait ends at once, released.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->shutdown(30s)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << c.what;
    auto reports = takeErrorReports();
    ASSERT_EQ(reports.size(), c.panics) << c.what;
    for (const auto& r : reports) EXPECT_TRUE(r.starts_with(R"({"Error":"Panic: )")) << r;
  }
}

TEST_F(LocalServerTest, ShutdownWaitsForThePageAndGivesUp) {
  // With the block never released, a 200 ms wait ends with false.
  server->blockServerShutdown();
  EXPECT_FALSE(server->shutdown(200ms)) << "the page never released the server";
  // Requests are still answered after the wait, and /complete releases the server.
  expectPageAnswer(get(port, "/complete"), R"({"Status":"OK"})", "complete");
  const auto begun = std::chrono::steady_clock::now();
  // The /complete request lowered the counter to zero, so this wait returns at once without a
  // panic report.
  EXPECT_TRUE(server->shutdown(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_TRUE(takeErrorReports().empty());
}

// getUserToken's argument is a wait in seconds: a token ends the wait early, and no token lasts
// the whole wait.
TEST_F(LocalServerTest, GetUserTokenTakesThePagesToken) {
  {
    std::thread page([&] {
      std::this_thread::sleep_for(200ms);
      get(port, "/token?token=from-page");
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(server->getUserToken(30), "from-page");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << "the token ends the wait";
    page.join();
  }
  {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(server->getUserToken(1), "");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1s) << "no token: the whole wait";
  }
  get(port, "/token?token=early");
  get(port, "/token?token=late");
  EXPECT_EQ(server->getUserToken(0), "early");
}

TEST_F(LocalServerTest, AStatusPollWithoutAnAnswerGivesUp) {
  server.reset();
  // Restarts with a 300 ms limit on waiting for the controller's answer.
  start(300ms);
  auto got = get(port, "/status");
  // Nobody reads comm, so the poll gives up with 503, still carrying the CORS origin.
  EXPECT_EQ(got.code, 503);
  EXPECT_EQ(got.headers["access-control-allow-origin"], pageOrigin());
  // The controller takes the pending message late; that answer is dropped, and the next
  // poll gets its own.
  startController();
  controller->setAnswer(DOMStatus{"OK", "SCANNER_STATUS_INIT", {}});
  auto next = get(port, "/status");
  EXPECT_EQ(next.code, 200);
  EXPECT_NE(next.body.find("SCANNER_STATUS_INIT"), std::string::npos);
  EXPECT_EQ(controller->messages().size(), 2u);
}

TEST_F(LocalServerTest, WaitingStatusPollsDoNotHoldUpOtherRequests) {
  // More polls than the server has threads, all waiting for a controller that does not
  // listen yet.
  constexpr int kPolls = 2 * PageServer::kPoolThreads;
  std::vector<HttpAnswer> answers(kPolls);
  std::vector<std::thread> polls;
  // Each thread writes only its own element, and the elements are read only after every join.
  for (int i = 0; i < kPolls; ++i) polls.emplace_back([&, i] { answers[i] = get(port, "/status"); });
  std::this_thread::sleep_for(300ms);
  expectPageAnswer(get(port, "/identify"),
                   R"({"Status":"OK","ScannerID":")" + std::string(build_settings::kAppID) + R"(","SessionID":""})",
                   "identify while polls wait");
  expectPageAnswer(get(port, "/token?token=t"), R"({"Status":"OK"})", "token while polls wait");

  startController();
  for (auto& t : polls) t.join();
  for (const auto& a : answers) expectPageAnswer(a, kEmptyStatus, "a waiting poll");
  EXPECT_EQ(controller->messages().size(), static_cast<size_t>(kPolls));  // one exchange each
}

TEST_F(LocalServerTest, AFailureToServeIsReportedAndInitStillSucceeds) {
  // Binding the port already held by the fixture's server fails. That is one report, while init
  // itself returns normally.
  auto other = std::make_unique<LocalServer>(port, comm, response);
  other->init();
  EXPECT_FALSE(other->serving());
  auto reports = takeErrorReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with(R"({"Error":"Unable to start the local server: [)")) << reports[0];
  EXPECT_TRUE(reports[0].ends_with(R"(]"})")) << reports[0];
  // The first server is unaffected.
  EXPECT_EQ(get(port, "/identify").code, 200);

  // 70000 is above 65535, the largest TCP port, so this server cannot serve either and files one
  // report. It is destroyed at the end of the test.
  LocalServer badPort(70000, comm, response);
  badPort.init();
  EXPECT_FALSE(badPort.serving());
  EXPECT_EQ(takeErrorReports().size(), 1u);
}

// Slow, malformed, oversized and flooding clients while the page polls every 100 ms.
TEST_F(LocalServerTest, SurvivesHostileClientsWhileThePagePolls) {
  startController();

  // 200 connections that never send a byte.
  std::vector<std::unique_ptr<Handle>> idle;
  // A connect-only http handle opens a bare TCP connection with no TLS handshake and no bytes
  // sent.
  for (int i = 0; i < 200; ++i) {
    auto h = std::make_unique<Handle>(port, "http", "/");
    curl_easy_setopt(h->h, CURLOPT_CONNECT_ONLY, 1L);
    ASSERT_EQ(curl_easy_perform(h->h), CURLE_OK) << i;
    idle.push_back(std::move(h));
  }

  std::atomic<bool> flooding{true};
  std::atomic<int> polls{0}, failures{0};
  // The page polls every 100 ms, up to 600 times or until flooding ends. A poll counts as failed
  // on a transport error, a status other than 200, or an unexpected body.
  std::thread page([&] {
    for (int i = 0; i < 600 && flooding; ++i) {
      auto got = get(port, "/status");
      ++polls;
      if (got.rc != CURLE_OK || got.code != 200 || got.body != kEmptyStatus) ++failures;
      std::this_thread::sleep_for(100ms);
    }
  });

  // 1,000 malformed requests: half not TLS at all, half broken HTTP inside TLS.
  const std::vector<std::string> broken = {
      "\x00\x01\x02garbage\r\n\r\n"s,
      "GET /status HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n",
      "POST /token HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\ntoken=x",
      "POST /token HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n",
      "GET /identify HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(40000, 'a') + "\r\n\r\n",
      "GET /" + std::string(40000, 'b') + " HTTP/1.1\r\n\r\n",
      "BREW /status HTCPCP/1.0\r\n\r\n",
  };
  // Even iterations send plain text to the TLS port. Odd ones complete a handshake and then send
  // broken[(i / 2) % 7]; for example, i = 1 sends the first entry and i = 3 the second. Each
  // Handle closes its connection at the end of its iteration.
  for (int i = 0; i < 1000; ++i) {
    bool overTLS = i % 2 == 1;
    Handle h(port, overTLS ? "https" : "http", "/");
    curl_easy_setopt(h.h, CURLOPT_CONNECT_ONLY, 1L);
    if (curl_easy_perform(h.h) != CURLE_OK) continue;  // a refused handshake is fine
    const std::string& bytes = overTLS ? broken[(i / 2) % broken.size()] : std::string("GET /status HTTP/1.1\r\n\r\n");
    size_t sent = 0;
    // Sending stops after 200 tries, on any error other than CURLE_AGAIN, or once all bytes are
    // sent. CURLE_AGAIN waits 1 ms before the next try.
    for (int tries = 0; sent < bytes.size() && tries < 200; ++tries) {
      size_t n = 0;
      CURLcode rc = curl_easy_send(h.h, bytes.data() + sent, bytes.size() - sent, &n);
      sent += n;
      if (rc != CURLE_OK && rc != CURLE_AGAIN) break;
      if (rc == CURLE_AGAIN) std::this_thread::sleep_for(1ms);
    }
  }

  // A 50 MB body: declared and announced with "Expect: 100-continue" (refused before a
  // byte is sent), declared and pushed at once, and chunked.
  enum class Body { kAnnounced, kDeclared, kChunked };
  auto upload = [&](Body kind) {
    bool declared = kind != Body::kChunked;
    Handle h(port, "https", "/token?token=big");
    struct Source {
      // 50 << 20 is 52,428,800 bytes, that is 50 MiB.
      uint64_t left = 50ull << 20;
    } source;
    // An empty "Expect:" sends the body at once, while "Expect: 100-continue" waits for the
    // server's reply first.
    curl_slist* headers = curl_slist_append(nullptr, kind == Body::kAnnounced ? "Expect: 100-continue" : "Expect:");
    headers = curl_slist_append(headers, ("Origin: " + pageOrigin()).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    if (!declared) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(h.h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h.h, CURLOPT_POST, 1L);
    if (declared) curl_easy_setopt(h.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.left));
    // The unary + turns the captureless lambda into a plain function pointer, the type curl's
    // variadic setopt needs. It fills each buffer with 'a' and returns 0 once left reaches zero,
    // which ends the body.
    curl_easy_setopt(h.h, CURLOPT_READFUNCTION, +[](char* buffer, size_t size, size_t n, void* user) -> size_t {
      auto* s = static_cast<Source*>(user);
      size_t len = static_cast<size_t>(std::min<uint64_t>(s->left, size * n));
      std::fill_n(buffer, len, 'a');
      s->left -= len;
      return len;
    });
    curl_easy_setopt(h.h, CURLOPT_READDATA, &source);
    HttpAnswer answer;
    curl_easy_setopt(h.h, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(h.h, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(h.h);
    long code = 0;
    curl_easy_getinfo(h.h, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    if (kind == Body::kAnnounced) {
      EXPECT_EQ(code, 413);
      // left is unchanged, so the read callback was never called and no byte of the body was sent.
      EXPECT_EQ(source.left, 50ull << 20);
    } else {
      // Refused (413) or cut off; never taken.
      EXPECT_TRUE(code == 413 || (rc != CURLE_OK && code != 200)) << static_cast<int>(kind) << " code=" << code;
    }
  };
  upload(Body::kAnnounced);
  upload(Body::kDeclared);
  upload(Body::kChunked);

  // Keep polling a little longer with the idle connections still open.
  std::this_thread::sleep_for(500ms);
  // The page thread sees this before its next poll and stops.
  flooding = false;
  page.join();
  // The idle connections are closed only after polling ends, so every poll ran while they were
  // open.
  idle.clear();

  EXPECT_GE(polls.load(), 5);
  EXPECT_EQ(failures.load(), 0) << "of " << polls.load() << " polls";
  // Neither the broken POSTs nor the 50 MiB uploads carrying token=big queued a token.
  EXPECT_EQ(server->getUserToken(0), "");  // nothing was queued by the malformed or large requests
  expectPageAnswer(get(port, "/identify"), R"({"Status":"OK","ScannerID":")" + std::string(build_settings::kAppID) +
                                               R"(","SessionID":""})",
                   "after the flood");
}

// A client that sends a header line every 300 ms is never idle long enough for the
// inactivity limit; the head limit closes it, and the server goes on serving.
TEST_F(LocalServerTest, AClientThatTricklesItsHeadersIsClosedAtTheHeadLimit) {
  server.reset();
  // Restarts with a 1 s limit on receiving the whole request head.
  start(LocalServer::kStatusAnswerLimit, 1s);
  startController();
  {
    Handle h(port, "https", "/");
    curl_easy_setopt(h.h, CURLOPT_CONNECT_ONLY, 1L);
    ASSERT_EQ(curl_easy_perform(h.h), CURLE_OK);
    const auto started = std::chrono::steady_clock::now();
    // Returns false on a send error, or when the bytes are not all out within 100 tries.
    auto sendAll = [&](const std::string& bytes) {
      size_t sent = 0;
      for (int tries = 0; sent < bytes.size() && tries < 100; ++tries) {
        size_t n = 0;
        CURLcode rc = curl_easy_send(h.h, bytes.data() + sent, bytes.size() - sent, &n);
        sent += n;
        if (rc != CURLE_OK && rc != CURLE_AGAIN) return false;
        if (rc == CURLE_AGAIN) std::this_thread::sleep_for(1ms);
      }
      return sent == bytes.size();
    };
    // The receive does not block. CURLE_AGAIN means the connection is still open with nothing to
    // read. Any other error, or 0 bytes read with CURLE_OK, means the server closed it.
    auto closed = [&] {
      char buffer[256];
      size_t n = 0;
      CURLcode rc = curl_easy_recv(h.h, buffer, sizeof buffer, &n);
      return rc != CURLE_AGAIN && (rc != CURLE_OK || n == 0);
    };
    bool wasClosed = false;
    // The head never ends, because no blank line is sent. Each 300 ms adds one header line for up
    // to 30 rounds, about 9 s, and the loop stops once the connection is closed or a send fails.
    if (sendAll("GET /identify HTTP/1.1\r\nHost: x\r\n")) {
      for (int i = 0; i < 30 && !wasClosed; ++i) {
        std::this_thread::sleep_for(300ms);
        wasClosed = closed() || !sendAll("X-Slow-" + std::to_string(i) + ": 1\r\n");
      }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(wasClosed) << "still open after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
    EXPECT_LT(took, 5s);
    // Closing after 900 ms but within 5 s places the close near the 1 s head limit, not at the
    // first delay.
    EXPECT_GE(took, 900ms);
  }
  // The page is still served, on a new connection and promptly.
  auto got = get(port, "/status");
  EXPECT_EQ(got.rc, CURLE_OK);
  EXPECT_EQ(got.body, kEmptyStatus);
}

TEST_F(LocalServerTest, TheDuplicateCheckFindsARunningInstance) {
  // In both cases the user token reads the same after the check as before it.
  run::Current().userToken().Set("1234567");
  EXPECT_TRUE(checkIsDuplicateInstance(port));
  EXPECT_EQ(run::Current().userToken().Get(), "1234567");
  // With the server gone, the check finds no running instance.
  server.reset();
  run::Current().userToken().Set("");
  EXPECT_FALSE(checkIsDuplicateInstance(port));
  EXPECT_EQ(run::Current().userToken().Get(), "");
}

TEST(RunningInstanceSessionID, MatchesOnlyThisBuildsApplicationIdentifier) {
  const std::string id(build_settings::kAppID);
  struct Case {
    std::string body;
    std::optional<std::string> session;
  };
  // Key names match in any case, and a missing SessionID gives "". A shortened ID, an ID with "0"
  // appended, the ID's first 14 characters followed by a digit chosen to differ from its last
  // character, a missing or unquoted ID, a numeric SessionID, an array, plain text and an empty
  // body each give nullopt.
  const std::vector<Case> cases = {
      {R"({"Status":"OK","ScannerID":")" + id + R"(","SessionID":"777"})", "777"},
      {R"({"scannerid":")" + id + R"(","sessionid":"8"})", "8"},
      {R"({"ScannerID":")" + id + R"("})", ""},
      {R"({"ScannerID":")" + id.substr(1) + R"(","SessionID":"1"})", std::nullopt},
      {R"({"ScannerID":")" + id + R"(0","SessionID":"1"})", std::nullopt},
      {R"({"ScannerID":")" + id.substr(0, 14) + (id.back() == '9' ? "8" : "9") + R"(","SessionID":"1"})",
       std::nullopt},
      {R"({"SessionID":"1"})", std::nullopt},
      {R"({"ScannerID":)" + id + R"(,"SessionID":"1"})", std::nullopt},
      {R"({"ScannerID":")" + id + R"(","SessionID":5})", std::nullopt},
      {R"([")" + id + R"("])", std::nullopt},
      {"404 page not found", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runningInstanceSessionID(c.body), c.session) << c.body;
}

}  // namespace
}  // namespace qz_scanner
