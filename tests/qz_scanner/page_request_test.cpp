/*
 * Tests how a page request is read: how form bodies are decoded by content type, how the route and
 * any refusal come from the request head, the body size cap, the CORS answer headers, and where
 * the page origin comes from. A PageRequest is built from a target and a header lookup, and
 * route() and refusal() can be read at once. Only a request without a refusal takes its body,
 * through addBody and then finishBody, before formValue is read. ScopedTestPageOrigin sets
 * QZ_TEST_PAGE_ORIGIN and clears it around the origin checks.
 */
#include "qz_scanner/page_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qz_build_settings.h"

namespace {

using qz_scanner::FirstValues;
using qz_scanner::PageRequest;
using qz_scanner::PageRoute;

// Builds a header lookup that ignores case, over a copy of `headers` captured by value so the
// returned function outlives its argument; if two keys differ only in case, the first in map order
// is returned.
qz_scanner::HeaderLookup lookupOf(const std::map<std::string, std::string>& headers) {
  return [headers](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return std::string_view(value);
    }
    return std::nullopt;
  };
}

TEST(PageRequestForm, BodiesByTheirContentType) {
  const std::string multipartType = "multipart/form-data; boundary=b0";
  // Frames one multipart part with the boundary "b0": delimiter line, one Content-Disposition
  // header, a blank line, the value, and a closing CRLF.
  auto part = [](const std::string& disposition, const std::string& value) {
    return "--b0\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
  };
  struct Case {
    std::string name, contentType, body;
    FirstValues want;
  };
  // In the first case "a" keeps 1 over the later 2, "%41+b" decodes to "A b", the empty segment
  // between "&&" adds nothing, and "c" with no "=" maps to "". Escapes that are not two hex digits
  // ("%zz", "%4") stay as written, and the media type matches in any letter case with parameters
  // after it. In multipart bodies, parts with a filename are skipped, a repeated name keeps its
  // first value, a value may hold CRLF, and a body cut off inside a part keeps only the parts
  // before it.
  const std::vector<Case> cases = {
      {"url-encoded, first value wins", "application/x-www-form-urlencoded", "a=1&b=%41+b&a=2&&c",
       {{"a", "1"}, {"b", "A b"}, {"c", ""}}},
      {"url-encoded with a charset", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "t=%zz%4", {{"t", "%zz%4"}}},
      {"multipart, file parts skipped", multipartType,
       part("form-data; name=\"f\"; filename=\"a.txt\"", "file") + part("form-data; name=\"token\"", "v1") +
           part("form-data; name=token", "v2") + "--b0--\r\n",
       {{"token", "v1"}}},
      {"multipart with a quoted boundary and a preamble", "multipart/form-data; boundary=\"b0\"",
       "preamble\r\n" + part("form-data; name=\"x\"", "a\r\nb") + "--b0--", {{"x", "a\r\nb"}}},
      {"multipart cut short keeps the whole parts", multipartType,
       part("form-data; name=\"x\"", "1") + "--b0\r\nContent-Disposition: form-data; name=\"y\"\r\n\r\nunfinished",
       {{"x", "1"}}},
      {"multipart without a boundary", "multipart/form-data", part("form-data; name=\"x\"", "1"), {}},
      {"a delimiter one byte into the body", multipartType, "x--b0\r\n\r\n\r\n--b0--", {}},
      {"another type", "application/json", "{\"token\":\"x\"}", {}},
  };
  // Each failure message carries the case's name, so one failing case does not hide the others.
  for (const Case& c : cases) {
    EXPECT_EQ(qz_scanner::parseFormBody(c.contentType, c.body), c.want) << c.name;
  }
}

TEST(PageRequestHead, RouteRefusalsAndFormValues) {
  const std::string page(build_settings::kPageOrigin);
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> headers;
    std::string body;
    PageRoute route;
    unsigned refusal;  // 0: none
    std::optional<std::string> token;
  };
  // fromPage is a header set carrying only the page's origin; withPage adds that origin to other
  // headers, and emplace leaves an Origin already present untouched.
  const std::map<std::string, std::string> fromPage = {{"Origin", page}};
  auto withPage = [&](std::map<std::string, std::string> headers) {
    headers.emplace("Origin", page);
    return headers;
  };
  // A foreign or empty origin gets 403 even on a path that resolves to kNotFound, so the origin is
  // judged before the path. A missing origin is refused on /token, /status and /complete but not
  // on /identify, while an unknown path without Origin gets 404. A Content-Length of 65536 passes
  // and 65537 gets 413, so the cap is inclusive.
  const std::vector<Case> cases = {
      {"query", "/token?token=q", fromPage, "", PageRoute::kToken, 0, "q"},
      {"escaped path", "/%74oken?token=%31", fromPage, "", PageRoute::kToken, 0, "1"},
      {"body over query", "/token?token=q", withPage({{"content-type", "application/x-www-form-urlencoded"}}),
       "token=b", PageRoute::kToken, 0, "b"},
      {"a body of another type is ignored", "/token?token=q", withPage({{"Content-Type", "text/plain"}}), "token=b",
       PageRoute::kToken, 0, "q"},
      {"the page's origin", "/status", fromPage, "", PageRoute::kStatus, 0, std::nullopt},
      {"the page's origin, /complete", "/complete", fromPage, "", PageRoute::kComplete, 0, std::nullopt},
      {"a foreign origin, before the path", "/nowhere", {{"Origin", "https://evil.example"}}, "", PageRoute::kNotFound,
       403, std::nullopt},
      {"a foreign origin on /identify", "/identify", {{"Origin", "https://evil.example"}}, "", PageRoute::kIdentify,
       403, std::nullopt},
      {"an empty origin", "/token?token=q", {{"Origin", ""}}, "", PageRoute::kToken, 403, std::nullopt},
      {"no origin, /token", "/token?token=q", {}, "", PageRoute::kToken, 403, std::nullopt},
      {"no origin, /status", "/status", {}, "", PageRoute::kStatus, 403, std::nullopt},
      {"no origin, /complete", "/complete", {}, "", PageRoute::kComplete, 403, std::nullopt},
      {"no origin, escaped /token", "/%74oken?token=q", {}, "", PageRoute::kToken, 403, std::nullopt},
      {"no origin, /identify (the duplicate check)", "/identify", {}, "", PageRoute::kIdentify, 0, std::nullopt},
      {"the page's origin, /identify", "/identify", fromPage, "", PageRoute::kIdentify, 0, std::nullopt},
      {"an unknown path", "/status/", {}, "", PageRoute::kNotFound, 404, std::nullopt},
      {"a declared body too large", "/token", withPage({{"Content-Length", "65537"}}), "", PageRoute::kToken, 413,
       std::nullopt},
      {"a declared body at the cap", "/token", withPage({{"Content-Length", "65536"}}), "", PageRoute::kToken, 0,
       std::nullopt},
  };
  // A refused request is compared by its status, or by 0 without a refusal, and is never given a
  // body. A form-typed body's token overrides the query's, and a text/plain body leaves the query
  // value in place.
  for (const Case& c : cases) {
    PageRequest request(c.target, lookupOf(c.headers));
    EXPECT_EQ(request.route(), c.route) << c.name;
    EXPECT_EQ(request.refusal() ? request.refusal()->status : 0u, c.refusal) << c.name;
    if (request.refusal()) continue;
    ASSERT_TRUE(request.addBody(c.body)) << c.name;
    request.finishBody();
    EXPECT_EQ(request.formValue("token"), c.token) << c.name;
  }
}

TEST(PageRequestHead, ABodyPastTheCapClosesTheConnection) {
  PageRequest request("/token", lookupOf({{"Content-Type", "application/x-www-form-urlencoded"}}));
  // Exactly kMaxBody bytes are accepted; one more byte makes addBody return false.
  EXPECT_TRUE(request.addBody(std::string(PageRequest::kMaxBody, 'a')));
  EXPECT_FALSE(request.addBody("a"));
}

TEST(PageRequestHead, PreflightHeaders) {
  // The range constructor of std::map keeps the first of any repeated header name, so a duplicate
  // does not overwrite.
  auto names = [](const std::vector<std::pair<std::string, std::string>>& headers) {
    std::map<std::string, std::string> out(headers.begin(), headers.end());
    return out;
  };
  // Without request headers the answer has four headers; a request carrying
  // Access-Control-Request-Method is answered with the preflight headers as well.
  auto plain = names(qz_scanner::pageAnswerHeaders(lookupOf({})));
  EXPECT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain["Access-Control-Allow-Origin"], build_settings::kPageOrigin);
  auto preflight = names(qz_scanner::pageAnswerHeaders(lookupOf({{"Access-Control-Request-Method", "GET"},
                                                                 {"Access-Control-Request-Private-Network", "TRUE"}})));
  EXPECT_EQ(preflight["Access-Control-Allow-Headers"], "Content-Type");
  EXPECT_EQ(preflight["Access-Control-Allow-Private-Network"], "true");
}

// QZ_TEST_PAGE_ORIGIN in this process's environment while it lives (empty: not set).
class ScopedTestPageOrigin {
 public:
  explicit ScopedTestPageOrigin(const std::string& origin) { set(origin); }
  // Clears the variable rather than restoring an earlier value, so the process ends without it
  // whatever it held before.
  ~ScopedTestPageOrigin() { set(""); }
  ScopedTestPageOrigin(const ScopedTestPageOrigin&) = delete;
  ScopedTestPageOrigin& operator=(const ScopedTestPageOrigin&) = delete;

 private:
  // On POSIX an empty origin must be unset explicitly, because setenv with "" would leave the
  // variable set to an empty value.
  static void set(const std::string& origin) {
#ifdef _WIN32
    _putenv_s("QZ_TEST_PAGE_ORIGIN", origin.c_str());  // "" removes it
#else
    if (origin.empty()) {
      unsetenv("QZ_TEST_PAGE_ORIGIN");
    } else {
      setenv("QZ_TEST_PAGE_ORIGIN", origin.c_str(), 1);
    }
#endif
  }
};

// A development tree's browser tests move the page to another origin through the
// environment; the Windows program keeps the build's origin whatever its environment says.
TEST(PageRequestHead, ThePageOriginOfTheEnvironmentInADevelopmentTreeOnly) {
  // The two origins must differ, or the checks below could not tell which one was chosen.
  const std::string build(build_settings::kPageOrigin), moved = "https://checkpoint.example.test:8443";
  ASSERT_NE(build, moved);
  // Gives the refusal status for a /status request from `origin`, or 0 when it is accepted.
  auto refusal = [](const std::string& origin) {
    PageRequest request("/status", lookupOf({{"Origin", origin}}));
    return request.refusal() ? request.refusal()->status : 0u;
  };
  // Gives the Access-Control-Allow-Origin value of a plain answer, or "" if that header is
  // missing.
  auto allowed = [] {
    for (const auto& [name, value] : qz_scanner::pageAnswerHeaders(lookupOf({}))) {
      if (name == "Access-Control-Allow-Origin") return value;
    }
    return std::string();
  };
  {
    ScopedTestPageOrigin set(moved);
#if QZ_TEST_PAGE_ORIGIN_FROM_ENVIRONMENT
    EXPECT_EQ(refusal(moved), 0u);
    EXPECT_EQ(refusal(build), 403u);
    EXPECT_EQ(allowed(), moved);
#else
    EXPECT_EQ(refusal(moved), 403u);
    EXPECT_EQ(refusal(build), 0u);
    EXPECT_EQ(allowed(), build);
#endif
  }
  {
    // With the variable cleared, the build's origin holds in either kind of build.
    ScopedTestPageOrigin set("");
    EXPECT_EQ(refusal(build), 0u);
    EXPECT_EQ(refusal(moved), 403u);
    EXPECT_EQ(allowed(), build);
  }
}

}  // namespace
