// The Windows build's backend requests under Wine, seen from Linux: with no roots of their own
// (QZ_BACKEND_CA_FILE=SYSTEM) they trust the machine's certificate store, and they go through
// the proxy of the Wine user's Internet settings, while a request to a fixed address (the
// duplicate-instance check) never does. The Windows side is https_probe.exe, one request
// through the program's HTTPS client; the peer is an HTTPS server on loopback with the
// development backend certificate, and the proxy Debian's tinyproxy, whose log tells what it
// carried.
//
// A Linux program built by the Linux build tree and run by the Windows build tree's ctest
// (QZ_WINDOWS_BUILD_DIR names the Windows tree: its probe, development keys, wine-run and
// Wine prefix).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/tls_test_server.h"
#include "tests/integration/scanner_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path WindowsBuildDir() {
  const char* dir = std::getenv("QZ_WINDOWS_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}
fs::path DevDir() { return WindowsBuildDir() / "dev"; }

std::string WinPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

integration::ProcessRun Wine(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
  args.insert(args.begin(), (WindowsBuildDir() / "wine-run").string());
  return integration::RunProcess(args, {}, {}, limit);
}

integration::ProcessRun Probe(const std::string& url, const std::string& fixedAddress = "") {
  std::vector<std::string> args = {(WindowsBuildDir() / "tests" / "https_probe.exe").string()};
  if (!fixedAddress.empty()) args.insert(args.end(), {"--fixed-address", fixedAddress});
  args.push_back(url);
  return Wine(args);
}

// The probe got the peer's answer (its console output ends lines with CR LF).
bool Answered(const integration::ProcessRun& run) {
  return run.exitStatus == 0 && run.out.starts_with("status 200");
}

const std::string kRootKey = "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
const std::string kSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The development CA in the Wine machine's Root store for as long as it lives (it is never
// there otherwise: the prefix's store holds only the code-signing CA of the tests).
class TrustedDevelopmentCA {
 public:
  // The store's name for a certificate: its SHA-1 thumbprint in upper-case hex.
  static std::string Thumbprint() {
    auto run = integration::RunProcess(
        {"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", (DevDir() / "ca.crt").string()}, {}, {},
        30s);
    std::string out = run.out.substr(run.out.find('=') + 1);
    std::string hex;
    for (char c : out) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
    }
    return hex;
  }
  static void Remove() { Wine({"reg", "delete", kRootKey + Thumbprint(), "/f"}); }

  TrustedDevelopmentCA() {
    auto run = Wine({(WindowsBuildDir() / "tests" / "install_root_cert.exe").string(), WinPath(DevDir() / "ca.crt")});
    installed = run.exitStatus == 0;
    EXPECT_TRUE(installed) << run.out << run.err;
  }
  ~TrustedDevelopmentCA() { Remove(); }
  bool installed = false;
};

// An HTTPS peer on loopback with the development backend certificate (issued by the
// development CA for localhost and 127.0.0.1).
struct Peer {
  platform_test::TLSTestServer server{platform_test::ReadText(DevDir() / "backend.crt"),
                                      platform_test::ReadText(DevDir() / "backend.key"),
                                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"};
  std::string url() const { return "https://localhost:" + std::to_string(server.port()) + "/"; }
};

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepting(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// tinyproxy on 127.0.0.1, in the foreground, logging every request it carries.
class Proxy {
 public:
  explicit Proxy(const fs::path& dir) : port_(FreePort()), log_(dir / "tinyproxy.log") {
    fs::create_directories(dir);
    const fs::path conf = dir / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Info\n"
                        << "LogFile \"" << log_.string() << "\"\nPidFile \"" << (dir / "tinyproxy.pid").string()
                        << "\"\n";
    std::vector<std::string> args = {"/usr/bin/tinyproxy", "-d", "-c", conf.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "tinyproxy.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && pid_ > 0 && !Accepting(port_); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Proxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0 && Accepting(port_); }
  // The CONNECT requests the proxy received for `hostPort`.
  int connectsTo(const std::string& hostPort) const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("CONNECT " + hostPort) != std::string::npos) ++n;
    }
    return n;
  }
  std::string logText() const { return platform_test::ReadText(log_); }

 private:
  uint16_t port_;
  fs::path log_;
  pid_t pid_ = -1;
};

// The proxy in the Wine user's Internet settings, as the settings dialog writes it: the
// connection settings WinHTTP reads (a little-endian header: 0x46, a counter, the flags
// direct|proxy; then the proxy, the bypass list and the script address, each a length and
// its bytes) and the ProxyEnable/ProxyServer values beside them. Removed again at the end.
class UserProxySetting {
 public:
  explicit UserProxySetting(const std::string& server) {
    auto dword = [](uint32_t v) {
      char buf[9];
      std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
      return std::string(buf);
    };
    std::string blob = dword(0x46) + dword(1) + dword(0x3) + dword(static_cast<uint32_t>(server.size()));
    for (unsigned char c : server) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", c);
      blob += buf;
    }
    blob += dword(0) + dword(0) + std::string(64, '0');
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"reg", "add", kSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"},
             {"reg", "add", kSettingsKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server, "/f"},
             {"reg", "add", kSettingsKey + "\\Connections", "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
              blob, "/f"}}) {
      auto run = Wine(args);
      EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    }
  }
  ~UserProxySetting() {
    Wine({"reg", "delete", kSettingsKey, "/v", "ProxyEnable", "/f"});
    Wine({"reg", "delete", kSettingsKey, "/v", "ProxyServer", "/f"});
    Wine({"reg", "delete", kSettingsKey + "\\Connections", "/v", "DefaultConnectionSettings", "/f"});
  }
};

class WineNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WindowsBuildDir().empty()) GTEST_SKIP() << "QZ_WINDOWS_BUILD_DIR is not set";
    // A refused handshake closes the connection under the peer's write.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(fs::exists(WindowsBuildDir() / "tests" / "https_probe.exe"));
    ASSERT_NE(peer.server.port(), 0);
    TrustedDevelopmentCA::Remove();
  }
  Peer peer;
};

TEST_F(WineNetworkTest, SystemRootsAreTheMachinesCertificateStore) {
  // The development CA is not a root of the machine: the peer is refused.
  auto refused = Probe(peer.url());
  EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("error: the probe failed"), std::string::npos) << refused.out;

  // Made a root of the machine, it is trusted.
  TrustedDevelopmentCA ca;
  ASSERT_TRUE(ca.installed);
  auto reached = Probe(peer.url());
  EXPECT_EQ(reached.exitStatus, 0) << reached.out << reached.err;
  EXPECT_TRUE(Answered(reached)) << reached.out << reached.err;
}

TEST_F(WineNetworkTest, TheUsersProxyCarriesTheRequestsButNeverTheFixedAddressOne) {
  TrustedDevelopmentCA ca;
  ASSERT_TRUE(ca.installed);
  Proxy proxy(fs::path(::testing::TempDir()) / ("qz_wine_proxy_" + std::to_string(getpid())));
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
  const std::string target = "localhost:" + std::to_string(peer.server.port());
  {
    UserProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()));
    auto viaProxy = Probe(peer.url());
    EXPECT_TRUE(Answered(viaProxy)) << viaProxy.out << viaProxy.err;
    EXPECT_EQ(proxy.connectsTo(target), 1) << proxy.logText();

    // The duplicate-instance check's kind of request: straight to 127.0.0.1.
    auto direct = Probe(peer.url(), "127.0.0.1");
    EXPECT_TRUE(Answered(direct)) << direct.out << direct.err;
    EXPECT_EQ(proxy.connectsTo(target), 1) << proxy.logText();
  }
  // Without the setting, no proxy.
  auto plain = Probe(peer.url());
  EXPECT_TRUE(Answered(plain)) << plain.out << plain.err;
  EXPECT_EQ(proxy.connectsTo(target), 1) << proxy.logText();
}

}  // namespace
