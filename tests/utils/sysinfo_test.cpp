// The system information's registry rules, against the in-memory registry layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz_scanner/platform/utf16.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/utils_windows.h"
#include "qz_scanner/utils/windows.h"
#include "tests/utils/memory_registry.h"

using platform::RegRoot;
using platform::RegStatus;
using sysinfo_test::MemoryRegistry;

namespace {

// The key read for the OS name. The registry layer matches key and value names without letter
// case, as the second case shows.
constexpr std::u16string_view kVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::u16string_view kBrowsersKey = u"SOFTWARE\\Clients\\StartMenuInternet";
constexpr RegRoot kHKLM = RegRoot::kLocalMachine;
constexpr RegRoot kHKCU = RegRoot::kCurrentUser;

// A string of n copies of c, for building names and values of an exact length in UTF-16 units.
std::u16string units(size_t n, char16_t c = u'W') { return std::u16string(n, c); }

// One case: setup fills a fresh registry, and want is the name expected from both readers, empty
// on error. wantError says whether windowsGetVersion must fail.
struct OSNameCase {
  const char* name;
  // A plain function pointer, so each case's setup is a captureless lambda.
  void (*setup)(MemoryRegistry&);
  std::string want;
  bool wantError;
};

TEST(SysInfoOSName, FollowsTheValueBufferRules) {
  // The value is read into a 256-byte buffer. 127 units plus the terminating zero take exactly 256
  // bytes. 128 units plus the zero take 258 and fail. 128 units stored with no zero fill the
  // buffer exactly and are all kept.
  const OSNameCase cases[] = {
      {"plain REG_SZ", [](MemoryRegistry& r) { r.SetText(kHKLM, kVersionKey, u"ProductName", u"Windows 11 Pro"); },
       "Windows 11 Pro", false},
      {"value name matched without letter case",
       [](MemoryRegistry& r) { r.SetText(kHKLM, u"software\\microsoft\\windows nt\\currentversion", u"PRODUCTNAME", u"Windows 10 Home"); },
       "Windows 10 Home", false},
      {"127 units and the zero fill the 256 bytes",
       [](MemoryRegistry& r) { r.SetText(kHKLM, kVersionKey, u"ProductName", units(127)); }, std::string(127, 'W'),
       false},
      {"128 units and the zero need 258 bytes",
       [](MemoryRegistry& r) { r.SetText(kHKLM, kVersionKey, u"ProductName", units(128)); }, "", true},
      {"128 units stored without a zero are read to the buffer's end",
       [](MemoryRegistry& r) { r.SetText(kHKLM, kVersionKey, u"ProductName", units(128), platform::kRegSZ, false); },
       std::string(128, 'W'), false},
      {"text ends at the first zero unit",
       [](MemoryRegistry& r) {
         // The explicit length 12 keeps the zero and junk in the stored value. From the literal
         // alone the string would end at the zero.
         r.SetText(kHKLM, kVersionKey, u"ProductName", std::u16string(u"Windows\0junk", 12));
       },
       "Windows", false},
      {"UTF-16 decoded to UTF-8, surrogate pairs joined, a lone surrogate replaced",
       [](MemoryRegistry& r) {
         // The lone high surrogate at the end becomes the replacement character. The expected
         // literal is split after \xc3\x89 so that the following d is not read as part of that hex
         // escape.
         r.SetText(kHKLM, kVersionKey, u"ProductName", std::u16string(u"\u00c9dition \U0001F600 ") + char16_t(0xD800));
       },
       "\xc3\x89" "dition \xf0\x9f\x98\x80 \xef\xbf\xbd", false},
      {"REG_EXPAND_SZ is not taken",
       [](MemoryRegistry& r) { r.SetText(kHKLM, kVersionKey, u"ProductName", u"Windows 11", platform::kRegExpandSZ); },
       "", false},
      {"REG_BINARY is not taken",
       [](MemoryRegistry& r) { r.SetValue(kHKLM, kVersionKey, u"ProductName", platform::kRegBinary, "ab"); }, "",
       false},
      {"value missing", [](MemoryRegistry& r) { r.SetText(kHKLM, kVersionKey, u"EditionID", u"Professional"); }, "",
       true},
      {"key missing", [](MemoryRegistry& r) { r.AddKey(kHKLM, u"SOFTWARE\\Microsoft"); }, "", true},
      {"key not readable",
       [](MemoryRegistry& r) {
         r.SetText(kHKLM, kVersionKey, u"ProductName", u"Windows 11 Pro");
         // Opening the key fails even though the value is present, so the error comes from the
         // open, not the read.
         r.FailOpen(kHKLM, kVersionKey, RegStatus::kAccessDenied);
       },
       "", true},
      {"only under HKEY_CURRENT_USER", [](MemoryRegistry& r) { r.SetText(kHKCU, kVersionKey, u"ProductName", u"X"); },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRegistry registry;
    c.setup(registry);
    // windowsGetVersion reports failures as errors, while GetOSName gives the same text, or the
    // empty string wherever the first fails. Types other than REG_SZ give an empty name without an
    // error, so only wantError tells empty apart from failed.
    auto version = utils::windowsGetVersion(registry);
    EXPECT_EQ(!version.has_value(), c.wantError) << (version ? "" : version.error().message());
    EXPECT_EQ(version.value_or(""), c.want);
    EXPECT_EQ(utils::GetOSName(registry), c.want);
    EXPECT_EQ(registry.OpenHandles(), 0u) << "the key must be closed on every way out";
  }
}

struct BrowsersCase {
  const char* name;
  void (*setup)(MemoryRegistry&);
  std::vector<std::string> want;  // empty: no list
  bool wantError;
};

// Sub-key names are read into a 255-unit buffer, so a name fits only if its units plus the
// terminating zero fit: 254 does, 255 does not. A name that does not fit is skipped and
// enumeration goes on.
TEST(SysInfoInstalledBrowsers, FollowsTheNameBufferRules) {
  const BrowsersCase cases[] = {
      {"names in the registry's enumeration order",
       [](MemoryRegistry& r) {
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\Google Chrome");
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\Firefox-308046B0AF4A39CB");
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\IEXPLORE.EXE");
       },
       {"Google Chrome", "Firefox-308046B0AF4A39CB", "IEXPLORE.EXE"}, false},
      {"254 units fit the 255-unit buffer, 255 units do not",
       [](MemoryRegistry& r) {
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\" + units(254, u'a'));
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\" + units(255, u'b'));
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\Opera");
       },
       {std::string(254, 'a'), "Opera"}, false},
      {"an unreadable name is left out, the others kept",
       [](MemoryRegistry& r) {
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\Brave");
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\Edge");
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\Vivaldi");
         // Enumeration fails at index 1 only, the second key, Edge. The names before and after it
         // are kept.
         r.FailEnum(kHKLM, kBrowsersKey, 1, RegStatus::kAccessDenied);
       },
       {"Brave", "Vivaldi"}, false},
      {"no name readable: no list",
       [](MemoryRegistry& r) { r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\" + units(300)); }, {}, false},
      {"key without sub-keys: no list", [](MemoryRegistry& r) { r.AddKey(kHKLM, kBrowsersKey); }, {}, false},
      {"key missing", [](MemoryRegistry& r) { r.AddKey(kHKLM, u"SOFTWARE\\Clients"); }, {}, true},
      {"key not readable",
       [](MemoryRegistry& r) {
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\Brave");
         r.FailOpen(kHKLM, kBrowsersKey, RegStatus::kAccessDenied);
       },
       {}, true},
      {"sub-key count unreadable",
       [](MemoryRegistry& r) {
         r.AddKey(kHKLM, std::u16string(kBrowsersKey) + u"\\Brave");
         r.FailSubKeyCount(kHKLM, kBrowsersKey, RegStatus::kAccessDenied);
       },
       {}, true},
      {"browsers registered only under HKEY_CURRENT_USER",
       [](MemoryRegistry& r) {
         // The machine-wide key exists but is empty, so the result is an empty list without error.
         // The current user's browsers are not read.
         r.AddKey(kHKLM, kBrowsersKey);
         r.AddKey(kHKCU, std::u16string(kBrowsersKey) + u"\\Firefox-User");
       },
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRegistry registry;
    c.setup(registry);
    // Only a failure to open the key or to count its sub-keys is an error. An empty list is
    // success.
    auto browsers = utils::windowsGetInstalledBrowsers(registry);
    EXPECT_EQ(!browsers.has_value(), c.wantError);
    EXPECT_EQ(browsers.value_or(std::vector<std::string>{}), c.want);
    // GetInstalledBrowsers drops that distinction and returns an empty list both on error and when
    // no name was read.
    auto list = utils::GetInstalledBrowsers(registry);
    EXPECT_EQ(list, c.want);
    // An empty list serialises to null rather than to an empty array. Any other list serialises as
    // the expected one does.
    EXPECT_EQ(utils::ToJSON(list).value(), c.want.empty() ? "null" : utils::ToJSON(c.want).value());
    EXPECT_EQ(registry.OpenHandles(), 0u) << "the key must be closed on every way out";
  }
}

TEST(SysInfoRegistryHelpers, ValueThatDoesNotFitNamesTheBufferProblem) {
  MemoryRegistry registry;
  registry.SetText(kHKLM, u"K", u"V", units(4));  // 10 bytes with the zero
  auto key = utils::winReadOpenRegKeyHandle(registry, kHKLM, "K");
  ASSERT_TRUE(key);
  char16_t small[4] = {};
  // The buffer's size comes from the array itself: 4 units, 8 bytes, is 2 bytes short of the 10
  // needed.
  auto type = utils::winReadRegKeyValue(registry, *key, "V", small);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message(), "registry: cannot read value V: the buffer is too small");
  char16_t fits[5] = {};
  // 5 units take exactly the 10 bytes, and the reported type is REG_SZ.
  type = utils::winReadRegKeyValue(registry, *key, "V", fits);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, platform::kRegSZ);
  EXPECT_EQ(utils::UTF16ToString(fits), "WWWW");
  // The caller closes the handle opened above, and the in-memory layer must report success for it.
  EXPECT_EQ(registry.CloseKey(*key), RegStatus::kSuccess);
}

TEST(SysInfoUTF16, RoundTripsAndReplacesInvalidInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"Chromium", u"Chromium"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\xa6\x8a", u"\u00e9\u20ac\U0001F98A"},
  };
  // Each pair is converted both ways, so valid text survives a round trip. The third pair mixes
  // 2-, 3- and 4-byte UTF-8 sequences, the last of which becomes a surrogate pair in UTF-16.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::UTF8ToUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utils::UTF16ToString(c.utf16), c.utf8) << c.utf8;
  }
  // Invalid UTF-8: each bad byte becomes U+FFFD; overlong and surrogate encodings too.
  EXPECT_EQ(platform::UTF8ToUTF16("a\xff" "b\xc0\xaf"), u"a\uFFFDb\uFFFD\uFFFD");
  // The three bytes would encode a surrogate code point, which UTF-8 forbids, so each byte becomes
  // U+FFFD.
  EXPECT_EQ(platform::UTF8ToUTF16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");
  // A low surrogate alone, and a high one followed by a plain unit.
  EXPECT_EQ(utils::UTF16ToString(std::u16string{char16_t(0xDC00), u'x', char16_t(0xD83D), u'y'}),
            "\xef\xbf\xbdx\xef\xbf\xbdy");
}

}  // namespace
