// The code-signature check on Windows against the fixtures signed at build time
// (FIXTURES.md): only the program signed under the trusted root with the code-signing
// usage is accepted, whatever the system's trust provider answers for the others.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trustedRoots() { return readFile(buildDir() / "dev" / "codesign_ca.crt"); }

// The revocation fixtures' CRL distribution point: an HTTP server on 127.0.0.1 that answers
// every request with the CRL, for as long as it lives.
class CrlServer {
 public:
  explicit CrlServer(std::string crl) : crl_(std::move(crl)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(QZ_TEST_CRL_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = listener_ != INVALID_SOCKET && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 listen(listener_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~CrlServer() {
    closesocket(listener_);  // ends the accept below
    if (thread_.joinable()) thread_.join();
    WSACleanup();
  }
  bool listening() const { return listening_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      ++requests_;
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: " +
                           std::to_string(crl_.size()) + "\r\nConnection: close\r\n\r\n" + crl_;
      send(client, answer.data(), static_cast<int>(answer.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  std::string crl_;
  SOCKET listener_ = INVALID_SOCKET;
  bool listening_ = false;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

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

// Signers under a CA whose CRL is served on loopback: a revoked leaf is refused, and so is
// a leaf whose distribution point cannot be reached; the leaf the CRL does not list passes.
// (The fixtures without a distribution point, signed.exe among them, pass above.) Each
// fixture is checked once: Wine remembers a certificate's revocation status in the prefix
// (by serial number), and the test stage starts from a fresh prefix.
TEST(WindowsCodeSignature, RevokedSignerIsRefusedAndUndeterminedStatusIsRefused) {
  const fs::path dir = buildDir() / "tests" / "fixtures" / "codesign";
  const std::string roots = readFile(dir / "revocation_ca.crt");
  ASSERT_NE(roots.find("BEGIN CERTIFICATE"), std::string::npos);
  CrlServer server(readFile(dir / "revocation.crl"));
  ASSERT_TRUE(server.listening()) << "port " << QZ_TEST_CRL_PORT;

  const Case cases[] = {
      {"crl_good", nullptr},
      {"crl_revoked", "holds a revoked certificate"},
      {"crl_offline", "revocation status of the signer's certificate chain cannot be determined"},
  };
  for (const Case& c : cases) {
    auto st = platform::VerifyCodeSignature(fixture(c.fixture), roots);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.fixture << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.fixture << " was accepted";
      EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << c.fixture << ": " << st.error().message();
    }
  }
  EXPECT_GT(server.requests(), 0) << "the CRL was never asked for";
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
