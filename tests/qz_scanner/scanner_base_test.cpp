/*
 * Tests for MalwareScannerBase, run through TestScanner, a subclass whose discovery only hands
 * over the results placed in `toFind`. Results come from MakeResult and backend answers from
 * Answer, so each test can call the base's classification, storage, cleanup and posting paths
 * directly and then check the stored reports, the stats JSON and the "SCANNER_ERROR" reports
 * queued for the poster. The fixture empties that queue before each test and writes a 100-byte
 * sample file, whose size is what the FETCH size-limit cases measure against. Tests that post set
 * run::SettingsAtStart().BackendHost first, either to an unused port or to a local DevBackend.
 */
#include "tests/qz_scanner/report_queue.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/scanner_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qz_scanner/api/api.h"
#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/utils_debug.h"
#include "tests/devbackend/devbackend_fixture.h"
#include "tests/utils/test_dir.h"

namespace qz_scanner {
namespace {

using utils_test::ScratchDir;
using utils_test::WriteFile;

// The base with a discovery that finds `toFind` and hands it over as every scanner does:
// everything else is the base's own.
class TestScanner : public MalwareScannerBase {
 public:
  // maxFileSize becomes the config's third field, which the FETCH cases compare with the result's
  // FileSize.
  explicit TestScanner(int64_t maxFileSize, std::string type = api::RECENT_DOWNLOADS)
      : MalwareScannerBase(ScannerType(std::move(type)), config::ScannerConfigBase{{}, {}, maxFileSize, ""}) {}
  void startScan() override {
    // Hands over in `toFind` order and does nothing else, so whatever follows a hand-over is the
    // base's own behaviour.
    for (const SharedResult& r : toFind) handOverResult(r);
  }
  // Exposes the protected removeInfected so that a test can supply the removal and watch each call
  // to it.
  void cleanupWith(const RemoveExtension& remove) { removeInfected(remove); }

  std::vector<SharedResult> toFind;
};

// Name and FileName get the same value, and so do Id and MD5. The MD5 is the key the store keeps
// results under, so passing an empty md5 makes a result that the store drops.
SharedResult MakeResult(std::string name, std::string md5, std::string path = "", int64_t size = 0) {
  auto r = std::make_shared<api::ScannerResults>();
  r->ScannerType = api::RECENT_DOWNLOADS;
  r->Name = name;
  r->FileName = name;
  r->Id = md5;
  r->Hashes.MD5 = md5;
  r->UploadableFilePath = std::move(path);
  r->FileSize = size;
  return r;
}

api::ClassificationResponse Answer(bool status, std::string action, int64_t qzid) {
  api::ClassificationResponse a;
  a.Status = status;
  a.Action = api::ResponseAction(std::move(action));
  a.QZID = qzid;
  return a;
}

class ScannerBaseTest : public ::testing::Test {
 protected:
  // Empties the queue first, so that errors queued by an earlier test are not counted here.
  void SetUp() override {
    (void)TakeQueuedErrors();
    WriteFile(dir_ / "sample.exe", std::string(100, 's'));
    sample_ = (dir_ / "sample.exe").string();
  }
  ScratchDir dir_;
  std::string sample_;
};

TEST_F(ScannerBaseTest, ClassificationActions) {
  struct Case {
    const char* what;
    api::ClassificationResponse answer;
    int64_t maxFileSize;
    std::string path;
    int64_t fileSize;
    bool returned;              // a result to store comes back
    const char* infection;      // its InfectionStatus
    int64_t qzid;               // the result's QZID afterwards (99 before)
    std::optional<std::string> error;
  };
  // Never written, so a FETCH of this path fails as not uploadable.
  const std::string missing = (dir_ / "gone.exe").string();
  // The size rule, traced: a limit of 99 against a size of 100 is refused, and the later test
  // passes at 100 against 100, so only a size above the limit fails. A limit of 0 refuses even a
  // 1-byte file. "clean" in lower case does not get the "CLEAN" handling.
  const Case cases[] = {
      {"status false", Answer(false, "CLEAN", 5), 100, sample_, 100, false, "", 99, {}},
      {"NONE", Answer(true, "NONE", 5), 100, sample_, 100, false, "", 5, {}},
      {"CLEAN", Answer(true, "CLEAN", 5), 100, sample_, 100, true, "INFECTED", 5, {}},
      {"CLEAN with QZID 0", Answer(true, "CLEAN", 0), 100, sample_, 100, true, "INFECTED", 0, {}},
      {"clean in lower case", Answer(true, "clean", 5), 100, sample_, 100, true, "", 5, {}},
      {"another action", Answer(true, "INFECTED", 5), 100, sample_, 100, true, "", 5, {}},
      {"FETCH with QZID 0", Answer(true, "FETCH", 0), 100, sample_, 100, false, "", 0,
       "Fetching sample with invalid QZID. Sample ID: [md5-1], Result Type: [RECENT_DOWNLOADS]"},
      {"FETCH of a missing file", Answer(true, "FETCH", 3), 100, missing, 100, false, "", 3,
       "The file is not Uploadable. QZID: [3]"},
      {"FETCH one byte over the limit", Answer(true, "FETCH", 3), 99, sample_, 100, false, "", 3,
       "The file is too big to upload. QZID: [3], filesize: [100], MaxFileSize: [99]"},
      {"FETCH with MaxFileSize 0", Answer(true, "FETCH", 3), 0, sample_, 1, false, "", 3,
       "The file is too big to upload. QZID: [3], filesize: [1], MaxFileSize: [0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestScanner scanner(c.maxFileSize);
    auto result = MakeResult("sample.exe", "md5-1", c.path, c.fileSize);
    // Set beforehand so the test can tell whether the answer's QZID was copied. Only "status
    // false" leaves 99; every other case takes the answer's value, even 0.
    result->QZID = 99;
    auto got = scanner.handleClassificationResponse(result, c.answer);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // A null pointer means there is nothing to store. When one is returned, it must be the very
      // result that was passed in.
      EXPECT_EQ(*got != nullptr, c.returned);
      if (*got) {
        EXPECT_EQ(got->get(), result.get());
      }
    }
    EXPECT_EQ(result->InfectionStatus, c.infection);
    EXPECT_EQ(result->QZID.Value(), c.qzid);
  }
}

TEST_F(ScannerBaseTest, StoreKeepsTheLatestResultPerMD5AndDropsResultsWithoutOne) {
  std::string logs;
  // Collects the log lines so that the drop of the result without a hash can be checked below.
  utils::SetLogSinkForTesting([&](std::string_view line) { logs += line; });
  TestScanner scanner(0);
  // Before init and before any result: nothing, and zero counts.
  EXPECT_TRUE(scanner.getDOMReports().empty());
  EXPECT_EQ(utils::ToJSON(scanner.getStats()).value_or(""), R"({"TotalFound":0,"Cleaned":0})");
  ASSERT_TRUE(scanner.init());

  auto first = MakeResult("first.exe", "aaa");
  auto second = MakeResult("second.exe", "aaa");
  second->InfectionStatus = api::INFECTED;
  second->QZID = 42;
  second->FilePath = "/d/second.exe";
  auto other = MakeResult("other.exe", "bbb");  // stored with an empty status
  auto noHash = MakeResult("nohash.exe", "");
  noHash->InfectionStatus = api::INFECTED;
  // first and second share "aaa" and second comes later, so it replaces first. noHash is logged
  // and dropped, which leaves two stored results out of the four added.
  for (const auto& r : {first, second, other, noHash}) scanner.addMalwareResult(r);
  utils::SetLogSinkForTesting({});

  auto reports = scanner.getDOMReports();
  // Sorted by name so the checks do not depend on the order getDOMReports returns.
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Name, "other.exe");
  EXPECT_EQ(reports[0].InfectionStatus, "");
  EXPECT_EQ(reports[1].Name, "second.exe");
  EXPECT_EQ(reports[1].Type, "RECENT_DOWNLOADS");
  EXPECT_EQ(reports[1].FilePath, "/d/second.exe");
  EXPECT_EQ(reports[1].InfectionStatus, "INFECTED");
  EXPECT_EQ(reports[1].QZID.Value(), 42);
  // TotalFound counts the two stored results, not the four that were added.
  EXPECT_EQ(utils::ToJSON(scanner.getStats()).value_or(""), R"({"TotalFound":2,"Cleaned":0})");
  EXPECT_NE(logs.find("No hash in the result! "), std::string::npos) << logs;

  // The base's cleanup removes nothing: it reports the infected result only.
  scanner.doCleanup();
  // Only "aaa" is INFECTED; "bbb", whose status is empty, gets no error.
  EXPECT_EQ(TakeQueuedErrors(), std::vector<std::string>{R"x({"Error":"Cleanup not supported for aaa (RECENT_DOWNLOADS)"})x"});
}

TEST_F(ScannerBaseTest, InitNeedsAType) {
  // An empty type makes init fail.
  TestScanner unnamed(0, "");
  auto st = unnamed.init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Scanner init failure");
}

TEST_F(ScannerBaseTest, FailedPostIsReported) {
  // Nothing listens on port 1: both attempts of the post fail at once.
  run::SettingsAtStart().BackendHost = "localhost:1";
  TestScanner scanner(0);
  ASSERT_TRUE(scanner.init());
  scanner.classifyScanResult(MakeResult("a.exe", "ccc"));
  // Waits for the post to finish, so its error is already queued when the queue is read.
  scanner.waitForScanComplete();
  auto errors = TakeQueuedErrors();
  ASSERT_EQ(errors.size(), 1u);
  // rfind from position 0 checks for a prefix, because the rest of the message depends on the
  // failed connection.
  EXPECT_EQ(errors[0].rfind(R"({"Error":"Sending [SCANNER_DATA] failed: )", 0), 0u) << errors[0];
  EXPECT_TRUE(scanner.getDOMReports().empty());
}

// A sample exactly at the size limit is uploaded, under its QZID and extension, and the
// fetched result is not stored. The result comes from the discovery: the base's hand-over
// sends it to classification.
TEST_F(ScannerBaseTest, FetchAtTheSizeLimitUploadsTheSample) {
  devbackend_test::DevBackend backend;
  ASSERT_TRUE(backend.start(devbackend_test::DevBackendSetup().withVerdicts(
      {{"rules", {{{"md5", "ddd"}, {"action", "FETCH"}, {"qzid", 1234}}}}})));
  run::SettingsAtStart().BackendHost = "localhost:" + std::to_string(backend.port());
  run::SettingsAtStart().TempWorkingDir = dir_.path().string();

  // The limit equals the file's 100 bytes, which is the boundary the cases above approach from 99.
  TestScanner scanner(100);
  ASSERT_TRUE(scanner.init());
  auto result = MakeResult("sample.exe", "ddd", sample_, 100);
  scanner.toFind = {result};
  scanner.startScan();
  scanner.waitForScanComplete();

  EXPECT_EQ(result->EventType, "DISCOVERED");
  EXPECT_EQ(result->QZID.Value(), 1234);
  EXPECT_TRUE(scanner.getDOMReports().empty());
  EXPECT_TRUE(TakeQueuedErrors().empty());
  nlohmann::json dump = backend.dumpJSON();
  ASSERT_EQ(dump["samples"].size(), 1u);
  // The QZID from the rule, followed by the extension of sample.exe.
  EXPECT_EQ(dump["samples"][0]["file_name"], "1234.exe");
  // Compared with the hash of the real file, because "ddd" is only the MD5 the result claims.
  EXPECT_EQ(dump["samples"][0]["content_md5"], utils::GetFileHashes(sample_).MD5);
  // stop returns 0 when the backend shut down without error.
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
// A removal that throws is reported as that result's failed cleanup, and the cleanup goes
// on with the next result.
TEST_F(ScannerBaseTest, RemovalThatThrowsIsReportedAndTheCleanupGoesOn) {
  // Unlike RECENT_DOWNLOADS in the test above, this type gets the removal that the test passes to
  // cleanupWith.
  TestScanner scanner(0, api::CHROME_EXT);
  ASSERT_TRUE(scanner.init());
  for (const char* md5 : {"m1", "m2"}) {
    auto r = MakeResult(md5, md5, "", 0);
    r->FilePath = std::string("/ext/") + md5;
    r->InfectionStatus = api::INFECTED;
    scanner.addMalwareResult(r);
  }
  std::vector<std::string> tried;
  // Throws for m1 only, so m2 shows whether the loop goes on after a throw.
  scanner.cleanupWith([&](const SharedResult& r) -> base::Status {
    tried.push_back(r->FilePath);
    if (r->FilePath == "/ext/m1") throw std::runtime_error("boom");
    return {};
  });
  // Both were tried: the exception did not end the cleanup.
  EXPECT_EQ(tried.size(), 2u);
  auto errors = TakeQueuedErrors();
  ASSERT_EQ(errors.size(), 1u);
  // The message nests the exception's what() inside the per-path removal failure.
  EXPECT_EQ(errors[0], R"({"Error":"Cleanup failed: [The removal of [/ext/m1] failed: boom]"})");
  size_t cleaned = 0;
  // Only m2, whose removal returned normally, is expected to be marked CLEANED.
  for (const auto& r : scanner.getDOMReports()) cleaned += r.InfectionStatus == api::CLEANED ? 1 : 0;
  EXPECT_EQ(cleaned, 1u);
}

}  // namespace qz_scanner
