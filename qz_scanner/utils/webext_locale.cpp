/*
 * Pure text functions that resolve "__MSG_<name>__" references in extension manifest values.
 * findRef is the one scanner: HasWebExtMessageRef uses it to decide whether the messages file
 * matters, and LocalizeWebExtValue walks it across the value. WebExtMessagesPath checks the locale
 * name before any path is built. ParseWebExtMessages turns messages.json into a map keyed by
 * lower-case name. The three-argument overload chains these steps.
 */
#include "qz_scanner/utils/webext_locale.h"

#include <optional>
#include <utility>

#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/path_utils.h"

namespace utils {
namespace {

constexpr std::string_view kRefOpen = "__MSG_";
constexpr std::string_view kRefClose = "__";

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@';
}

// One reference found in a value: where it starts, its length and the name inside.
struct MessageRef {
  size_t at = 0;
  size_t length = 0;
  std::string_view name;
};

// The first reference at or after `from`. The name is the shortest run of name
// characters (at least one) that "__" follows, as the browsers read it.
std::optional<MessageRef> findRef(std::string_view value, size_t from) {
  // A "__MSG_" with no valid close is not the end: the search goes on from the next byte, so a
  // later reference in the same value is still found.
  for (size_t at = value.find(kRefOpen, from); at != std::string_view::npos; at = value.find(kRefOpen, at + 1)) {
    const size_t start = at + kRefOpen.size();
    for (size_t end = start; end < value.size() && isNameChar(value[end]); ++end) {
      // end > start requires at least one name character. For "__MSG_app_name__", the inner "_n"
      // at offset 9 is not a close; "__" at 14 is, which gives name "app_name" and length 16.
      if (end > start && value.substr(end, kRefClose.size()) == kRefClose)
        return MessageRef{at, end + kRefClose.size() - at, value.substr(start, end - start)};
    }
  }
  return std::nullopt;
}

}  // namespace

bool HasWebExtMessageRef(std::string_view value) { return findRef(value, 0).has_value(); }

base::Result<std::string> WebExtMessagesPath(std::string_view defaultLocale) {
  if (defaultLocale.empty()) return base::Fail("the manifest names no default locale");
  const bool plain = defaultLocale != "." && defaultLocale != ".." &&
                     defaultLocale.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
  if (!plain) return base::Fail("the default locale " + JSONQuote(defaultLocale) + " is not a folder name");
  return "_locales/" + std::string(defaultLocale) + "/messages.json";
}

base::Result<WebExtMessages> ParseWebExtMessages(std::string_view messagesJson) {
  // The UTF-8 byte order mark is removed first, since the JSON parser would reject it.
  if (messagesJson.starts_with("\xEF\xBB\xBF")) messagesJson.remove_prefix(3);
  ParseOptions options;
  // A message's description and placeholders are never needed: only its text is kept.
  options.keepMember = [](int level, const std::string& key) { return level != 2 || key == "message"; };
  options.maxDepth = 64;
  auto document = ParseJSON(messagesJson, options);
  if (!document) return base::Fail(base::Error::Wrap("messages.json is not JSON: [", document.error()));
  if (!document->is_object()) return base::Fail("messages.json does not hold an object");
  WebExtMessages messages;
  for (const auto& [name, entry] : document->items()) {
    if (!entry.is_object()) continue;
    auto message = entry.find("message");
    if (message == entry.end() || !message->is_string()) continue;
    // Map assignment keeps the last of several names that lower-case alike.
    messages[LowerASCII(name)] = message->get<std::string>();
  }
  return messages;
}

std::string LocalizeWebExtValue(std::string_view value, const WebExtMessages& messages) {
  std::string out;
  size_t done = 0;
  // Later searches resume at done in the original value, so message text placed in out is never
  // scanned again for references.
  for (auto ref = findRef(value, 0); ref; ref = findRef(value, done)) {
    auto message = messages.find(LowerASCII(ref->name));
    // One unknown name abandons everything already substituted, and the value comes back exactly
    // as written.
    if (message == messages.end()) return std::string(value);
    out.append(value.substr(done, ref->at - done));
    out += message->second;
    // For "__MSG_a__ x" with a mapped to "Hi": out is "Hi", done is 9, no further reference is
    // found, and " x" is appended, which gives "Hi x".
    done = ref->at + ref->length;
  }
  out.append(value.substr(done));
  return out;
}

std::string LocalizeWebExtValue(std::string_view value, std::string_view defaultLocale, std::string_view messagesJson) {
  // Checking for a reference first means messages.json is parsed only when a value actually needs
  // it.
  if (defaultLocale.empty() || !HasWebExtMessageRef(value)) return std::string(value);
  auto messages = ParseWebExtMessages(messagesJson);
  if (!messages) return std::string(value);
  return LocalizeWebExtValue(value, *messages);
}

}  // namespace utils
