/*
 * Checks the web-extension message helpers. ParseWebExtMessages turns a messages JSON text into a
 * lookup, LocalizeWebExtValue replaces __MSG_name__ references with their message text, and
 * HasWebExtMessageRef tells whether a value contains such a reference. WebExtMessagesPath builds
 * the relative path of a locale's messages file. Lookup ignores case, unresolved references stay
 * verbatim, and malformed files are refused with an error.
 */
#include "qz_scanner/utils/webext_locale.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The entries cover a plain message, a mixed-case key whose placeholders stay unexpanded,
// punctuation and digits in a name, an empty message, and three entries that give no text: no
// message key, a numeric message, and a bare string.
const std::string kMessages = R"({
  "extName": {"message": "Page Helper", "description": "the add-on's name"},
  "Tagline": {"message": "Helps with $WHAT$", "placeholders": {"what": {"content": "pages"}}},
  "at@sign_9": {"message": "odd but allowed"},
  "empty": {"message": ""},
  "notAMessage": {"description": "no text"},
  "numeric": {"message": 12},
  "scalar": "just text"
})";

struct LocalizeCase {
  const char* name;
  std::string value;
  std::string expected;
};

TEST(WebExtLocale, ResolvesReferencesWithoutRegardToCase) {
  auto messages = utils::ParseWebExtMessages(kMessages);
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  // __MSG____ holds the name "_", which counts as a reference but is unknown here, so it is kept.
  // In the last case, the reference closes at the first double underscore after the name, so
  // "Name__" stays as plain text.
  const LocalizeCase cases[] = {
      {"a whole value", "__MSG_extName__", "Page Helper"},
      {"name in another case", "__MSG_EXTNAME__", "Page Helper"},
      {"message name in upper case in the file", "__MSG_tagline__", "Helps with $WHAT$"},
      {"inside text, twice", "[__MSG_extname__] - __MSG_extName__!", "[Page Helper] - Page Helper!"},
      {"name with @ and digits", "__MSG_at@sign_9__", "odd but allowed"},
      {"empty message", "x__MSG_empty__y", "xy"},
      {"unknown name kept whole", "__MSG_extName__ __MSG_missing__", "__MSG_extName__ __MSG_missing__"},
      {"entry without a text message", "__MSG_notAMessage__", "__MSG_notAMessage__"},
      {"message that is a number", "__MSG_numeric__", "__MSG_numeric__"},
      {"entry that is not an object", "__MSG_scalar__", "__MSG_scalar__"},
      {"no reference", "Plain Name", "Plain Name"},
      {"empty value", "", ""},
      {"empty name is no reference", "__MSG___", "__MSG___"},
      {"the name \"_\"", "__MSG____", "__MSG____"},
      {"space ends a name", "__MSG_ext Name__", "__MSG_ext Name__"},
      {"unclosed", "__MSG_extName_", "__MSG_extName_"},
      {"the shortest name that is closed", "__MSG_extName__Name__", "Page HelperName__"},
  };
  for (const LocalizeCase& c : cases) {
    EXPECT_EQ(utils::LocalizeWebExtValue(c.value, *messages), c.expected) << c.name;
  }
}

TEST(WebExtLocale, FindsReferences) {
  EXPECT_TRUE(utils::HasWebExtMessageRef("__MSG_a__"));
  EXPECT_TRUE(utils::HasWebExtMessageRef("x __MSG_a_b__ y"));
  EXPECT_FALSE(utils::HasWebExtMessageRef("__MSG___"));
  EXPECT_TRUE(utils::HasWebExtMessageRef("__MSG____"));  // the name "_"
  EXPECT_FALSE(utils::HasWebExtMessageRef("__MSG_a b__"));
  // The marker itself is case-sensitive; only the name lookup ignores case.
  EXPECT_FALSE(utils::HasWebExtMessageRef("__msg_a__"));
  EXPECT_FALSE(utils::HasWebExtMessageRef("Name"));
}

TEST(WebExtLocale, TheLaterOfTwoNamesInDifferentCaseCounts) {
  // Both keys fold to the same name, and the key later in the file wins.
  auto messages = utils::ParseWebExtMessages(R"({"name": {"message": "first"}, "NAME": {"message": "second"}})");
  ASSERT_TRUE(messages.has_value());
  EXPECT_EQ(utils::LocalizeWebExtValue("__MSG_Name__", *messages), "second");
}

TEST(WebExtLocale, MessagesFileFaults) {
  // The three bytes before the brace are accepted and do not become part of the first key, which
  // is then found under its exact name.
  EXPECT_TRUE(utils::ParseWebExtMessages("\xEF\xBB\xBF{\"n\": {\"message\": \"bom\"}}").has_value());
  EXPECT_EQ(utils::ParseWebExtMessages("\xEF\xBB\xBF{\"n\": {\"message\": \"bom\"}}")->at("n"), "bom");
  // Refused inputs: empty text, an unclosed object, an array, a bare string, and trailing text
  // after a valid object.
  for (const char* bad : {"", "{", "[]", "\"text\"", "{\"a\": {\"message\": \"x\"}} trailing"}) {
    auto parsed = utils::ParseWebExtMessages(bad);
    EXPECT_FALSE(parsed.has_value()) << bad;
  }
  // A top-level value that is not an object gets an error message saying so.
  EXPECT_NE(utils::ParseWebExtMessages("[]").error().message().find("does not hold an object"), std::string::npos);
}

TEST(WebExtLocale, OneCallFormKeepsTheValueWhenNothingResolves) {
  const std::string messages = R"({"extName": {"message": "Page Helper"}})";
  // The one-call form takes a locale and the file's text. An empty locale, an empty or unparsable
  // file, or an unknown name each return the value unchanged rather than an error.
  EXPECT_EQ(utils::LocalizeWebExtValue("__MSG_extName__", "en", messages), "Page Helper");
  EXPECT_EQ(utils::LocalizeWebExtValue("__MSG_extName__", "", messages), "__MSG_extName__");
  EXPECT_EQ(utils::LocalizeWebExtValue("__MSG_extName__", "en", ""), "__MSG_extName__");
  EXPECT_EQ(utils::LocalizeWebExtValue("__MSG_extName__", "en", "not json"), "__MSG_extName__");
  EXPECT_EQ(utils::LocalizeWebExtValue("__MSG_other__", "en", messages), "__MSG_other__");
  EXPECT_EQ(utils::LocalizeWebExtValue("Plain", "en", "not json"), "Plain");
}

TEST(WebExtLocale, MessagesPathStaysInsideTheExtension) {
  // The path is relative to the extension root and takes the form _locales/<locale>/messages.json.
  EXPECT_EQ(utils::WebExtMessagesPath("en").value_or("?"), "_locales/en/messages.json");
  EXPECT_EQ(utils::WebExtMessagesPath("pt_BR").value_or("?"), "_locales/pt_BR/messages.json");
  // Refused locales: empty, "." and "..", anything with a slash or backslash, a drive-like colon,
  // and an embedded NUL, which is why the last string is built with an explicit length of 4.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
                          std::string("a\\b"), std::string("C:"), std::string("en\0x", 4)}) {
    EXPECT_FALSE(utils::WebExtMessagesPath(bad).has_value()) << bad;
  }
}

}  // namespace
