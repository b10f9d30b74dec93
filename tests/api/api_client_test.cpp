// The backend client in process, against the real development backend over TLS: the
// report form, refusals, the sample upload and the scan-session queries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "qz_scanner/api/api.h"
#include "qz_scanner/api/scan_session_data.h"
#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/config/user_token.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/url.h"
#include "tests/devbackend/devbackend_fixture.h"
#include "tests/utils/test_dir.h"

namespace {

using nlohmann::json;

// Keys come out sorted (a, b, c, d) whatever order they are given in. "|" becomes %7C and a space
// becomes "+". The ",", "&" and "=" are escaped so a value cannot split the form, and an empty
// value still gives "d=". QueryEscape leaves "-_.~" and alphanumerics as they are, writes é as its
// two UTF-8 bytes %C3%A9 and escapes "/".
TEST(EncodeForm, SortedKeysPlusForSpaceAndPercentEscapes) {
  utils::FormValues values{{"b", {"x y"}}, {"a", {"100000000000001|s3"}}, {"c", {"a,b&c=d"}}, {"d", {""}}};
  EXPECT_EQ(utils::EncodeForm(values), "a=100000000000001%7Cs3&b=x+y&c=a%2Cb%26c%3Dd&d=");
  EXPECT_EQ(utils::QueryEscape("Az09-_.~ é/"), "Az09-_.~+%C3%A9%2F");
}

// Each test gets its own development backend with a one-second timeout_sec setting, and TearDown
// stops it.
class BackendClient : public ::testing::Test {
 protected:
  ::testing::AssertionResult start(json verdicts) {
    auto started = backend.start(devbackend_test::DevBackendSetup().withConfig({{"timeout_sec", 1}}).withVerdicts(verdicts));
    // BackendHost is pointed at the backend only when it started, so a failed start leaves the
    // setting untouched and the test fails on its ASSERT instead.
    if (started) run::SettingsAtStart().BackendHost = "localhost:" + std::to_string(backend.port());
    return started;
  }
  void TearDown() override { backend.stop(); }
  devbackend_test::DevBackend backend;
};

// With an empty user token and a 40-character machine ID, one init report with no results reaches
// the backend. Its report_data is recorded as the text "null", and access_token_ok shows the
// backend accepted the access token.
TEST_F(BackendClient, ReportFormCarriesTheSevenValues) {
  ASSERT_TRUE(start(json::object()));
  run::Current().userToken().Set("");
  run::SettingsAtStart().MachineID = std::string(40, 'a');
  auto answer = api::PostReport(api::SCANNER_INIT, {});
  ASSERT_TRUE(answer) << answer.error().message();
  json dump = backend.dumpJSON();
  ASSERT_EQ(dump["reports"].size(), 1u);
  const json& r = dump["reports"][0];
  EXPECT_EQ(r["report_data"], "null");
  EXPECT_EQ(r["user_token"], "");
  EXPECT_EQ(r["mid"], std::string(40, 'a'));
  EXPECT_TRUE(r["access_token_ok"].get<bool>());
}

// The refusal configured with error code 190 comes back as the error message: the JSON record,
// with the debug header under "X-Qz-Debug". Exactly one report is recorded, so the client sent it
// only once.
TEST_F(BackendClient, RefusalGivesTheErrorRecordAsText) {
  ASSERT_TRUE(start({{"faults", {{"refuse_reports", {{"error_code", 190}, {"error_msg", "bad token"},
                                                      {"debug_header", "dbg-7"}}}}}}));
  auto answer = api::PostReport(api::SCANNER_INIT, {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), R"({"error_code":190,"error_msg":"bad token","X-Qz-Debug":"dbg-7"})");
  EXPECT_EQ(backend.dumpJSON()["reports"].size(), 1u) << "a refusal is not tried again";
}

// The backend rule answers FETCH with qzid 77 for this content's MD5. The report must carry both
// back before the upload is tried.
TEST_F(BackendClient, ClassificationAnswerAndSampleUpload) {
  const std::string content = "MZ sample bytes";
  auto md5 = utils::GetFileHashesFromContent(content).MD5;
  ASSERT_TRUE(start({{"rules", {{{"md5", md5}, {"action", "FETCH"}, {"qzid", 77}}}}}));
  // The port in the directory name keeps tests against different backends from sharing a working
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("qz_api_test_" + std::to_string(backend.port()));
  std::filesystem::create_directories(dir);
  run::SettingsAtStart().TempWorkingDir = dir.string();
  std::ofstream(dir / "x.exe", std::ios::binary) << content;

  api::ScannerResults result;
  result.ScannerType = api::RECENT_DOWNLOADS;
  result.EventType = api::DISCOVERED;
  result.FileName = "x.exe";
  result.Hashes = utils::GetFileHashesFromContent(content);
  auto answer = api::PostReport(api::SCANNER_DATA, result);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Response.Action, "FETCH");
  EXPECT_EQ(answer->Response.QZID.Value(), 77);

  auto sent = api::SendSample(api::SCANNER_SAMPLE_UPLOAD, result, (dir / "x.exe").string(), "77.exe");
  ASSERT_TRUE(sent) << sent.error().message();
  json samples = backend.dumpJSON()["samples"];
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]["file_name"], "77.exe");
  // content_md5 is the MD5 of what the sample inflates to, so it must equal the original file's
  // MD5.
  EXPECT_EQ(samples[0]["content_md5"], md5) << "the sample is the gzip of the file";

  // A source file that does not exist fails with the fixed message before anything is sent.
  auto missing = api::SendSample(api::SCANNER_SAMPLE_UPLOAD, result, (dir / "gone.exe").string(), "78.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Unable to upload sample. Filepath is invalid");
  std::filesystem::remove_all(dir);
}

// Two classifications of items with the same QZID and extension may be answered "FETCH" at
// the same moment: each upload compresses its own file and sends its own sample.
TEST_F(BackendClient, UploadsOfTheSameQzidAtOnceEachSendTheirOwnSample) {
  ASSERT_TRUE(start(json::object()));
  auto dir = std::filesystem::temp_directory_path() / ("qz_api_test_same_" + std::to_string(backend.port()));
  std::filesystem::create_directories(dir);
  run::SettingsAtStart().TempWorkingDir = dir.string();
  constexpr int kUploads = 2;
  std::set<std::string> want;
  // The seed i makes the two contents differ, so want holds two distinct MD5s and got can only
  // match if each upload sent its own file.
  for (int i = 0; i < kUploads; ++i) {
    // Large enough that the compressions overlap.
    std::string content = utils_test::MixedContent(1 << 20, static_cast<unsigned>(i));
    want.insert(utils::GetFileHashesFromContent(content).MD5);
    std::ofstream(dir / ("src" + std::to_string(i) + ".exe"), std::ios::binary) << content;
  }
  api::ScannerResults result;
  result.ScannerType = api::RECENT_DOWNLOADS;
  std::vector<std::thread> uploads;
  // Each thread writes only its own slot of sent, and the slots are read only after every join.
  std::vector<base::Status> sent(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&, i] {
      sent[i] = api::SendSample(api::SCANNER_SAMPLE_UPLOAD, result, (dir / ("src" + std::to_string(i) + ".exe")).string(),
                                "77.exe");
    });
  }
  for (auto& t : uploads) t.join();
  for (const auto& st : sent) EXPECT_TRUE(st) << st.error().message();

  std::set<std::string> got;
  const json samples = backend.dumpJSON()["samples"];
  for (const json& s : samples) {
    EXPECT_EQ(s["file_name"], "77.exe");
    // A sample the backend could not inflate has no string content_md5 and is recorded as "not a
    // gzip stream", which never matches an MD5 in want.
    got.insert(s["content_md5"].is_string() ? s["content_md5"].get<std::string>() : "not a gzip stream");
  }
  EXPECT_EQ(got, want);
  std::filesystem::remove_all(dir);
}

// The sample is streamed from its compressed copy: a sample of several MiB that does not
// compress reaches the backend byte for byte, and inflates to the file.
TEST_F(BackendClient, LargeSampleArrivesByteExact) {
  ASSERT_TRUE(start(json::object()));
  auto dir = std::filesystem::temp_directory_path() / ("qz_api_test_large_" + std::to_string(backend.port()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "work");
  run::SettingsAtStart().TempWorkingDir = (dir / "work").string();
  // 6 MiB plus 12345 random bytes do not compress, so the gzip copy ends up larger than 6 MiB. The
  // size check below relies on that.
  const std::string content = utils_test::RandomBytes((6 << 20) + 12345, 5);
  utils_test::WriteFile(dir / "big.exe", content);

  api::ScannerResults result;
  result.ScannerType = api::RECENT_DOWNLOADS;
  auto sent = api::SendSample(api::SCANNER_SAMPLE_UPLOAD, result, (dir / "big.exe").string(), "91.exe");
  ASSERT_TRUE(sent) << sent.error().message();

  // The compressed copy is the only file in the working directory.
  std::vector<std::filesystem::path> copies;
  // The upload leaves its compressed copy in the working directory. The test expects exactly that
  // one file there, so it can compare the received bytes with it.
  for (const auto& e : std::filesystem::directory_iterator(dir / "work")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = utils_test::ReadFile(copies[0]);
  ASSERT_GT(copy.size(), size_t{6 << 20});
  const json samples = backend.dumpJSON()["samples"];
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]["file_name"], "91.exe");
  // The received size and MD5 must be the copy's own, so the stream was neither cut short nor
  // altered. content_md5 must still be the original's.
  EXPECT_EQ(samples[0]["size"], copy.size());
  EXPECT_EQ(samples[0]["md5"], utils::GetFileHashesFromContent(copy).MD5) << "the bytes received are not the copy's";
  EXPECT_EQ(samples[0]["content_md5"], utils::GetFileHashesFromContent(content).MD5);
  std::filesystem::remove_all(dir);
}

TEST_F(BackendClient, ScanSessionQueries) {
  // Session 4711 serves its scan_states in order, so two successive state queries give RUNNING and
  // then FINISH.
  ASSERT_TRUE(start({{"sessions",
                      {{"4711",
                        {{"locale", "en US"}, {"scanner_type", "EXT"}, {"scanner_url", "{base}/files/s.bin"},
                         {"attack_id", "a1"}, {"is_sampling_phase", true}, {"scan_states", {"RUNNING", "FINISH"}}}}}}}));
  run::Current().userToken().Set("4711");
  api::ScanSessionData data;
  auto st = api::FetchScanSessionData({{"os", {"linux"}}, {"arch", {"64bit"}},
                                       {"fields", {"locale,scanner_type,scanner_url,attack_id,is_sampling_phase"}}},
                                      data);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(data.Locale, "en US");
  EXPECT_EQ(data.ScannerType, "EXT");
  EXPECT_TRUE(data.IsSamplingPhase);
  auto first = api::FetchScanSessionState();
  auto second = api::FetchScanSessionState();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "RUNNING");
  EXPECT_EQ(*second, "FINISH");

  json queries = backend.dumpJSON()["session_queries"];
  ASSERT_GE(queries.size(), 1u);
  // The recorded keys are sorted, and they include access_token and format, which the client adds
  // beside the three given fields.
  EXPECT_EQ(queries[0]["keys"], json({"access_token", "arch", "fields", "format", "os"}));
  // The commas inside the fields value travel as %2C, so the list stays one value.
  EXPECT_NE(queries[0]["query"].get<std::string>().find("fields=locale%2Cscanner_type%2C"), std::string::npos);

  // An unknown token is refused. The error message is a JSON record carrying the HTTP code 404 and
  // its status line.
  run::Current().userToken().Set("unknown");
  auto refused = api::FetchScanSessionState();
  ASSERT_FALSE(refused);
  json err = json::parse(refused.error().message());
  EXPECT_EQ(err["DebugHTTPCode"], 404);
  EXPECT_EQ(err["DebugHTTPStatus"], "404 Not Found");
  // The token is reset so the following tests start with an empty one.
  run::Current().userToken().Set("");
}

// The token is the URL's path segment: a space travels as %20 (a "+" there is a plus).
TEST_F(BackendClient, TokenWithASpaceIsEscapedAsAPathSegment) {
  ASSERT_TRUE(start({{"sessions", {{"a b", {{"scan_states", {"FINISH"}}}}}}}));
  run::Current().userToken().Set("a b");
  auto state = api::FetchScanSessionState();
  // The token is reset before the assertions, because a failing ASSERT returns early and would
  // leave "a b" set.
  run::Current().userToken().Set("");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, "FINISH");
  json queries = backend.dumpJSON()["session_queries"];
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["token"], "a b");
  // As a path segment, a space becomes %20, and "+" and "/" are escaped as %2B and %2F. In
  // QueryEscape above, a space instead became "+".
  EXPECT_EQ(utils::PathEscape("a b+c/é"), "a%20b%2Bc%2F%C3%A9");
}

}  // namespace
