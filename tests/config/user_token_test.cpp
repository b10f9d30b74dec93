#include "qz_scanner/config/user_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config {
namespace {

TEST(ExtractTokenFromString, FindsTheLeftmostMarkedRunOfDigits) {
  struct Case {
    std::string name;
    std::string match;
  };
  const std::vector<Case> cases = {
      {"Scanner_T12345T_.exe", "_T12345T_"},
      {"_T1T__T2T_.exe", "_T1T_"},             // two marked runs: the leftmost
      {"a_T9T_b_T8T_", "_T9T_"},
      {"x_T12_T34T_.exe", "_T34T_"},           // an opening marker that does not close
      {"_T_T5T_", "_T5T_"},
      {"Scanner_T000123T_.exe", "_T000123T_"},  // leading zeros stay
      {"Scanner_TT_.exe", ""},                 // no digits between the markers
      {"Scanner_T12345.exe", ""},              // no closing marker
      {"Scanner_T12a45T_.exe", ""},            // not only digits
      {"Scanner_t123T_.exe", ""},              // the markers are case-sensitive
      {"Scanner_T123t_.exe", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTokenFromString(c.name), c.match) << c.name;
}

TEST(GetUserTokenFromFileName, TakesTheDigitsOfTheFilesOwnName) {
  struct Case {
    std::string argv0;
    bool ok;
    std::string tokenOrError;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\me\\Downloads\\Scanner_T0042T_.exe", true, "0042"},
      {"/home/me/Downloads/Scanner_T987T_", true, "987"},
      {"C:/mixed\\seps/Scanner_T55T_.exe", true, "55"},
      {"C:Scanner_T7T_.exe", true, "7"},                       // drive prefix without a separator
      {"Scanner_T31T_ (1).exe", true, "31"},
      // Only the last path element counts.
      {"_T1T_dir\\Scanner.exe", false, "failed to extract the token from (Scanner.exe)"},
      {"/tmp/_T1T_/Scanner.exe", false, "failed to extract the token from (Scanner.exe)"},
      {"C:\\Downloads\\Scanner_T12345.exe", false, "failed to extract the token from (Scanner_T12345.exe)"},
      {"C:\\Downloads\\Scanner_TT_.exe", false, "failed to extract the token from (Scanner_TT_.exe)"},
      {"Scanner.exe", false, "failed to extract the token from (Scanner.exe)"},
      {"", false, "Scanner filepath is empty"},
  };
  for (const auto& c : cases) {
    auto got = getUserTokenFromFileName(c.argv0);
    ASSERT_EQ(got.has_value(), c.ok) << c.argv0;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.tokenOrError) << c.argv0;
  }
}

}  // namespace
}  // namespace config
