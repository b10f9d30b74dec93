/*
 * Parses JSON text with the nlohmann library after a pre-pass that replaces invalid UTF-8 and
 * unpaired surrogate escapes with U+FFFD and enforces a nesting limit. It also writes strings and
 * floats in one fixed escaped form. ParseJSON runs prepareText, then the library parser, and turns
 * the library's exceptions into messages that carry a byte offset. The decoding helpers build
 * mismatch messages, name value kinds, fold keys and choose object members for a record's key
 * table, preferring exact keys over folded ones. IndentJSON re-lays compact text by tracking
 * string state and depth.
 */
#include "qz_scanner/utils/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "qz_scanner/platform/utf16.h"

namespace utils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the \uXXXX escape at text[i] (text[i] is the backslash), or -1.
int unicodeEscape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int value = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(text[k]);
    if (h < 0) return -1;
    value = value * 16 + h;
  }
  return value;
}

// Readies text for the strict parser: invalid UTF-8 bytes and unpaired surrogate escapes
// inside strings become U+FFFD, as a lenient reader would take them; checks the nesting
// depth against `maxDepth`. `fixed` is filled only when something had to change.
base::Status prepareText(std::string_view text, size_t maxDepth, std::string& fixed, bool& changed) {
  size_t depth = 0;
  bool inString = false;
  size_t copied = 0;
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    fixed.append(text.substr(copied, at - copied));
    fixed.append(with);
    copied = at + length;
    changed = true;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A byte that starts no valid sequence (length 0) becomes the three-byte U+FFFD encoding, and
    // scanning resumes at the very next byte. Valid multi-byte sequences are skipped whole, inside
    // strings and out.
    if (c >= 0x80) {
      const size_t length = platform::UTF8SequenceLength(text, i);
      if (length == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
        i += 1;
      } else {
        i += length;
      }
      continue;
    }
    // Quotes and brackets inside a string never change depth. Only an unescaped quote ends the
    // string.
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        const int unit = unicodeEscape(text, i);
        // A high surrogate directly followed by a low-surrogate escape is a valid pair and is
        // skipped as 12 bytes. Otherwise only the six bytes of the high one are replaced.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = unicodeEscape(text, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
          } else {
            replace(i, 6, "\\ufffd");
            i += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        i += unit >= 0 ? 6 : 2;
        continue;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // For example, maxDepth 2 fails on the third '[' of "[[[".
      if (++depth > maxDepth) return base::Fail("json: exceeded max depth");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  // When nothing changed, `fixed` stays empty and the caller uses the original text.
  if (changed) fixed.append(text.substr(copied));
  return {};
}

std::string parseErrorText(std::string_view input, size_t byte) {
  // A zero offset or one past the input means the parser ran out of text. Otherwise the character
  // at byte-1 is shown printable as itself (an apostrophe escaped), else as \x and two hex digits,
  // for example '\x07'.
  if (byte == 0 || byte > input.size()) return "unexpected end of JSON input";
  const unsigned char c = static_cast<unsigned char>(input[byte - 1]);
  std::string shown;
  if (c >= 0x20 && c < 0x7F) {
    shown = c == '\'' ? std::string("\\'") : std::string(1, static_cast<char>(c));
  } else {
    shown = std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
  }
  return "invalid character '" + shown + "' in JSON input at offset " + std::to_string(byte - 1);
}

// Shortest round-trip digits of `value` in the given notation.
std::string shortestDigits(double value, std::chars_format format) {
  char buffer[400];
  // to_chars writes no terminator; result.ptr marks the end of the digits.
  std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

}  // namespace

namespace json_detail {

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(text.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      // `start` moves past the escaped byte, so the next run begins after it.
      start = ++i;
      continue;
    }
    const size_t length = platform::UTF8SequenceLength(text, i);
    if (length == 0) {
      out.append(text.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escaped so the output is safe in a script.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out.append(text.substr(start, i - start));
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += length;
  }
  out.append(text.substr(start));
  out += '"';
}

void appendFloat(Encoder& e, double value) {
  // NaN and the infinities have no JSON form, so the encoder is failed instead of writing text.
  if (std::isnan(value)) return e.fail("json: unsupported value: NaN");
  if (std::isinf(value)) return e.fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const double magnitude = std::fabs(value);
  // Zero and magnitudes from 1e-6 up to below 1e21 use fixed digits, for example 1e20 gives
  // "100000000000000000000". Others use scientific form, for example 1e21 gives "1e+21".
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  std::string text = shortestDigits(value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (exponent) {
    // e-07 becomes e-7; positive exponents keep their two digits.
    const size_t n = text.size();
    // Only a two-digit negative exponent with a leading zero is trimmed, so e-100 is left as it
    // is.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  e.out += text;
}

void Decoder::mismatch(std::string_view what, std::string_view typeName) {
  // Only the first mismatch is kept; later ones leave the message untouched.
  if (!error.empty()) return;
  error = "json: cannot unmarshal ";
  error += what;
  // The field is named only with both a record and a path. For example, record "Sample" and path
  // {"meta","size"} give "into struct field Sample.meta.size".
  if (record.empty() || path.empty()) {
    error += " into value";
  } else {
    error += " into struct field ";
    error += record;
    for (const auto& key : path) {
      error += '.';
      error += key;
    }
  }
  error += " of type ";
  error += typeName;
}

const char* kindText(const JSONValue& value) {
  if (value.is_string()) return "string";
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

std::string numberText(const JSONValue& value) {
  Encoder e;
  // Unsigned is tested first because the library also counts unsigned values as integers. This
  // keeps values above INT64_MAX exact.
  if (value.is_number_unsigned()) {
    e.out = std::to_string(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    e.out = std::to_string(value.get<int64_t>());
  } else {
    appendFloat(e, value.get<double>());
  }
  return "number " + e.out;
}

std::string foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  // Only ASCII A–Z and the two sequences below are folded; every other byte is copied as it is.
  // The index skips the rest of a matched sequence.
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN folds to k
      folded += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S folds to s
      folded += 's';
      i += 1;
    } else {
      folded += c;
    }
  }
  return folded;
}

std::string_view shortTypeName(std::string_view typeName) {
  // For example "pkg.Sample" gives "Sample"; a name with no dot is returned whole.
  const size_t dot = typeName.rfind('.');
  return dot == std::string_view::npos ? typeName : typeName.substr(dot + 1);
}

std::vector<const JSONValue*> chooseMembers(const RecordKeys& table, const JSONValue& object) {
  const size_t n = table.keys.size();
  std::vector<const JSONValue*> chosen(n, nullptr);
  std::vector<bool> exact(n, false);
  // Each member tries the exact keys first, then the folded ones; `folded` is read in parallel
  // with `keys`. An exact match always wins, while a later folded match replaces an earlier folded
  // one. For example, key "Name" with {"name":1,"NAME":2} chooses 2, but {"Name":1,"name":2}
  // chooses 1.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    size_t index = n;
    bool isExact = false;
    for (size_t i = 0; i < n; ++i) {
      if (table.keys[i] == key) {
        index = i;
        isExact = true;
        break;
      }
    }
    if (!isExact) {
      const std::string folded = foldKey(key);
      for (size_t i = 0; i < n; ++i) {
        if (table.folded[i] == folded) {
          index = i;
          break;
        }
      }
    }
    // Members matching no key are ignored.
    if (index == n) continue;
    if (isExact) {
      chosen[index] = &it.value();
      exact[index] = true;
    } else if (!exact[index]) {
      chosen[index] = &it.value();
    }
  }
  return chosen;
}

}  // namespace json_detail

std::string JSONQuote(std::string_view text) {
  std::string out;
  json_detail::appendQuoted(out, text);
  return out;
}

std::string IndentJSON(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool needIndent = false;  // just after { or [: the next token opens a new level
  bool inString = false;
  auto newline = [&](int level) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < level; ++i) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // Inside a string every byte is copied. An escaped byte is copied with its backslash, so \"
    // does not end the string.
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Whitespace outside strings is dropped; the layout is rebuilt from the tokens alone.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The new level opens only if the next token is not an immediate closer, so "{}" and "[]" stay
    // unbroken.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        // Each key is followed by a colon and one space.
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // an empty object or array stays on its line
        } else {
          --depth;
          newline(depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<JSONValue> ParseJSON(std::string_view text, const ParseOptions& options) {
  std::string fixed;
  bool changed = false;
  if (auto status = prepareText(text, options.maxDepth, fixed, changed); !status) return base::Fail(status.error());
  // Error offsets then refer to the repaired text, not the caller's.
  const std::string_view input = changed ? std::string_view(fixed) : text;
  try {
    if (!options.keepMember) return JSONValue::parse(input.begin(), input.end());
    // Returning false on a key event drops that member at its nesting level; every other event is
    // kept.
    JSONValue::parser_callback_t filter = [&options](int level, JSONValue::parse_event_t event, JSONValue& parsed) {
      return event != JSONValue::parse_event_t::key || options.keepMember(level, parsed.get_ref<const std::string&>());
    };
    return JSONValue::parse(input.begin(), input.end(), filter);
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail(parseErrorText(input, e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return base::Fail("json: a number in the JSON input is out of range");
  } catch (const nlohmann::json::exception&) {
    return base::Fail("json: the JSON input cannot be read");
  }
}

AnyValue AnyValueFromJSON(const JSONValue& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::object: {
      std::map<std::string, AnyValue> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.insert_or_assign(it.key(), AnyValueFromJSON(it.value()));
      return members;
    }
    case nlohmann::detail::value_t::array: {
      std::vector<AnyValue> elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(AnyValueFromJSON(element));
      return elements;
    }
    case nlohmann::detail::value_t::string:
      return value.get<std::string>();
    case nlohmann::detail::value_t::boolean:
      return value.get<bool>();
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      // Every number becomes a double, so integers beyond 2^53 lose precision: 9007199254740993
      // becomes 9007199254740992.
      return value.get<double>();
    default:
      // Null and any other kind become a default AnyValue.
      return AnyValue();
  }
}

}  // namespace utils
