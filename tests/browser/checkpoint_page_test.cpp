// The checkpoint page in a real browser: headless Chromium opens the page the development
// backend serves, the user starts the real scanner, and the page finds it, hands over the
// session's token, shows the results as they come and the completion. The browser trusts
// exactly the development backend's and the loopback server's keys. Also: the page on a
// public origin (a private-network request granted by the user), and a page of another
// origin, which the scanner refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "qz_scanner/http/http_client.h"
#include "tests/integration/run_fixture.h"

extern char** environ;

namespace browser {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPageToken = "page-token-4711";
constexpr std::chrono::seconds kDriverLimit{90};

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::string_view(value).find("NOTFOUND") == std::string_view::npos
             ? std::string(value)
             : fallback;
}

// The leading number of the first run of digits in `text` ("v18.20.4" -> 18), or -1.
int leadingMajor(std::string_view text) {
  size_t at = text.find_first_of("0123456789");
  if (at == std::string_view::npos) return -1;
  int major = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && major < 100000; ++at) major = major * 10 + (text[at] - '0');
  return major;
}

// The major version a program prints for `--version` ("v18.20.4", "Chromium 156.0..."), or -1.
int programMajor(const std::string& program) {
  integration::ProcessRun run = integration::RunProcess({program, "--version"}, {}, {}, std::chrono::seconds(30));
  if (run.exitStatus != 0) return -1;
  size_t digit = run.out.find_first_of("0123456789");
  return digit == std::string::npos ? -1 : leadingMajor(std::string_view(run.out).substr(digit));
}

// The oldest Chromium these tests drive: the local-network permission they grant and the
// address-space overrides they give are newer than this.
constexpr int kOldestChromium = 130;

// What is missing to run a browser here, or empty: the browser, Node.js and the driver, and
// a Node.js or a Chromium too old for them (the driver's package names the Node.js it needs).
std::string missingBrowserTools() {
  std::string chromium = envOr("QZ_CHROMIUM", "/usr/bin/chromium");
  std::string node = envOr("QZ_NODE", "/usr/bin/node");
  fs::path driver = fs::path(QZ_BROWSER_DRIVER).parent_path() / "node_modules" / "playwright-core";
  if (access(chromium.c_str(), X_OK) != 0) return "Chromium (" + chromium + ") is not installed";
  if (access(node.c_str(), X_OK) != 0) return "Node.js (" + node + ") is not installed";
  if (!fs::is_directory(driver)) return "playwright-core (" + driver.string() + ") is not installed";
  std::ifstream driverPackage(driver / "package.json");
  json package = json::parse(driverPackage, nullptr, false);
  std::string engines = package.is_object() && package.contains("engines") && package["engines"].is_object()
                            ? package["engines"].value("node", "")
                            : "";
  int needNode = leadingMajor(engines);
  int haveNode = programMajor(node);
  if (haveNode < 0) return "Node.js (" + node + ") does not say its version";
  if (needNode > 0 && haveNode < needNode) {
    return "Node.js " + std::to_string(haveNode) + " (" + node + ") is too old: playwright-core " +
           package.value("version", "") + " needs Node.js " + engines;
  }
  int haveChromium = programMajor(chromium);
  if (haveChromium < 0) return "Chromium (" + chromium + ") does not say its version";
  if (haveChromium < kOldestChromium) {
    return "Chromium " + std::to_string(haveChromium) + " (" + chromium + ") is too old: these tests need " +
           std::to_string(kOldestChromium) + " or newer";
  }
  return {};
}

// The browser driver (checkpoint_driver.mjs) as a child process: its JSON lines on a pipe.
class Driver {
 public:
  ~Driver() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  bool start(const fs::path& settingsFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string node = envOr("QZ_NODE", "/usr/bin/node");
    std::vector<std::string> args{node, QZ_BROWSER_DRIVER, settingsFile.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    fd_ = fds[0];
    return true;
  }

  // The next line whose "event" is `event`, or null after the time limit or the driver's end.
  json waitFor(const std::string& event, std::chrono::seconds limit = kDriverLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        json line = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (line.is_object() && line.value("event", "") == event) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[65536];
      ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  int wait() {
    int status = 0;
    if (pid_ <= 0) return -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// How the browser sees the page: where it is, which hosts it maps, which address spaces.
struct BrowserSetup {
  std::string pageURL;
  std::string hostRules;
  std::string addressSpaceOverrides;
  std::vector<std::string> grantLocalNetwork;
  std::string foreignURL;
  std::string scannerPageOrigin;  // empty: the build's page origin
  std::string screenshot;
  std::function<void()> whileScannerRuns;  // on a task of its own, beside the scanner
};

// The backend's port (the page's origin is the backend's).
std::string backendPort() { return integration::BackendPort(); }

class CheckpointPageTest : public integration::ScannerRunTest {
 protected:
  void SetUp() override {
    if (std::string missing = missingBrowserTools(); !missing.empty()) {
      GTEST_SKIP() << "browser test skipped: " << missing
                   << " (scripts/install-deps installs Debian's Chromium, Node.js and playwright-core)";
    }
    integration::ScannerRunTest::SetUp();
    prepareHome();
  }

  // A Downloads folder with two executables the backend calls infected and one it
  // dismisses.
  void prepareHome() {
    fs::create_directories(home() / "Downloads");
    auto exe = [&](const std::string& name, int repeat) {
      std::ofstream out(home() / "Downloads" / name, std::ios::binary);
      out << "MZ\x90" << std::string(1, '\0') << name;
      for (int i = 0; i < repeat; ++i) out << "payload of " << name << "\n";
    };
    exe("setup.exe", 40);
    exe("toolbar.exe", 30);
    exe("keygen.exe", 20);
  }

  json config() const {
    return {{"local_server_port", loopbackPort_},
            {"timeout_sec", 30},
            {"user_token_wait_time_sec", 30},
            {"recent_downloads",
             {{"scan_dirs", {"Downloads"}}, {"scan_file_types", {"*.exe"}}, {"max_file_size", 1 << 20}}}};
  }

  json verdicts() const {
    return {{"rules",
             {{{"file_name", "toolbar.exe"}, {"action", "CLEAN"}, {"qzid", 3101}},
              {{"file_name", "keygen.exe"}, {"action", "CLEAN"}, {"qzid", 3102}}}},
            {"sessions", {{kPageToken, integration::QuietSession()}}}};
  }

  std::string loopbackBase() const {
    return "https://" + std::string(build_settings::kLoopbackHost) + ":" + std::to_string(loopbackPort_);
  }

  // Opens the page in the browser, starts the scanner once the page looks for it, and
  // returns the driver's final record.
  json runWithBrowser(const BrowserSetup& b) {
    EXPECT_TRUE(startBackend(devbackend_test::DevBackendSetup()
                                 .withConfig(config())
                                 .withVerdicts(verdicts())
                                 .withArgs({"--page", QZ_BROWSER_PAGE_DIR, "--scanner",
                                            (integration::BuildDir() / "qz_scanner").string()})));
    fs::path dev = integration::BuildDir() / "dev";
    json settings = {{"chromium", envOr("QZ_CHROMIUM", "/usr/bin/chromium")},
                     {"userDataDir", (root_ / "profile").string()},
                     {"certs", {(dev / "backend.crt").string(), (dev / "loopback.crt").string()}},
                     {"pageURL", b.pageURL},
                     {"loopbackBase", loopbackBase()},
                     {"timeoutMs", 60000}};
    if (!b.hostRules.empty()) settings["hostRules"] = b.hostRules;
    if (!b.addressSpaceOverrides.empty()) settings["addressSpaceOverrides"] = b.addressSpaceOverrides;
    if (!b.grantLocalNetwork.empty()) settings["grantLocalNetwork"] = b.grantLocalNetwork;
    if (!b.foreignURL.empty()) settings["foreignURL"] = b.foreignURL;
    if (!b.screenshot.empty()) settings["screenshot"] = b.screenshot;
    std::ofstream(root_ / "driver.json") << settings.dump();

    Driver driver;
    if (!driver.start(root_ / "driver.json")) {
      ADD_FAILURE() << "cannot start the browser driver";
      return nullptr;
    }
    json ready = driver.waitFor("ready");
    if (ready.is_null()) {
      json done = driver.waitFor("done", std::chrono::seconds(5));
      ADD_FAILURE() << "the page never got ready: " << (done.is_null() ? "no answer" : done.value("error", ""));
      return nullptr;
    }
    // The user runs the downloaded scanner.
    integration::ScannerRunOptions o;
    if (!b.scannerPageOrigin.empty()) o.env["QZ_TEST_PAGE_ORIGIN"] = b.scannerPageOrigin;
    o.limit = std::chrono::seconds(100);
    std::future<void> beside;
    if (b.whileScannerRuns) beside = std::async(std::launch::async, b.whileScannerRuns);
    auto started = std::chrono::steady_clock::now();
    run_ = runScanner(o);
    if (beside.valid()) beside.get();
    json done = driver.waitFor("done");
    auto pageEnded = std::chrono::steady_clock::now() - started;
    std::cout << "the scanner ran " << run_.elapsed.count() << " ms; the page had its end "
              << std::chrono::duration_cast<std::chrono::milliseconds>(pageEnded).count()
              << " ms after the scanner started\n";
    EXPECT_EQ(driver.wait(), 0) << (done.is_null() ? std::string("no final record") : done.value("error", ""));
    return done;
  }

  // The results the backend's verdicts make infected: type, name and QZID.
  std::set<std::tuple<std::string, std::string, int64_t>> recordedInfected(const json& dump) const {
    std::map<int64_t, std::string> typeOfReport;
    for (const auto& r : dump["reports"]) {
      if (r["data"].is_object()) typeOfReport[r["seq"].get<int64_t>()] = r["data"].value("ResultType", "");
    }
    std::set<std::tuple<std::string, std::string, int64_t>> infected;
    for (const auto& v : dump["verdicts"]) {
      if (v["action"] != "CLEAN") continue;
      infected.emplace(typeOfReport[v["report_seq"].get<int64_t>()], v["file_name"].get<std::string>(),
                       std::stoll(v["qzid"].get<std::string>()));
    }
    return infected;
  }

  static std::set<std::tuple<std::string, std::string, int64_t>> shownInfected(const json& rows) {
    std::set<std::tuple<std::string, std::string, int64_t>> shown;
    for (const auto& r : rows) {
      EXPECT_EQ(r["InfectionStatus"], "INFECTED") << r.dump();
      shown.emplace(r["Type"].get<std::string>(), r["Name"].get<std::string>(), r["QZID"].get<int64_t>());
    }
    return shown;
  }

  // The page's whole conversation worked: found, handed over, every result, completion,
  // and the scanner released at once (an unreleased scanner waits 60 seconds).
  void expectCompletedConversation(const json& done) {
    ASSERT_TRUE(done.is_object()) << "no final record from the browser";
    ASSERT_TRUE(done.value("ok", false)) << done.value("error", "") << "\n" << done.dump(1).substr(0, 4000);
    const json& page = done["final"];
    EXPECT_EQ(page["connection"]["state"], "connected") << page["connection"].dump();
    EXPECT_NE(page["connection"]["text"].get<std::string>().find(build_settings::kAppID), std::string::npos);
    EXPECT_EQ(page["scan"]["state"], "complete");
    EXPECT_EQ(page["conversation"]["state"], "ended");
    ASSERT_TRUE(page["summary"].is_object());
    EXPECT_EQ(done["pageErrors"].size(), 0u) << done["pageErrors"].dump();
    // Nothing of the token in full: at most its last two characters.
    EXPECT_EQ(page["token"], "\u2022\u2022\u2022\u202211");
    EXPECT_EQ(page["bodyText"].get<std::string>().find(kPageToken), std::string::npos);

    json dump = backend_.dumpJSON();
    auto recorded = recordedInfected(dump);
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_EQ(shownInfected(page["rows"]), recorded);
    EXPECT_EQ(page["summary"]["findings"], std::to_string(recorded.size()));
    EXPECT_EQ(page["summary"]["infected"], std::to_string(recorded.size()));

    // The token came from the page, and every report carries it.
    bool sawStats = false;
    for (const auto& r : dump["reports"]) {
      EXPECT_EQ(r["user_token"], kPageToken) << r["report_type"];
      if (r["report_type"] == "SCANNER_STATS") {
        sawStats = true;
        EXPECT_EQ(r["data"]["UserTokenSource"], "local_server");
      }
      // One release only: a second one would be reported as an error.
      if (r["report_type"] == "SCANNER_ERROR") {
        EXPECT_EQ(r["report_data"].get<std::string>().find("Panic"), std::string::npos) << r["report_data"];
      }
    }
    EXPECT_TRUE(sawStats);

    EXPECT_FALSE(run_.timedOut);
    EXPECT_EQ(run_.exitStatus, 0);
    EXPECT_LT(run_.elapsed, std::chrono::seconds(30)) << "the scanner was not released by the page";
    // No /complete after the completed status.
    for (const auto& n : done["network"]) {
      EXPECT_FALSE(n["tab"] == "page" && n.value("url", "") == "/complete") << n.dump();
    }
  }

  // The scanner's server as a client sees it; `origin` names the page.
  base::Result<http::HttpResponse> callLoopback(const std::string& method, const std::string& path,
                                                        std::vector<std::pair<std::string, std::string>> headers) {
    static const std::string roots = [] {
      std::ifstream in(integration::BuildDir() / "dev" / "ca.crt", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    http::HttpOptions options;
    options.caRootsPEM = roots;
    options.totalTimeout = std::chrono::seconds(5);
    http::HttpRequest req;
    req.method = method;
    req.url = loopbackBase() + path;
    req.headers = std::move(headers);
    req.description = method + " " + path;
    return http::Do(req, options);
  }

  int loopbackPort_ = integration::FreeLoopbackPort();
  integration::ScannerRun run_;
};

TEST_F(CheckpointPageTest, PageFindsTheScannerShowsItsResultsAndCompletion) {
  BrowserSetup b;
  b.pageURL = std::string(build_settings::kPageOrigin) + "/";
  b.screenshot = (integration::BuildDir() / "checkpoint_page.png").string();
  json done = runWithBrowser(b);
  expectCompletedConversation(done);
  ASSERT_TRUE(done.is_object());
  // Before the scanner ran, the page said so.
  EXPECT_EQ(done["before"]["connection"]["state"], "searching");
  EXPECT_NE(done["before"]["connection"]["text"].get<std::string>().find("No scanner found yet"), std::string::npos);
  EXPECT_TRUE(fs::exists(b.screenshot));
  std::cout << "screenshot: " << b.screenshot << "\n";
}

// The page on a public origin and the scanner on loopback: a local-network request, which
// the browser lets through only with the user's permission.
TEST_F(CheckpointPageTest, PublicPageReachesTheScannerWithTheLocalNetworkPermission) {
  const std::string origin = QZ_PUBLIC_PAGE_ORIGIN;
  BrowserSetup b;
  b.pageURL = origin + "/";
  b.hostRules = std::string("MAP ") + QZ_PUBLIC_PAGE_HOST + " 127.0.0.1";
  b.addressSpaceOverrides =
      "127.0.0.1:" + backendPort() + "=public,127.0.0.1:" + std::to_string(loopbackPort_) + "=local";
  b.grantLocalNetwork = {origin};
  b.scannerPageOrigin = origin;
  b.screenshot = (integration::BuildDir() / "checkpoint_page_public.png").string();
  // The private-network preflight of the browsers that send one, as the scanner answers it.
  base::Result<http::HttpResponse> preflight = base::Fail("never answered");
  b.whileScannerRuns = [&] {
    for (int i = 0; i < 200; ++i) {
      preflight = callLoopback("OPTIONS", "/identify",
                               {{"Origin", origin},
                                {"Access-Control-Request-Method", "GET"},
                                {"Access-Control-Request-Private-Network", "true"}});
      if (preflight) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  json done = runWithBrowser(b);
  expectCompletedConversation(done);
  ASSERT_TRUE(done.is_object());

  ASSERT_TRUE(preflight) << preflight.error().message();
  EXPECT_EQ(preflight->statusCode, 200);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), origin);

  // Every request of the page that reached the scanner named the public origin and was
  // answered for it; none was stopped for want of the permission.
  int answered = 0;
  for (const auto& n : done["network"]) {
    if (n["tab"] != "page") continue;
    EXPECT_NE(n.value("corsError", ""), "LocalNetworkAccessPermissionDenied") << n.dump();
    if (!n.contains("status")) continue;  // refused before the scanner listened
    ++answered;
    EXPECT_EQ(n.value("origin", ""), origin) << n.dump();
    EXPECT_EQ(n["status"], 200) << n.dump();
    EXPECT_EQ(n["headers"].value("access-control-allow-origin", ""), origin) << n.dump();
  }
  EXPECT_GE(answered, 3);  // /identify, /token and at least one /status
}

// A copy of the page on another origin tries to hand the scanner its own token and to read
// the status while the scanner waits for the token: both refused; the real page's run
// goes on as if nothing had happened. The user has even allowed that origin local-network
// access, so the scanner's own check is all that stands in the way.
TEST_F(CheckpointPageTest, PageOfAnotherOriginIsRefused) {
  const std::string foreign = "https://foreign.example.test:" + backendPort();
  BrowserSetup b;
  b.pageURL = std::string(build_settings::kPageOrigin) + "/";
  b.hostRules = "MAP foreign.example.test 127.0.0.1";
  b.foreignURL = foreign + "/";
  b.grantLocalNetwork = {foreign};
  json done = runWithBrowser(b);
  expectCompletedConversation(done);
  ASSERT_TRUE(done.is_object());

  std::map<std::string, int> refused;
  for (const auto& n : done["network"]) {
    if (n["tab"] != "foreign" || !n.contains("status")) continue;
    std::string path = n.value("url", "");
    path = path.substr(0, path.find('?'));
    EXPECT_EQ(n["status"], 403) << n.dump();
    EXPECT_EQ(n.value("origin", ""), foreign) << n.dump();
    EXPECT_FALSE(n["headers"].contains("access-control-allow-origin")) << n.dump();
    ++refused[path];
  }
  EXPECT_GE(refused["/token"], 1);
  EXPECT_GE(refused["/status"], 1);
  // The foreign page could read none of the answers, and its own script never found the
  // scanner.
  for (const auto& a : done["foreignAttempts"]) EXPECT_FALSE(a.value("readable", true)) << a.dump();
  EXPECT_EQ(done["foreignState"]["connection"]["state"], "searching");
  // The scanner took the real page's token (expectCompletedConversation checked every
  // report), and the real page found it holding no other.
  EXPECT_EQ(done["final"]["connection"]["state"], "connected");
}

}  // namespace
}  // namespace browser
