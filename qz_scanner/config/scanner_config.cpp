#include "qz_scanner/config/scanner_config.h"

#include <optional>
#include <vector>

#include "qz_scanner/utils/path_utils.h"

namespace config {

namespace {

// One code point of UTF-8 text; an invalid byte counts as one character of its own.
char32_t nextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return len == 1 ? c : 0xFFFD;
  }
  char32_t r = c & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3f);
  }
  i += len;
  return r;
}

constexpr char32_t kSeparator = U'\\';

// A bracket expression starting at pattern[i] == '['. On success `i` is past the closing
// "]" and `matched` tells whether `ch` is in the set; nullopt for a malformed expression.
// Ranges are lo-hi; a leading "^" negates; the backslash is an ordinary character.
std::optional<bool> matchClass(std::string_view p, size_t& i, char32_t ch) {
  ++i;  // '['
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  int count = 0;
  while (true) {
    if (i >= p.size()) return std::nullopt;
    if (p[i] == ']' && count > 0) {
      ++i;
      break;
    }
    if (p[i] == '-' || p[i] == ']') return std::nullopt;
    char32_t lo = nextRune(p, i), hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
      hi = nextRune(p, i);
    }
    if (lo <= ch && ch <= hi) matched = true;
    ++count;
  }
  return matched != negated;
}

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind;
  char32_t rune = 0;
  size_t classStart = 0;  // offset of the "[" in the pattern
};

// Splits a pattern into tokens; nullopt when it is malformed anywhere.
std::optional<std::vector<Token>> tokenize(std::string_view p) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      if (tokens.empty() || tokens.back().kind != Token::kStar) tokens.push_back({Token::kStar});
      ++i;
    } else if (p[i] == '?') {
      tokens.push_back({Token::kAny});
      ++i;
    } else if (p[i] == '[') {
      size_t start = i;
      if (!matchClass(p, i, 0)) return std::nullopt;
      tokens.push_back({Token::kClass, 0, start});
    } else {
      tokens.push_back({Token::kLiteral, nextRune(p, i)});
    }
  }
  return tokens;
}

// Whole-name match by dynamic programming over (token, character): linear in the
// product of the two lengths, whatever the number of stars.
bool matchTokens(std::string_view p, const std::vector<Token>& tokens, std::string_view name) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) runes.push_back(nextRune(name, i));
  const size_t n = runes.size();
  // row[j]: tokens k.. match runes j..; computed from the last token backwards.
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  next[n] = 1;
  for (size_t k = tokens.size(); k-- > 0;) {
    const Token& t = tokens[k];
    row.assign(n + 1, 0);
    for (size_t j = n + 1; j-- > 0;) {
      if (t.kind == Token::kStar) {
        row[j] = next[j] || (j < n && runes[j] != kSeparator && row[j + 1]);
        continue;
      }
      if (j == n) continue;
      bool one = false;
      switch (t.kind) {
        case Token::kLiteral: one = runes[j] == t.rune; break;
        case Token::kAny: one = runes[j] != kSeparator; break;
        case Token::kClass: {
          size_t i = t.classStart;
          one = matchClass(p, i, runes[j]).value_or(false);
          break;
        }
        case Token::kStar: break;
      }
      row[j] = one && next[j + 1];
    }
    std::swap(row, next);
  }
  return next[0];
}

}  // namespace

bool MatchFilePattern(std::string_view pattern, std::string_view name) {
  auto tokens = tokenize(pattern);
  if (!tokens) return false;
  return matchTokens(pattern, *tokens, name);
}

std::vector<std::string> ScannerConfigBase::GetScanDirectories(const std::string& homeDir) const {
  std::vector<std::string> dirs;
  dirs.reserve(ScanDirs.size());
  for (const auto& entry : ScanDirs) dirs.push_back(utils::JoinPath(homeDir, entry));
  return dirs;
}

bool ScannerConfigBase::ShouldScanFile(std::string_view name, int64_t fileSize) const {
  if (MaxFileSize != 0 && fileSize > MaxFileSize) return false;
  for (const auto& pattern : ScanFileTypes)
    if (MatchFilePattern(pattern, name)) return true;
  std::string ext = "*";  // built by appends: GCC 12 -O3 misreads operator+ here as overlapping copies
  ext += utils::LowerASCII(utils::Extension(name));
  for (const auto& pattern : ScanFileTypes)
    if (utils::LowerASCII(pattern) == ext) return true;
  return false;
}

}  // namespace config
