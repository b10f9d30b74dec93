// The code-signature check on Windows against the fixtures signed at build time
// (FIXTURES.md): only the program signed under the trusted root with the code-signing
// usage is accepted, whatever the system's trust provider answers for the others.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qz_scanner/platform/codesign.h"
#include "qz_scanner/platform/paths.h"
#include "qz_scanner/platform/process.h"
#include "qz_scanner/utils/path_utils.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// <build>\tests\platform_windows_tests.exe: the build tree is two levels up.
fs::path buildDir() { return utils::ToFsPath(platform::ProgramPath(nullptr)).parent_path().parent_path(); }
std::string fixture(const std::string& name) {
  return utils::FsPathText(buildDir() / "tests" / "fixtures" / "codesign" / (name + ".exe"));
}

std::string trustedRoots() {
  std::ifstream in(buildDir() / "dev" / "codesign_ca.crt", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Case {
  const char* fixture;
  const char* refusal;  // a part of the error text; nullptr: accepted
};

const Case kCases[] = {
    {"signed", nullptr},
    {"unsigned", "carries no code signature"},
    {"tampered", "does not verify over the file's content"},
    {"unknown_root", "does not chain to a trusted root"},
    {"no_codesign_usage", "not issued for code signing"},
};

}  // namespace

TEST(WindowsCodeSignature, OnlyTheTrustedCodeSigningSignatureIsAccepted) {
  const std::string roots = trustedRoots();
  ASSERT_NE(roots.find("BEGIN CERTIFICATE"), std::string::npos);
  for (const Case& c : kCases) {
    ASSERT_TRUE(fs::exists(utils::ToFsPath(fixture(c.fixture)))) << fixture(c.fixture);
    auto st = platform::VerifyCodeSignature(fixture(c.fixture), roots);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.fixture << ": " << st.error().message();
      EXPECT_TRUE(platform::RunProcess(fixture(c.fixture), {}, 60s).has_value()) << "the accepted program runs";
    } else {
      ASSERT_FALSE(st.has_value()) << c.fixture << " was accepted";
      EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << c.fixture << ": " << st.error().message();
    }
  }
}

// The machine's own roots: the development CA is in the Root store of the test's prefix,
// the unknown root is not.
TEST(WindowsCodeSignature, SystemRootsAreTheMachinesRootStore) {
  for (const Case& c : kCases) {
    auto st = platform::VerifyCodeSignature(fixture(c.fixture), "", true);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.fixture << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.fixture << " was accepted";
      EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << c.fixture << ": " << st.error().message();
    }
  }
}

TEST(WindowsCodeSignature, NoRootsTrustNothing) {
  auto st = platform::VerifyCodeSignature(fixture("signed"), "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no trusted code-signing roots");
}

TEST(WindowsCodeSignature, ADirectoryIsNotASignedFile) {
  auto st = platform::VerifyCodeSignature(utils::FsPathText(buildDir() / "tests"), trustedRoots());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the signed file is not a regular file");
}
