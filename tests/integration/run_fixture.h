// A scanner run against the development backend: the backend on the port the scanner's
// build expects (localhost:8443 in development builds), a fresh home and temporary
// directory, and helpers to read back what the backend received.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qz_build_settings.h"
#include "qz_scanner/http/http_client.h"
#include "tests/devbackend/devbackend_fixture.h"
#include "tests/integration/scanner_run.h"

namespace integration {

// The port of the compiled-in backend host ("host:port"; 443 without a port).
inline std::string BackendPort() {
  std::string_view host = build_settings::kBackendHost;
  auto colon = host.rfind(':');
  return colon == std::string_view::npos ? "443" : std::string(host.substr(colon + 1));
}

// A configuration object that scans nothing and never waits for the page.
inline nlohmann::json QuietConfig(int localServerPort) {
  return {{"local_server_port", localServerPort}, {"timeout_sec", 30}, {"user_token_wait_time_sec", 0}};
}

// A scan session for the token that names no external scanner.
inline nlohmann::json QuietSession() {
  return {{"locale", "en"}, {"scanner_type", "KALMORIA"}, {"scanner_url", ""}, {"attack_id", ""},
          {"is_sampling_phase", false}};
}

// A TCP port on 127.0.0.1 for the scanner's loopback server: one nothing is bound to now,
// below the kernel's ephemeral ports, so that no outgoing connection takes it meanwhile.
inline int FreeLoopbackPort() {
  static std::mt19937 rng{std::random_device{}()};
  for (;;) {
    const int port = 20000 + static_cast<int>(rng() % 12000);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
}

// The page of this build tree: its loopback host, trusting its development CA, sending its
// origin.
inline PageClient LocalPage(int port) {
  std::ifstream rootsFile(BuildDir() / "dev" / "ca.crt", std::ios::binary);
  std::string roots(std::istreambuf_iterator<char>(rootsFile), {});
  return PageClient(port, std::move(roots), std::string(build_settings::kLoopbackHost),
                    std::string(build_settings::kPageOrigin));
}

class ScannerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / ("qz_integration_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    if (backend_.port() != 0) backend_.stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  ::testing::AssertionResult startBackend(devbackend_test::DevBackendSetup setup) {
    setup.extraArgs.insert(setup.extraArgs.end(), {"--port", BackendPort()});
    return backend_.start(setup);
  }

  // A run whose program file is named `programName` (the user token may ride in it).
  ScannerRun runScannerAs(const std::string& programName) {
    ScannerRunOptions o;
    o.programName = programName;
    return runScanner(o);
  }

  ScannerRun runScanner(ScannerRunOptions o = ScannerRunOptions()) {
    if (o.home.empty()) o.home = home();
    if (o.tmp.empty()) o.tmp = tmp();
    return RunScanner(o);
  }

  // Waits until the scanner of `scanner` serves the page (AwaitServing).
  ::testing::AssertionResult waitUntilServing(const PageClient& page, std::future<ScannerRun>& scanner) {
    return AwaitServing(page, scanner, [this] { return backend_.dumpJSON()["reports"].dump(); });
  }

  // The report types the backend received, in arrival order.
  std::vector<std::string> reportTypes() {
    std::vector<std::string> types;
    const nlohmann::json dump = backend_.dumpJSON();  // kept: the loop must not walk a temporary
    for (const auto& r : dump["reports"]) types.push_back(r.value("report_type", ""));
    return types;
  }

  // Working directories left in the run's temporary directory.
  std::vector<std::string> leftoverWorkDirs() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "tmp")) {
      std::string name = e.path().filename().string();
      if (name.starts_with("QZScanner_")) left.push_back(name);
    }
    return left;
  }

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  std::filesystem::path root_;
  devbackend_test::DevBackend backend_;
};

}  // namespace integration
