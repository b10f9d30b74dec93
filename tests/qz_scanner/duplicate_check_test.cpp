// The duplicate-instance check against TLS peers of the test's own on loopback.
#include "qz_scanner/duplicate_instance.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qz_build_settings.h"
#include "qz_scanner/config/user_token.h"
#include "qz_scanner/run/run.h"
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
    run::Current().userToken().Set("");
    EXPECT_EQ(checkIsDuplicateInstance(server.port()), c.instance);
    EXPECT_EQ(run::Current().userToken().Get(), c.instance ? "run-1" : "");
  }
  run::Current().userToken().Set("");
}

// A proxy named in the environment (as a desktop behind a corporate proxy has it) never
// carries the check: it goes straight to 127.0.0.1. The "proxy" is a listener that counts
// the connections it is offered.
TEST(DuplicateInstanceCheck, NeverGoesThroughAProxy) {
  const std::string identify =
      R"({"Status":"OK","ScannerID":")" + std::string(build_settings::kAppID) + R"(","SessionID":"run-2"})";
  platform_test::TLSTestServer server(platform_test::ReadText(devDir() / "loopback.crt"),
                                      platform_test::ReadText(devDir() / "loopback.key"),
                                      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(identify.size()) +
                                          "\r\nConnection: close\r\n\r\n" + identify);
  ASSERT_NE(server.port(), 0);
  const int proxy = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(proxy, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(proxy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(proxy, 16), 0);
  ASSERT_EQ(getsockname(proxy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::vector<std::string> names = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const auto& name : names) setenv(name.c_str(), proxyURL.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  run::Current().userToken().Set("");
  const bool found = checkIsDuplicateInstance(server.port());
  for (const auto& name : names) unsetenv(name.c_str());
  EXPECT_TRUE(found);
  EXPECT_EQ(run::Current().userToken().Get(), "run-2");
  run::Current().userToken().Set("");
  int offered = 0;
  for (int fd = accept(proxy, nullptr, nullptr); fd >= 0; fd = accept(proxy, nullptr, nullptr)) {
    ++offered;
    close(fd);
  }
  close(proxy);
  EXPECT_EQ(offered, 0) << "the check went through the proxy";
}

}  // namespace
}  // namespace qz_scanner
