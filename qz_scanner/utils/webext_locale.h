// WebExtension localisation: the "__MSG_<name>__" references in a manifest's values
// (Firefox add-ons and Chrome-family extensions alike) resolved from the messages of the
// manifest's "default_locale", held in "_locales/<default_locale>/messages.json" inside
// the extension. Pure functions: the callers read the manifest and the messages file
// (within their own caps) and hand over the texts. Safe from any task.
//
//   auto path = utils::WebExtMessagesPath(defaultLocale);  // where the messages lie
//   std::string text = ...;  // *path read from the archive or folder, "" when absent
//   std::string name = utils::LocalizeWebExtValue(manifestName, defaultLocale, text);
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "qz_scanner/base/error.h"

namespace utils {

// The messages of one locale: each message's name, ASCII letters in lower case (the
// browsers match message names without regard to case), and its text.
using WebExtMessages = std::map<std::string, std::string>;

// Whether `value` holds a "__MSG_<name>__" reference, a name being one or more of
// A-Z, a-z, 0-9, "_" and "@" (the shortest such run that "__" follows): the messages
// file need only be read when one does.
bool HasWebExtMessageRef(std::string_view value);

// The path of the default locale's messages relative to the extension's root, with "/"
// separators: "_locales/<locale>/messages.json". Fails for a locale that is empty or is
// not one plain folder name (a separator, "." or "..", a NUL byte, a drive's colon), so
// that a manifest can never steer the read outside the extension.
base::Result<std::string> WebExtMessagesPath(std::string_view defaultLocale);

// The messages of a messages.json text: every member of the top-level object whose value
// is an object with a text member "message"; other members are skipped. Of two names
// that differ only in letter case, the later one counts. A leading UTF-8 byte order mark
// is skipped. Fails when the text is not JSON or its top level is not an object.
base::Result<WebExtMessages> ParseWebExtMessages(std::string_view messagesJson);

// `value` with every "__MSG_<name>__" replaced by the message of that name (matched
// without regard to case). A value holding a reference without a message is kept as
// written, whole; a value without references is returned unchanged.
std::string LocalizeWebExtValue(std::string_view value, const WebExtMessages& messages);

// The same from the texts as found: `value` kept as written when it holds no reference,
// when `defaultLocale` is empty, or when `messagesJson` (the default locale's
// messages.json, empty when there is none) does not parse.
std::string LocalizeWebExtValue(std::string_view value, std::string_view defaultLocale, std::string_view messagesJson);

}  // namespace utils
