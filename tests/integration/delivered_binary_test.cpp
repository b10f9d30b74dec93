// What the delivered program holds and does on its own: no secret, key or certificate in
// the clear, and a quiet exit 0 when no backend answers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/integration/run_fixture.h"

namespace integration {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(DeliveredBinary, HoldsNoSecretKeyOrCertificateInTheClear) {
  const std::string binary = readFile(BuildDir() / "qz_scanner");
  ASSERT_GT(binary.size(), 100000u);
  const std::string secret = trimmed(readFile(BuildDir() / "dev" / "app_secret.txt"));
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(binary.find(secret), std::string::npos) << "the application secret is in the binary";
  for (const char* marker : {"PRIVATE KEY", "BEGIN CERTIFICATE", "MII"}) {
    // "MII" starts the base64 of every DER key and certificate; sealed texts never show it
    // at the start of a line, so look for it after a PEM line break.
    std::string needle = std::string(marker) == "MII" ? "-----\nMII" : marker;
    EXPECT_EQ(binary.find(needle), std::string::npos) << marker;
  }
  // The private key's own base64 body, line by line.
  std::istringstream key(readFile(BuildDir() / "dev" / "loopback.key"));
  for (std::string line; std::getline(key, line);) {
    if (line.size() < 40 || line.starts_with("-----")) continue;
    EXPECT_EQ(binary.find(line), std::string::npos) << "a line of the loopback key is in the binary";
  }
}

TEST_F(ScannerRunTest, NoBackendQuietExitAndNothingLeftBehind) {
  // Nothing listens on the backend port (the backend tests hold its lock).
  ScannerRun run = runScanner();
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(leftoverWorkDirs().empty());
}

}  // namespace
}  // namespace integration
