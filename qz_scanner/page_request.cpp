#include "qz_scanner/page_request.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "qz_build_settings.h"

namespace qz_scanner {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded (a "%" without two hexadecimal digits stays as it is); with
// `plusIsSpace`, "+" becomes a space.
std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// The media type of a Content-Type value, and its parameters (names in lower case,
// quoted values unquoted).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// Splits `text` at `sep` outside double quotes.
std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == '\\' && quoted) {
      ++i;
      continue;
    }
    if (text[i] == sep && !quoted) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(std::min(start, text.size())));
  return parts;
}

// The origin of the page that drives the scanner: the build's. A development tree lets the
// environment's QZ_TEST_PAGE_ORIGIN replace it (qz_build_settings.h); nothing in the program
// changes its environment, so the value is read where it is needed.
std::string pageOrigin() {
#if QZ_TEST_PAGE_ORIGIN_FROM_ENVIRONMENT
  if (const char* origin = std::getenv("QZ_TEST_PAGE_ORIGIN"); origin != nullptr && *origin != '\0') return origin;
#endif
  return std::string(build_settings::kPageOrigin);
}

std::string unquote(std::string_view value) {
  value = trim(value);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

MediaType parseMediaType(std::string_view value) {
  MediaType media;
  auto parts = splitOutsideQuotes(value, ';');
  for (char c : trim(parts.front())) media.type.push_back(lowerASCII(c));
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view param = trim(parts[i]);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name;
    for (char c : trim(param.substr(0, eq))) name.push_back(lowerASCII(c));
    media.params.try_emplace(std::move(name), unquote(param.substr(eq + 1)));
  }
  return media;
}

bool isFormType(const MediaType& media) {
  if (media.type == "application/x-www-form-urlencoded") return true;
  if (media.type != "multipart/form-data") return false;
  auto boundary = media.params.find("boundary");
  return boundary != media.params.end() && !boundary->second.empty() && boundary->second.size() <= 200;
}

// The parts of a multipart body, as far as they are whole. Each part: header lines, an
// empty line, the content up to CRLF and the next delimiter.
void addMultipartValues(std::string_view body, std::string_view boundary, FirstValues& out) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string nextDelimiter = "\r\n" + delimiter;
  size_t pos = body.find(delimiter);
  // The first delimiter opens the body or a line of its own (after a preamble).
  if (pos == std::string_view::npos || (pos != 0 && (pos < 2 || body.substr(pos - 2, 2) != "\r\n"))) return;
  for (;;) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return;  // the closing delimiter
    const size_t lineEnd = body.find("\r\n", pos);  // transport padding up to the line's end
    if (lineEnd == std::string_view::npos) return;
    pos = lineEnd + 2;
    size_t contentStart = 0;
    std::string_view headerBlock;
    if (body.substr(pos, 2) == "\r\n") {
      contentStart = pos + 2;
    } else {
      const size_t headersEnd = body.find("\r\n\r\n", pos);
      if (headersEnd == std::string_view::npos) return;
      headerBlock = body.substr(pos, headersEnd - pos);
      contentStart = headersEnd + 4;
    }
    const size_t contentEnd = body.find(nextDelimiter, contentStart);
    if (contentEnd == std::string_view::npos) return;  // an unfinished part gives nothing

    std::optional<std::string> name;
    bool isFile = false;
    while (!headerBlock.empty()) {
      const size_t eol = headerBlock.find("\r\n");
      std::string_view line = headerBlock.substr(0, eol);
      headerBlock = eol == std::string_view::npos ? std::string_view() : headerBlock.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || !equalsIgnoreCase(trim(line.substr(0, colon)), "content-disposition"))
        continue;
      MediaType disposition = parseMediaType(line.substr(colon + 1));
      if (disposition.type != "form-data") continue;
      if (auto it = disposition.params.find("name"); it != disposition.params.end()) name = it->second;
      isFile = disposition.params.contains("filename");
    }
    if (name && !isFile) out.try_emplace(*name, body.substr(contentStart, contentEnd - contentStart));
    pos = contentEnd + 2;
  }
}

}  // namespace

PageRoute pageRouteOf(std::string_view path) {
  if (path == "/identify") return PageRoute::kIdentify;
  if (path == "/token") return PageRoute::kToken;
  if (path == "/status") return PageRoute::kStatus;
  if (path == "/complete") return PageRoute::kComplete;
  return PageRoute::kNotFound;
}

void addURLEncodedValues(std::string_view text, FirstValues& out) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name = percentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    out.try_emplace(std::move(name), std::move(value));
  }
}

FirstValues parseFormBody(std::string_view contentType, std::string_view body) {
  FirstValues values;
  const MediaType media = parseMediaType(contentType);
  if (!isFormType(media)) return values;
  if (media.type == "application/x-www-form-urlencoded") {
    addURLEncodedValues(body, values);
  } else {
    addMultipartValues(body, media.params.at("boundary"), values);
  }
  return values;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  // Appended, not prepended to a temporary: GCC 12 warns falsely of overlapping copies
  // (-Wrestrict) for the latter at -O3.
  std::string withSign = negative ? "-" : "";
  withSign += text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
  if (ec != std::errc() || end != withSign.data() + withSign.size()) return std::nullopt;
  return value;
}

PageRequest::PageRequest(std::string_view target, const HeaderLookup& headers) {
  const size_t question = target.find('?');
  route_ = pageRouteOf(percentDecode(target.substr(0, question), false));
  if (question != std::string_view::npos) addURLEncodedValues(target.substr(question + 1), queryValues_);

  // Only the page may drive the scanner. A request naming another origin is refused on
  // every path. One naming none is refused too, except on /identify (the duplicate check
  // of a second instance sends none): a browser sends no Origin with a plain GET of an
  // image or a link, so any site could otherwise hand over a token or release the server.
  const auto origin = headers("Origin");
  const bool fromPage = origin && *origin == pageOrigin();
  if ((origin && !fromPage) || (!origin && route_ != PageRoute::kIdentify && route_ != PageRoute::kNotFound)) {
    refusal_ = PageAnswer{403, "403 forbidden\n", false};
    return;
  }
  if (route_ == PageRoute::kNotFound) {
    refusal_ = PageAnswer{404, "404 page not found\n", false};
    return;
  }
  if (auto length = headers("Content-Length")) {
    uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    // Refused before a byte of it is read.
    if (ec == std::errc() && declared > kMaxBody) {
      refusal_ = PageAnswer{413, "413 request body too large\n", false};
      return;
    }
  }
  if (auto type = headers("Content-Type")) {
    contentType_ = std::string(*type);
    keepBody_ = isFormType(parseMediaType(contentType_));
  }
}

bool PageRequest::addBody(std::string_view piece) {
  bodyBytes_ += piece.size();
  if (bodyBytes_ > kMaxBody) return false;
  if (keepBody_) body_.append(piece);
  return true;
}

void PageRequest::finishBody() {
  if (keepBody_) bodyValues_ = parseFormBody(contentType_, body_);
  body_.clear();
  body_.shrink_to_fit();
}

std::optional<std::string> PageRequest::formValue(std::string_view name) const {
  if (auto it = bodyValues_.find(name); it != bodyValues_.end()) return it->second;
  if (auto it = queryValues_.find(name); it != queryValues_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> pageAnswerHeaders(const HeaderLookup& headers) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"Access-Control-Allow-Origin", pageOrigin()},
      {"Cache-Control", "no-cache, no-store, must-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
  };
  // CORS preflight (only the page's origin gets this far).
  if (headers("Access-Control-Request-Method")) {
    out.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    auto asked = headers("Access-Control-Request-Headers");
    out.emplace_back("Access-Control-Allow-Headers", asked && !asked->empty() ? std::string(*asked) : "Content-Type");
  }
  // A public page may reach the loopback address only when the server agrees to it.
  if (auto pna = headers("Access-Control-Request-Private-Network"); pna && equalsIgnoreCase(*pna, "true")) {
    out.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return out;
}

}  // namespace qz_scanner
