// PageRequest: one request to the loopback server as the server reads it, apart from the
// HTTP library that carries it (page_server.cpp drives it from libmicrohttpd's callbacks;
// the fuzz target drives it from bytes). Nothing here touches a socket or a task.
//
// Reading a request, in the order the server does it:
//   1. The head: the request target as sent (path and query, percent-encoded) and the
//      headers. The route is the percent-decoded path, matched exactly; the decision
//      taken from the head alone is refusal(): 403 for an Origin other than the page's
//      (before anything else) and for no Origin on /token, /status and /complete, 404 for
//      any other path, 413 for a declared body above
//      kMaxBody. A refused request's body is never read.
//   2. The body, in pieces (addBody), at most kMaxBody bytes; only a URL-encoded or a
//      multipart/form-data body is kept, any other is counted and dropped.
//   3. finishBody, then the endpoint's answer (local_server.h).
// Form values: the first value of a name counts; one in the body wins over one in the
// query. A malformed body gives the values read before the damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace qz_scanner {

enum class PageRoute { kNotFound, kIdentify, kToken, kStatus, kComplete };

// The route of a decoded path: "/identify", "/token", "/status", "/complete"; else none.
PageRoute pageRouteOf(std::string_view path);

// A request header's value by name (letter case ignored); nullopt when absent. With a
// header given twice, the first.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// An answer: status, body, and whether it carries the page's headers (pageAnswerHeaders);
// refusals do not.
struct PageAnswer {
  unsigned status = 200;
  std::string body;
  bool pageHeaders = true;
};

// The answer to a request that cannot be answered now: 503, empty, with the page's headers.
inline PageAnswer unavailableAnswer() { return {503, {}}; }

// The first value of each name.
using FirstValues = std::map<std::string, std::string, std::less<>>;

// Adds the values of "a=b&c=d" (percent escapes and "+" decoded; a name without "=" has an
// empty value) that `out` does not hold yet.
void addURLEncodedValues(std::string_view text, FirstValues& out);

// The values of a form body by its Content-Type: URL-encoded, or multipart/form-data with
// a boundary (file parts are no form values); nothing for any other type.
FirstValues parseFormBody(std::string_view contentType, std::string_view body);

// A decimal integer: an optional sign and one or more digits, nothing else, in range.
std::optional<int64_t> parseDecimal(std::string_view text);

class PageRequest {
 public:
  static constexpr size_t kMaxBody = 64 * 1024;

  // `target`: the request target as sent ("/token?token=1"); `headers`: valid for this call.
  PageRequest(std::string_view target, const HeaderLookup& headers);

  PageRoute route() const { return route_; }
  // The answer decided from the head, if any (see above).
  const std::optional<PageAnswer>& refusal() const { return refusal_; }

  // Takes the next piece of the body; false once the body has grown past kMaxBody (the
  // connection is then closed without an answer).
  bool addBody(std::string_view piece);
  // The whole body has been read: its form values are parsed.
  void finishBody();
  uint64_t bodyBytes() const { return bodyBytes_; }

  // The form value of a name: the body's, else the query's.
  std::optional<std::string> formValue(std::string_view name) const;

 private:
  PageRoute route_ = PageRoute::kNotFound;
  std::optional<PageAnswer> refusal_;
  FirstValues queryValues_;
  FirstValues bodyValues_;
  std::string contentType_;
  bool keepBody_ = false;
  std::string body_;
  uint64_t bodyBytes_ = 0;
};

// The headers of every page answer, in order: the page origin as
// Access-Control-Allow-Origin, the no-cache headers, and for a CORS preflight
// Access-Control-Allow-Methods/-Headers and, when asked, Access-Control-Allow-Private-Network.
std::vector<std::pair<std::string, std::string>> pageAnswerHeaders(const HeaderLookup& headers);

}  // namespace qz_scanner
