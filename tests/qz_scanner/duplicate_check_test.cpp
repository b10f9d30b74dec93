// The duplicate-instance check against TLS peers of the test's own on loopback.
#include "qz_scanner/duplicate_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qz_build_settings.h"
#include "qz_scanner/config/user_token.h"
#include "tests/http/tls_test_server.h"

namespace qz_scanner {
namespace {

std::filesystem::path devDir() {
  const char* dir = std::getenv("QZ_BUILD_DIR");
  return std::filesystem::path(dir != nullptr ? dir : "") / "dev";
}

// Only a peer showing the loopback certificate this program carries is a running
// instance; a server with another certificate from the same CA, answering the very same
// "/identify", is not.
TEST(DuplicateInstanceCheck, OnlyThePeerWithTheProgramsLoopbackCertificateIsAnInstance) {
  const std::string identify =
      R"({"Status":"OK","ScannerID":")" + std::string(build_settings::kAppID) + R"(","SessionID":"run-1"})";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(identify.size()) +
                               "\r\nConnection: close\r\n\r\n" + identify;
  struct Case {
    const char* what;
    const char* pair;  // dev/<pair>.crt and dev/<pair>.key
    bool instance;
  };
  const Case cases[] = {
      {"the program's own loopback certificate", "loopback", true},
      {"another certificate issued by the same CA for the same name", "backend", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform_test::TLSTestServer server(platform_test::ReadText(devDir() / (std::string(c.pair) + ".crt")),
                                        platform_test::ReadText(devDir() / (std::string(c.pair) + ".key")), response);
    ASSERT_NE(server.port(), 0);
    config::SetUserToken("");
    EXPECT_EQ(checkIsDuplicateInstance(server.port()), c.instance);
    EXPECT_EQ(config::GetUserToken(), c.instance ? "run-1" : "");
  }
  config::SetUserToken("");
}

}  // namespace
}  // namespace qz_scanner
