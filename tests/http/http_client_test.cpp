// The HTTPS client against a small TLS peer of the test's own on loopback.
#include "qz_scanner/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "tests/http/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::filesystem::path devDir() {
  const char* dir = std::getenv("QZ_BUILD_DIR");
  return std::filesystem::path(dir != nullptr ? dir : "") / "dev";
}

// A peer sending 2 bytes a second passes the stall limit, but the request's total deadline
// ends it: a 100 KB answer at that pace would take 14 hours.
TEST(HttpClient, TricklingAnswerEndsAtTheRequestDeadline) {
  const std::string body(100000, 'x');
  platform_test::TLSTestServer server(platform_test::ReadText(devDir() / "backend.crt"),
                                      platform_test::ReadText(devDir() / "backend.key"),
                                      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body, 2, 1000ms);
  ASSERT_NE(server.port(), 0);
  const std::string roots = platform_test::ReadText(devDir() / "ca.crt");
  http::HttpOptions options;
  options.caRootsPEM = roots;
  options.deadlineBase = 2s;

  http::HttpRequest request;
  request.url = "https://localhost:" + std::to_string(server.port()) + "/malware.qzscannerconfig";
  request.description = "GET the scanner configuration";
  const auto start = Clock::now();
  auto answer = http::Do(request, options);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_FALSE(answer) << "a trickled answer was taken whole";
  EXPECT_NE(answer.error().message().find("deadline"), std::string::npos) << answer.error().message();
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 10.0);
}

// A request to a fixed address (the duplicate-instance check) goes there whatever its host
// name resolves to, and never through the proxy the environment names.
TEST(HttpClient, AFixedAddressIsReachedDirectlyWhateverTheNameResolvesTo) {
  // The client drops the handshake of the peer it refuses: the peer's write must not end
  // the test program.
  std::signal(SIGPIPE, SIG_IGN);
  platform_test::TLSTestServer server(platform_test::ReadText(devDir() / "backend.crt"),
                                      platform_test::ReadText(devDir() / "backend.key"),
                                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_NE(server.port(), 0);
  const std::string roots = platform_test::ReadText(devDir() / "ca.crt");
  // A proxy that is not there: a request through it fails.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  http::HttpOptions options;
  options.caRootsPEM = roots;
  options.totalTimeout = 20s;
  options.connectAddress = "127.0.0.1";
  const std::string port = std::to_string(server.port());
  http::HttpRequest request;
  request.description = "the check";

  request.url = "https://localhost:" + port + "/identify";
  auto answer = http::Do(request, options);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "ok");

  // A name that resolves nowhere still reaches the peer, whose certificate then does not
  // name it.
  request.url = "https://qz-nowhere.invalid:" + port + "/identify";
  answer = http::Do(request, options);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("certificate"), std::string::npos) << answer.error().message();

  // Without the fixed address, the proxy is used (and fails).
  options.connectAddress.clear();
  request.url = "https://localhost:" + port + "/identify";
  answer = http::Do(request, options);
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  EXPECT_FALSE(answer) << "the proxy of the environment was not used";
}

}  // namespace
