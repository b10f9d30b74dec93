// The external scanner against the development backend over TLS: the session data query,
// sessions that name no scanner, downloads that must never run (http, 404, unsigned,
// untrusted, changed, no codeSigning, a type that names a path), and signed scanners
// (shell scripts signed at test time) that receive exactly their arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "qz_scanner/api/api.h"
#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/config/user_token.h"
#include "qz_scanner/dropper/dropper.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/utils_debug.h"
#include "tests/devbackend/devbackend_fixture.h"
#include "tools/qz_sign/sign.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kFastPoll = 10ms;
// Mask of the three execute bits: a downloaded file whose permissions ANDed with it give none can
// be run by no user.
constexpr fs::perms kAnyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// Reads a whole file as raw bytes; a file that is missing or unreadable gives an empty string,
// because the failed stream yields an empty iterator range.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh temporary folder whose work subfolder is the working directory, an empty
// report queue and a sink that collects log lines; TearDown undoes all of these and clears the
// user token, so tests do not see each other's state.
class Dropper : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix, so runs that overlap or repeat do not share a folder.
    dir_ = fs::temp_directory_path() / ("qz_dropper_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "work");
    // Set before any Init, because the dropper stores the downloaded scanner here; the checks on
    // <type>.exe below look in this folder.
    run::SettingsAtStart().TempWorkingDir = (dir_ / "work").string();
    // Drops reports that earlier tests left queued, so each test's report counts start at zero.
    drainReports();
    // Appends under logMutex_, the same lock logLines() takes, since the dropper may log while a
    // download is still running.
    utils::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      logLines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Waits for any download first, so it cannot log into a removed sink, queue a report for the
    // next test, or write into the folder that is deleted below.
    dropper_->WaitForDownload();
    utils::SetLogSinkForTesting({});
    drainReports();
    backend_.stop();
    // The token lives in shared run state, so it is cleared for the next test.
    run::Current().userToken().Set("");
    fs::remove_all(dir_);
  }

  ::testing::AssertionResult start(json sessions, std::map<std::string, std::string> files = {},
                                   json faults = json::object()) {
    // Sessions are keyed by user token, and each file is served under the backend's files route;
    // the host is pointed at the backend only if it started, and the result is returned for
    // ASSERT_TRUE.
    devbackend_test::DevBackendSetup setup;
    setup.withVerdicts({{"sessions", std::move(sessions)}, {"faults", std::move(faults)}});
    for (auto& [name, content] : files) setup.withFile(name, content);
    auto started = backend_.start(setup);
    if (started) run::SettingsAtStart().BackendHost = "localhost:" + std::to_string(backend_.port());
    return started;
  }

  // The external scanner for tests: writes its arguments, one a line, to args.txt.
  std::string scannerScript(int exitCode) const {
    // printf '%s\n' "$@" writes each argument on a line of its own, so an argument with a blank
    // stays whole: /token=t and /locale=en US give "/token=t\n/locale=en US\n". The exit status
    // lets a test choose success or failure.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile().string() + "'\nexit " + std::to_string(exitCode) + "\n";
  }
  fs::path argsFile() const { return dir_ / "args.txt"; }

  // `content` signed in the appended layout with the build tree's dev/<signer>.key and .crt.
  std::string signedWith(const std::string& content, const std::string& signer) {
    // Signs through files in the test folder and returns the signed bytes. A failed signing is
    // only an EXPECT, so the test goes on with whatever the signed file holds, or an empty string.
    fs::path dev = devbackend_test::BuildDir() / "dev";
    std::ofstream(dir_ / "unsigned", std::ios::binary | std::ios::trunc) << content;
    auto st = qz_sign::SignFile((dir_ / "unsigned").string(), (dir_ / "signed").string(),
                                (dev / (signer + ".key")).string(), (dev / (signer + ".crt")).string());
    EXPECT_TRUE(st) << st.error().message();
    return readFile(dir_ / "signed");
  }

  // The texts of the queued "SCANNER_ERROR" reports, taken off the queue.
  std::vector<std::string> drainReports() {
    // A zero timeout takes only the reports already queued and never waits. A report whose data
    // does not parse to an object with "Error" still adds an empty entry, so the count stays
    // right.
    std::vector<std::string> texts;
    api::ScannerReport report;
    while (api::ReportChan().RecvFor(report, 0ns) == utils::RecvStatus::kValue) {
      auto data = utils::ToJSON(report.ReportData);
      // Parsing with exceptions off gives a discarded value on bad input, which is not an object;
      // "null" stands in when ToJSON fails.
      json parsed = json::parse(data ? *data : "null", nullptr, false);
      texts.push_back(parsed.is_object() && parsed.contains("Error") ? parsed["Error"].get<std::string>() : "");
    }
    return texts;
  }

  // The scan-state queries the backend received for `token`, in order.
  std::vector<std::string> stateQueries(const std::string& token) {
    std::vector<std::string> states;
    json dump = backend_.dumpJSON();
    // Other queries, such as the session data query with its longer field list, are skipped by the
    // fields filter.
    for (const json& q : dump["session_queries"]) {
      if (q["token"] == token && q["fields"] == "scan_state") states.push_back(q["scan_state"].get<std::string>());
    }
    return states;
  }

  std::vector<std::string> logLines() {
    // Returns a copy taken under the lock, so callers iterate without holding it.
    std::lock_guard lock(logMutex_);
    return logLines_;
  }

  // A new dropper for the next case of a table (the last one's download ended first).
  void renewDropper() {
    // The previous dropper's download must end first, or its report and file could land in the
    // next case.
    dropper_->WaitForDownload();
    dropper_ = std::make_shared<dropper::Dropper>();
  }

  // A shared_ptr, because one test hands a copy to a detached thread, which keeps the dropper
  // alive for as long as that thread runs.
  std::shared_ptr<dropper::Dropper> dropper_ = std::make_shared<dropper::Dropper>();
  devbackend_test::DevBackend backend_;
  fs::path dir_;
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

TEST_F(Dropper, InitQueriesTheSessionWithSortedKeysAndOneFieldList) {
  ASSERT_TRUE(start({{"tok-query", {{"scanner_type", "KALMORIA"}, {"scanner_url", "{base}/files/k.exe"}}}}));
  run::Current().userToken().Set("tok-query");
  auto st = dropper_->Init();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(dropper_->SessionData().ScannerType, "KALMORIA");

  json queries = backend_.dumpJSON()["session_queries"];
  ASSERT_EQ(queries.size(), 1u);
  // The keys arrive sorted, which is why the query string must end with "&os=linux": os sorts
  // last.
  EXPECT_EQ(queries[0]["keys"], json({"access_token", "arch", "fields", "format", "os"}));
  EXPECT_EQ(queries[0]["fields"], "locale,scanner_type,scanner_url,attack_id,is_sampling_phase");
  std::string query = queries[0]["query"];
  // The commas of the field list appear percent-encoded as %2C in the query string.
  for (const char* part : {"&arch=64bit&", "&fields=locale%2Cscanner_type%2Cscanner_url%2Cattack_id%2Cis_sampling_phase&",
                           "&format=json&"}) {
    EXPECT_NE(query.find(part), std::string::npos) << part << " in " << query;
  }
  EXPECT_TRUE(query.ends_with("&os=linux")) << query;
}

TEST_F(Dropper, SessionsNamingNoScannerRunNothing) {
  ASSERT_TRUE(start({{"tok-kalmoria", {{"scanner_type", "KALMORIA"}, {"scanner_url", "{base}/files/k.exe"}}},
                     {"tok-nourl", {{"scanner_type", "EXT"}, {"scanner_url", ""}}},
                     {"tok-notype", {{"scanner_type", ""}, {"scanner_url", "{base}/files/k.exe"}}}},
                    {{"k.exe", signedWith(scannerScript(0), "codesign")}}));
  struct Case {
    const char* token;
    const char* initError;  // nullptr: Init succeeds
  };
  // Only the empty token makes Init fail; the other three sessions all succeed but name no scanner
  // that runs.
  for (const Case& c : std::vector<Case>{{"", "No user token available to fetch the dropper config"},
                                         {"tok-kalmoria", nullptr},
                                         {"tok-nourl", nullptr},
                                         {"tok-notype", nullptr}}) {
    renewDropper();
    run::Current().userToken().Set(c.token);
    auto st = dropper_->Init();
    if (c.initError != nullptr) {
      ASSERT_FALSE(st) << c.token;
      EXPECT_EQ(st.error().message(), c.initError);
    } else {
      EXPECT_TRUE(st) << c.token << ": " << st.error().message();
    }
    // False even for tok-kalmoria, whose session has both a type and a URL; the log check at the
    // end shows that this type is turned down.
    EXPECT_FALSE(dropper::HasExternalScanner(dropper_->SessionData())) << c.token;
    dropper_->WaitForDownload();
    EXPECT_FALSE(dropper_->ScannerDownloaded()) << c.token;
    auto run = dropper_->RunAndWaitForExternalScanner(kFastPoll);
    ASSERT_FALSE(run) << c.token;
    EXPECT_EQ(run.error().message(), "Exec failed. Nothing configured to execute");
  }
  json dump = backend_.dumpJSON();
  // Three, one for each non-empty token: an empty token sends no query.
  EXPECT_EQ(dump["session_queries"].size(), 3u) << "no query without a token";
  for (const json& r : dump["requests"]) EXPECT_NE(r["route"], "file") << "nothing is downloaded";
  EXPECT_FALSE(fs::exists(argsFile()));
  auto lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("No external scanner to drop KALMORIA") != std::string::npos; }));
}

TEST_F(Dropper, DownloadsThatFailAreNeverMadeExecutableNorRun) {
  std::string changed = signedWith(scannerScript(0), "codesign");
  // Turns the 'e' of "exit 0" into 'E' after signing, so the length stays the same but the
  // signature no longer matches the content.
  changed[changed.find("exit 0")] = 'E';  // the content, after signing
  ASSERT_TRUE(start(
      {{"tok-http", {{"scanner_type", "http"}, {"scanner_url", "http://localhost:1/files/good.exe"}}},
       {"tok-404", {{"scanner_type", "missing"}, {"scanner_url", "{base}/files/missing.exe"}}},
       {"tok-unsigned", {{"scanner_type", "unsigned"}, {"scanner_url", "{base}/files/unsigned.exe"}}},
       {"tok-untrusted", {{"scanner_type", "untrusted"}, {"scanner_url", "{base}/files/untrusted.exe"}}},
       {"tok-changed", {{"scanner_type", "changed"}, {"scanner_url", "{base}/files/changed.exe"}}},
       {"tok-noeku", {{"scanner_type", "noeku"}, {"scanner_url", "{base}/files/noeku.exe"}}},
       {"tok-path", {{"scanner_type", "../good"}, {"scanner_url", "{base}/files/good.exe"}}}},
      {{"good.exe", signedWith(scannerScript(0), "codesign")},
       {"unsigned.exe", scannerScript(0)},
       {"untrusted.exe", signedWith(scannerScript(0), "untrusted_signer")},
       {"changed.exe", changed},
       {"noeku.exe", signedWith(scannerScript(0), "codesign_noeku")}}));
  struct Case {
    const char* token;
    const char* type;
    const char* error;  // the reported error holds it
  };
  const std::vector<Case> cases = {
      {"tok-http", "http", "The scanner's address is not an https address"},
      {"tok-404", "missing", "Error while fetching the scanner. Server response: 404 Not Found"},
      {"tok-unsigned", "unsigned", "The scanner's code signature check failed: [the file carries no code signature]"},
      {"tok-untrusted", "untrusted", "does not chain to a trusted root"},
      {"tok-changed", "changed", "does not verify over the file's content"},
      {"tok-noeku", "noeku", "not issued for code signing"},
      {"tok-path", "../good", "The scanner type is not a plain file name"},
  };
  for (const Case& c : cases) {
    renewDropper();
    run::Current().userToken().Set(c.token);
    auto st = dropper_->Init();
    ASSERT_TRUE(st) << c.token << ": " << st.error().message();
    dropper_->WaitForDownload();
    EXPECT_FALSE(dropper_->ScannerDownloaded()) << c.token;
    auto reported = drainReports();
    ASSERT_EQ(reported.size(), 1u) << c.token;
    EXPECT_NE(reported[0].find(c.error), std::string::npos) << c.token << ": " << reported[0];
    auto run = dropper_->RunAndWaitForExternalScanner(kFastPoll);
    ASSERT_FALSE(run) << c.token;
    EXPECT_EQ(run.error().message(), "Exec failed. Download unsuccessful");

    // Where the dropper would store this type's file; if something was written there, it must not
    // carry any execute bit.
    fs::path local = fs::path(run::SettingsAtStart().TempWorkingDir) / (std::string(c.type) + ".exe");
    std::error_code ec;
    auto status = fs::status(local, ec);
    if (fs::exists(status)) {
      EXPECT_EQ(status.permissions() & kAnyExec, fs::perms::none) << c.token << " is executable";
    }
    EXPECT_FALSE(fs::exists(argsFile())) << c.token << " ran";
  }
  EXPECT_FALSE(fs::exists(fs::path(run::SettingsAtStart().TempWorkingDir) / "http.exe")) << "the http address was acted on";
  std::vector<std::string> fetched;
  json dump = backend_.dumpJSON();
  for (const json& r : dump["requests"]) {
    if (r["route"] == "file") fetched.push_back(r["name"]);
  }
  // good.exe is never fetched: tok-http is stopped by its scheme and tok-path by its type before
  // any request. The rest are fetched in the order of the cases.
  EXPECT_EQ(fetched, (std::vector<std::string>{"missing.exe", "unsigned.exe", "untrusted.exe", "changed.exe", "noeku.exe"}));
}

// The external scanner starts in a private folder of its own inside the working directory,
// not in the folder this program was started from.
TEST_F(Dropper, ExternalScannerStartsInAPrivateFolderOfItsOwn) {
  // The script writes pwd -P, the path with symlinks resolved, so it is compared with a canonical
  // path.
  const fs::path seen = dir_ / "cwd.txt";
  ASSERT_TRUE(start({{"tok-cwd", {{"scanner_type", "EXT"}, {"scanner_url", "{base}/files/scanner.exe"},
                                  {"scan_states", json{"FINISH"}}}}},
                    {{"scanner.exe", signedWith("#!/bin/sh\npwd -P > '" + seen.string() + "'\nexit 0\n", "codesign")}}));
  renewDropper();
  run::Current().userToken().Set("tok-cwd");
  ASSERT_TRUE(dropper_->Init());
  dropper_->WaitForDownload();
  ASSERT_TRUE(dropper_->ScannerDownloaded()) << testing::PrintToString(drainReports());
  auto run = dropper_->RunAndWaitForExternalScanner(kFastPoll);
  ASSERT_TRUE(run) << run.error().message();

  const fs::path expected = fs::canonical(fs::path(run::SettingsAtStart().TempWorkingDir) / dropper::kExternalScannerWorkDir);
  EXPECT_EQ(readFile(seen), expected.string() + "\n");
  EXPECT_NE(expected, fs::canonical(fs::current_path()));
  // owner_all alone means read, write and execute for the owner only.
  EXPECT_EQ(fs::status(expected).permissions(), fs::perms::owner_all);
}

// tok-two-args has no attack_id or is_sampling_phase, so only /token and /locale are passed;
// tok-four-args adds both in that order, with the boolean written as "true".
TEST_F(Dropper, SignedScannerReceivesExactlyItsArgumentsThenPollsUntilFinish) {
  json states = {"RUNNING", "FINISH"};
  ASSERT_TRUE(start({{"tok-two-args",
                      {{"scanner_type", "EXT"}, {"scanner_url", "{base}/files/scanner.exe"}, {"locale", "en US"},
                       {"scan_states", states}}},
                     {"tok-four-args",
                      {{"scanner_type", "EXT"}, {"scanner_url", "{base}/files/scanner.exe"}, {"locale", "pt BR"},
                       {"attack_id", "attack 7"}, {"is_sampling_phase", true}, {"scan_states", states}}}},
                    {{"scanner.exe", signedWith(scannerScript(0), "codesign")}}));
  struct Case {
    const char* token;
    std::string expectedArgs;
  };
  const std::vector<Case> cases = {
      {"tok-two-args", "/token=tok-two-args\n/locale=en US\n"},
      {"tok-four-args", "/token=tok-four-args\n/locale=pt BR\n/attack_id=attack 7\n/is_sampling_phase=true\n"},
  };
  for (const Case& c : cases) {
    renewDropper();
    // Removed first, so the previous case's output cannot satisfy this case's check.
    fs::remove(argsFile());
    run::Current().userToken().Set(c.token);
    auto st = dropper_->Init();
    ASSERT_TRUE(st) << c.token << ": " << st.error().message();
    dropper_->WaitForDownload();
    ASSERT_TRUE(dropper_->ScannerDownloaded()) << c.token << ": " << testing::PrintToString(drainReports());
    EXPECT_EQ(fs::status(dropper_->ExternalScannerPath()).permissions(), fs::perms::owner_all);

    auto run = dropper_->RunAndWaitForExternalScanner(kFastPoll);
    ASSERT_TRUE(run) << c.token << ": " << run.error().message();
    EXPECT_EQ(readFile(argsFile()), c.expectedArgs) << c.token;
    // Exactly one query per state: polling stops at FINISH.
    EXPECT_EQ(stateQueries(c.token), (std::vector<std::string>{"RUNNING", "FINISH"})) << c.token;
    EXPECT_TRUE(drainReports().empty()) << c.token;
  }
  bool shown = false;
  for (const std::string& line : logLines()) {
    // Token values must not be printed, also not in this failure message.
    EXPECT_EQ(line.find("tok-"), std::string::npos) << "a log line holds the user token";
    // The logged command line must still show the /token= argument, with its value masked.
    shown = shown || (line.find("Executing external scanner: ") != std::string::npos &&
                      line.find("/token=") != std::string::npos);
  }
  EXPECT_TRUE(shown) << "the command line is logged with the token masked";
}

TEST_F(Dropper, ExitStatusOneFailsWithoutPolling) {
  ASSERT_TRUE(start({{"tok-exit-1",
                      {{"scanner_type", "EXT"}, {"scanner_url", "{base}/files/failing.exe"}, {"scan_states", {"FINISH"}}}}},
                    {{"failing.exe", signedWith(scannerScript(1), "codesign")}}));
  run::Current().userToken().Set("tok-exit-1");
  ASSERT_TRUE(dropper_->Init());
  dropper_->WaitForDownload();
  ASSERT_TRUE(dropper_->ScannerDownloaded());
  auto run = dropper_->RunAndWaitForExternalScanner(kFastPoll);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "Exec failed. [exit status 1]");
  // A nonzero exit ends the run before any state query is sent.
  EXPECT_TRUE(stateQueries("tok-exit-1").empty());
}

// One failed state query is reported, and the polling goes on at its pace until FINISH.
TEST_F(Dropper, FailedStateQueryIsReportedAndPollingGoesOn) {
  ASSERT_TRUE(start({{"tok-retry",
                      {{"scanner_type", "EXT"}, {"scanner_url", "{base}/files/scanner.exe"},
                       {"scan_states", {"RUNNING", "FINISH"}}}}},
                    {{"scanner.exe", signedWith(scannerScript(0), "codesign")}}, {{"state_status_once", 500}}));
  run::Current().userToken().Set("tok-retry");
  ASSERT_TRUE(dropper_->Init());
  dropper_->WaitForDownload();
  ASSERT_TRUE(dropper_->ScannerDownloaded());

  // Run on a task of its own, so that a run waiting out its hour fails the test instead.
  auto done = std::make_shared<std::promise<base::Status>>();
  auto finished = done->get_future();
  std::thread([done, d = dropper_] { done->set_value(d->RunAndWaitForExternalScanner(kFastPoll)); }).detach();
  // Thirty seconds bounds a run that would otherwise wait out its hour.
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << "the run waits for a FINISH it stopped asking for";
  auto run = finished.get();
  EXPECT_TRUE(run) << run.error().message();

  std::vector<json> statuses;
  json dump = backend_.dumpJSON();
  for (const json& q : dump["session_queries"]) {
    if (q["token"] == "tok-retry" && q["fields"] == "scan_state") statuses.push_back(q["status"]);
  }
  // Three state queries: the failed one, then RUNNING, then FINISH. The 500 does not count as a
  // state, so polling asks again.
  EXPECT_EQ(statuses, (std::vector<json>{500, 200, 200}));
  auto reported = drainReports();
  ASSERT_EQ(reported.size(), 1u) << testing::PrintToString(reported);
  // Exactly one report is queued for the one failed query, and its text holds the status.
  EXPECT_NE(reported[0].find("500"), std::string::npos) << reported[0];
}

// The download's log line is the text, the seconds as a real number and the word, with no
// blank between the number and the word.
TEST_F(Dropper, DownloadCompletedLineJoinsTheSecondsAndTheWord) {
  ASSERT_TRUE(start({{"tok-log", {{"scanner_type", "EXT"}, {"scanner_url", "{base}/files/scanner.exe"}}}},
                    {{"scanner.exe", signedWith(scannerScript(0), "codesign")}}));
  run::Current().userToken().Set("tok-log");
  ASSERT_TRUE(dropper_->Init());
  dropper_->WaitForDownload();
  ASSERT_TRUE(dropper_->ScannerDownloaded());
  // The digits may include a point and an exponent, such as "0.0123seconds" or "1.5e-05seconds",
  // with no blank before "seconds".
  const std::regex layout(R"(Download completed in [0-9][0-9.e+-]*seconds\n?$)");
  std::vector<std::string> found;
  for (const std::string& line : logLines()) {
    if (line.find("Download completed in ") != std::string::npos) found.push_back(line);
  }
  // One download gives exactly one such line.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(std::regex_search(found[0], layout)) << found[0];
}

}  // namespace
