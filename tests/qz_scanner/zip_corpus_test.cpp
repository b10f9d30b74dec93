// The downloads scanner over other projects' ZIP archives: libzip's regression suite, taken
// from Debian's source package by scripts/fetch-zip-corpus (never part of the tree). The
// test stages fetch it into <build>/zip-corpus; QZ_ZIP_CORPUS names another folder.
//
// For each archive, what the scanner classifies is compared with what Python's zipfile
// reads of it (tests/qz_scanner/zipfile_listing.py): every admitted member that zipfile
// reads is classified with the same content, or the archive is classified itself (and then
// one "SCANNER_ERROR" names it); where zipfile or libzip cannot read an archive whole, the
// archive itself is a result. No archive yields nothing without an error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qz_scanner/config/config.h"
#include "qz_scanner/recent_downloads.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/zip_reader.h"
#include "tests/utils/test_dir.h"

namespace qz_scanner {
namespace {

namespace fs = std::filesystem;

fs::path CorpusDir() {
  if (const char* dir = std::getenv("QZ_ZIP_CORPUS"); dir != nullptr && *dir != '\0') return dir;
  if (const char* build = std::getenv("QZ_BUILD_DIR"); build != nullptr && *build != '\0')
    return fs::path(build) / "zip-corpus";
  return {};
}

std::string RunPython(const fs::path& corpus) {
  const std::string cmd =
      "python3 '" + (fs::path(QZ_SOURCE_DIR) / "tests/qz_scanner/zipfile_listing.py").string() + "' '" +
      corpus.string() + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
  }
  return out;
}

// A member the scanner admits under "*": no directory entry, a base name that is not empty
// and no archive inside the archive.
bool Admitted(const std::string& storedName) {
  if (storedName.empty() || storedName.back() == '/' || storedName.back() == '\\') return false;
  const std::string base = utils::ZipEntryBaseName(storedName);
  if (base.empty()) return false;
  const size_t dot = base.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext != ".zip";
}

// A member as compared: its content's MD5 and its base name where that is printable ASCII
// (zipfile reads a name without the UTF-8 flag as CP437, libzip guesses, and each maps control
// characters its own way).
std::string MemberKey(const std::string& baseName, const std::string& md5) {
  const bool ascii =
      std::all_of(baseName.begin(), baseName.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  return md5 + " " + (ascii ? baseName : "?");
}

// Keeps what the scan hands over instead of classifying it.
class CapturingScanner : public RecentDownloadScanner {
 public:
  using RecentDownloadScanner::RecentDownloadScanner;
  std::map<std::string, std::vector<SharedResult>> found;  // by archive name

 protected:
  void handOverResult(const SharedResult& result) override {
    found[fs::path(result->FilePath).filename()].push_back(result);
  }
};

TEST(ZipCorpus, EveryMemberZipfileReadsIsClassifiedOrTheArchiveItself) {
  const fs::path corpus = CorpusDir();
  ASSERT_FALSE(corpus.empty()) << "neither QZ_ZIP_CORPUS nor QZ_BUILD_DIR is set";
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus << " is missing: scripts/fetch-zip-corpus " << corpus
                                        << " fetches it (the test stages do)";
  const std::string listed = RunPython(corpus);
  ASSERT_FALSE(listed.empty()) << "python3 tests/qz_scanner/zipfile_listing.py failed";
  const nlohmann::json python = nlohmann::json::parse(listed);
  ASSERT_GE(python.size(), 100u) << "the corpus holds " << python.size() << " archives";

  // The archives in a download folder, scanned as the user's would be: every member
  // admitted, no size limit from the configuration.
  utils_test::ScratchDir home, run;
  run::SettingsAtStart().HomeDir = home.path().string();
  const fs::path downloads = home.path() / "Downloads";
  fs::create_directories(downloads);
  for (const auto& [name, _] : python.items()) fs::copy_file(corpus / name, downloads / name);
  CapturingScanner scanner(config::ScannerConfigBase{{"Downloads"}, {"*"}, 0, ""});
  scanner.setTempDirectory(run.path().string());
  ASSERT_TRUE(scanner.init());
  std::map<std::string, std::vector<std::string>> errors;
  scanner.setErrorSinkForTesting([&](const base::Error& e) {
    for (const auto& [name, _] : python.items()) {
      const std::string path = (downloads / name).string();
      if (e.message().starts_with("Zip archive [" + path + "]") ||
          e.message().starts_with("Error while processing " + path + ":")) {
        errors[name].push_back(e.message());
        return;
      }
    }
    ADD_FAILURE() << "an error that names no archive: " << e.message();
  });
  scanner.startScan();
  std::map<std::string, std::vector<SharedResult>>& found = scanner.found;

  size_t members = 0, itselfCount = 0, pythonWhole = 0, differing = 0;
  size_t pythonMembers = 0;  // admitted members that zipfile reads
  size_t unopened = 0, inconsistent = 0, unreadable = 0;  // archives, by what their error says
  for (const auto& [name, listing] : python.items()) {
    SCOPED_TRACE(name);
    const std::string path = (downloads / name).string();
    // What zipfile reads of the admitted members, as "<base name> <md5>".
    std::multiset<std::string> expected;
    bool whole = listing["opens"].get<bool>();
    for (const auto& m : listing["members"]) {
      const std::string stored = m["name"].get<std::string>();
      if (!Admitted(stored)) continue;
      if (m["md5"].is_null()) {
        whole = false;
      } else {
        expected.insert(MemberKey(utils::ZipEntryBaseName(stored), m["md5"].get<std::string>()));
      }
    }
    pythonWhole += whole ? 1 : 0;
    pythonMembers += expected.size();

    std::multiset<std::string> classified;
    bool itself = false;
    for (const SharedResult& r : found[name]) {
      if (r->UploadableFilePath == path) {
        itself = true;
        EXPECT_EQ(r->Name, name);
        continue;
      }
      classified.insert(MemberKey(r->Name, r->Hashes.MD5));
    }
    members += classified.size();
    itselfCount += itself ? 1 : 0;

    const std::vector<std::string>& archiveErrors = errors[name];
    for (const std::string& e : archiveErrors) {
      unopened += e.find("it cannot be opened: [") != std::string::npos ? 1 : 0;
      inconsistent += e.find("other readers may see other members: [") != std::string::npos ? 1 : 0;
      unreadable += e.find("cannot be read: [") != std::string::npos ? 1 : 0;
    }
    if (itself) {
      EXPECT_EQ(archiveErrors.size(), 1u) << ::testing::PrintToString(archiveErrors);
    }
    if (found[name].empty() && !expected.empty()) {
      EXPECT_EQ(archiveErrors.size(), 1u) << "nothing classified and nothing reported";
    }
    if (!whole) {
      EXPECT_TRUE(itself) << "zipfile cannot read it whole: "
                          << listing.dump() << "; classified " << ::testing::PrintToString(classified);
    }
    if (!itself) {
      EXPECT_EQ(classified, expected) << listing.dump();
      EXPECT_TRUE(archiveErrors.empty()) << ::testing::PrintToString(archiveErrors);
    } else {
      // The archive stands for its members: libzip may have read another directory than
      // zipfile (a second one in the comment), or none.
      differing += classified == expected ? 0 : 1;
    }
  }
  std::cout << "zip corpus: " << python.size() << " archives (" << pythonWhole
            << " read whole by zipfile, " << pythonMembers << " admitted members read by zipfile), " << members << " members classified, " << itselfCount
            << " archives classified themselves (" << differing
            << " of them with members other than zipfile's; " << unopened << " not opened, " << inconsistent
            << " refused by the consistency checks, " << unreadable << " with members that cannot be read)\n";
}

}  // namespace
}  // namespace qz_scanner
