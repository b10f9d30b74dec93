// A request to the loopback server, read as the server reads it once libmicrohttpd has
// split it: the request line's target, the headers, the body in pieces, then the route's
// answer and the page's answer headers. The input is the request's text: a request line,
// header lines, an empty line and the body (lines end with LF or CRLF).
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qz_scanner/local_server.h"
#include "qz_scanner/page_request.h"

namespace {

std::string_view nextLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

QZ_FUZZ_TARGET(96 * 1024) {
  std::string_view text = input;

  // "METHOD TARGET VERSION": the method and version are the HTTP library's; the target
  // reaches the server as sent.
  std::string_view requestLine = nextLine(text);
  const size_t sp = requestLine.find(' ');
  std::string_view target = sp == std::string_view::npos ? requestLine : requestLine.substr(sp + 1);
  if (const size_t end = target.find(' '); end != std::string_view::npos) target = target.substr(0, end);

  std::vector<std::pair<std::string_view, std::string_view>> headers;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers.emplace_back(line.substr(0, colon), value);
  }
  const qz_scanner::HeaderLookup lookup = [&headers](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [key, value] : headers)
      if (equalsIgnoreCase(key, name)) return value;
    return std::nullopt;
  };

  qz_scanner::PageRequest request(target, lookup);
  if (request.refusal()) return;
  // The body in pieces, as the connection delivers it.
  const size_t piece = 1 + (text.empty() ? 0 : static_cast<unsigned char>(text.front()) % 61) * 17;
  for (std::string_view body = text; !body.empty();) {
    const size_t n = std::min(piece, body.size());
    if (!request.addBody(body.substr(0, n))) return;  // the connection is closed
    body.remove_prefix(n);
  }
  request.finishBody();

  static utils::Channel<std::string> tokenPostChan(10);
  switch (request.route()) {
    case qz_scanner::PageRoute::kIdentify:
      (void)qz_scanner::answerIdentify(request);
      break;
    case qz_scanner::PageRoute::kToken: {
      (void)qz_scanner::answerToken(request, tokenPostChan);
      std::string token;
      while (tokenPostChan.RecvFor(token, std::chrono::nanoseconds(0)) == utils::RecvStatus::kValue) {
      }
      break;
    }
    case qz_scanner::PageRoute::kComplete:
      (void)qz_scanner::answerComplete();
      break;
    case qz_scanner::PageRoute::kStatus:  // the controller's record, not read from the request
    case qz_scanner::PageRoute::kNotFound:
      break;
  }
  (void)qz_scanner::pageAnswerHeaders(lookup);
}
