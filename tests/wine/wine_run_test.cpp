// The Windows program under Wine, seen from Linux: what the delivered qz_scanner.exe is and
// holds, a quiet run without a backend, a whole run against the development backend on a home
// laid out in the Wine user's profile with the page played from Linux, and the archive of a
// fixture directory, byte for byte that of the Linux build.
//
// A Linux program built by the Linux build tree and run by the Windows build tree's ctest:
// QZ_BUILD_DIR names the Linux tree (its development backend serves), QZ_WINDOWS_BUILD_DIR the
// Windows tree (the program, its development keys and settings, its wine-run and Wine prefix).
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz_scanner/http/http_client.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/gzip_writer.h"
#include "qz_scanner/utils/zip_writer.h"
#include "tests/devbackend/devbackend_fixture.h"
#include "tests/integration/scanner_run.h"


namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

fs::path WindowsBuildDir() {
  const char* dir = std::getenv("QZ_WINDOWS_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

fs::path Exe() { return WindowsBuildDir() / "qz_scanner.exe"; }
fs::path WindowsDevDir() { return WindowsBuildDir() / "dev"; }
fs::path WinePrefix() { return WindowsBuildDir() / "wine" / "prefix"; }

// A value of the Windows tree's generated build settings ("kLoopbackHost" ...).
std::string WindowsSetting(const std::string& name) {
  const std::string text = readFile(WindowsBuildDir() / "generated" / "qz_build_settings.h");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + " = \"([^\"]*)\""))) return "";
  return m[1];
}

std::string BackendPort() {
  const std::string host = WindowsSetting("kBackendHost");
  const auto colon = host.rfind(':');
  return colon == std::string::npos ? "443" : host.substr(colon + 1);
}

// The Wine user's profile directory (C:\users\<the Unix user name>) and its temporary folder (GetTempPathW).
fs::path Profile() {
  const passwd* pw = getpwuid(getuid());
  return WinePrefix() / "drive_c" / "users" / (pw != nullptr ? pw->pw_name : "");
}
fs::path WineTemp() { return Profile() / "Temp"; }  // %TEMP% of a Wine 8 prefix

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

using integration::PageClient;
using ProgramRun = integration::ProcessRun;

// Runs a program of the build machine to its end, both output streams captured.
ProgramRun RunProgram(const std::vector<std::string>& args, std::chrono::seconds limit = 180s) {
  return integration::RunProcess(args, {}, {}, limit);
}

// A Windows program (or a Wine tool such as "reg") run under Wine in the tree's prefix.
ProgramRun Wine(std::vector<std::string> args, std::chrono::seconds limit = 180s) {
  args.insert(args.begin(), (WindowsBuildDir() / "wine-run").string());
  return RunProgram(args, limit);
}

// A Unix path as the Windows programs see it (drive Z: is the Unix root).
std::string WinPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::set<std::string> WorkDirsIn(const fs::path& dir) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("QZScanner_")) found.insert(name);
  }
  return found;
}

class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WindowsBuildDir().empty()) GTEST_SKIP() << "QZ_WINDOWS_BUILD_DIR is not set";
    ASSERT_TRUE(fs::exists(Exe())) << Exe();
    ASSERT_TRUE(fs::is_directory(Profile())) << "no Wine profile at " << Profile();
  }
};

// ---- The delivered program ----------------------------------------------------------------

TEST_F(WineTest, ExeIsPE32PlusX86_64ImportingOnlyWindowsSystemDlls) {
  ProgramRun dump = RunProgram({"/usr/bin/x86_64-w64-mingw32-objdump", "-p", Exe().string()});
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  EXPECT_NE(dump.out.find("file format pei-x86-64"), std::string::npos);
  EXPECT_TRUE(std::regex_search(dump.out, std::regex("Magic\\s+020b\\s+\\(PE32\\+\\)"))) << "not PE32+";
  const std::set<std::string> system = {"advapi32.dll", "bcrypt.dll",   "crypt32.dll", "gdi32.dll",  "iphlpapi.dll",
                                        "kernel32.dll", "msvcrt.dll",   "ncrypt.dll",  "ole32.dll",  "oleaut32.dll",
                                        "rpcrt4.dll",   "secur32.dll",  "shell32.dll", "user32.dll", "userenv.dll",
                                        "wintrust.dll", "ws2_32.dll",   "shlwapi.dll"};
  std::vector<std::string> imports;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("DLL Name: ");
    if (at == std::string::npos) continue;
    std::string dll = Trimmed(line.substr(at + 10));
    std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return std::tolower(c); });
    imports.push_back(dll);
    EXPECT_TRUE(system.contains(dll)) << "imports " << dll;
  }
  EXPECT_FALSE(imports.empty());
  EXPECT_NE(std::find(imports.begin(), imports.end(), "kernel32.dll"), imports.end());
  // What the loader resolves before the program runs must come from the system folder
  // whatever folder the program is in: KnownDLLs only. The others are delay-loaded
  // (cmake/QzDelayLoad.cmake), after the program has limited the search.
  const std::set<std::string> known = {"advapi32.dll", "combase.dll", "gdi32.dll",  "kernel32.dll", "msvcrt.dll",
                                       "ole32.dll",    "oleaut32.dll", "rpcrt4.dll", "sechost.dll",  "shell32.dll",
                                       "shlwapi.dll",  "user32.dll",   "ws2_32.dll"};
  for (const std::string& dll : imports) EXPECT_TRUE(known.contains(dll)) << dll << " is imported but is no KnownDLL";
}

TEST_F(WineTest, ExeHoldsNoSecretKeyOrCertificateInTheClear) {
  const std::string binary = readFile(Exe());
  ASSERT_GT(binary.size(), 100000u);
  const std::string secret = Trimmed(readFile(WindowsDevDir() / "app_secret.txt"));
  ASSERT_EQ(secret.size(), 32u);
  std::string wide;  // the secret as UTF-16LE text
  for (char c : secret) wide += std::string{c, '\0'};
  EXPECT_EQ(binary.find(secret), std::string::npos) << "the application secret is in the program";
  EXPECT_EQ(binary.find(wide), std::string::npos) << "the application secret is in the program (UTF-16)";
  // The static TLS libraries carry the PEM marker words themselves ("PRIVATE KEY", "BEGIN
  // CERTIFICATE"), so the check looks for PEM bodies: "MII" starts the base64 of every DER key
  // and certificate, and sealed texts never show it; and for the sealed key's and
  // certificate's own lines.
  EXPECT_EQ(binary.find("-----\nMII"), std::string::npos) << "a PEM key or certificate is in the program";
  for (const char* pem : {"loopback.key", "loopback.crt"}) {
    std::istringstream lines(readFile(WindowsDevDir() / pem));
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 40 || line.starts_with("-----")) continue;
      EXPECT_EQ(binary.find(line), std::string::npos) << "a line of " << pem << " is in the program";
    }
  }
}

TEST_F(WineTest, NoBackendQuietExitAndNothingLeftInTheTemporaryFolder) {
  // Nothing listens on the backend port: this test holds the port's lock.
  const std::set<std::string> before = WorkDirsIn(WineTemp());
  ProgramRun run = Wine({Exe().string()}, 120s);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_LT(run.elapsed, 30s);
  EXPECT_EQ(WorkDirsIn(WineTemp()), before);
  std::printf("no-backend run under Wine: %lld ms\n", static_cast<long long>(run.elapsed.count()));
}

// ---- The archive of a fixture directory ---------------------------------------------------

TEST_F(WineTest, ArchiveOfAFixtureDirectoryIsTheLinuxBuildsByteForByte) {
  const fs::path root = fs::temp_directory_path() / ("qz_wine_zip_" + std::to_string(std::random_device{}()));
  const fs::path src = root / "ext";
  writeFile(src / "manifest.json", R"({"name":"Fixture","version":"1.0"})");
  writeFile(src / "js" / "background.js", std::string(20000, 'x') + "function f() { return 42; }\n");
  writeFile(src / "js" / "a.js", "a();\n");
  writeFile(src / "_locales" / "en" / "messages.json", R"({"hello":{"message":"Hello"}})");
  writeFile(src / "empty.txt", "");
  fs::create_directories(src / "empty_dir");
  std::string noise;
  std::mt19937 rng(7);
  for (int i = 0; i < 30000; ++i) noise += static_cast<char>(rng() & 0xff);
  writeFile(src / "icons" / "icon.bin", noise);

  const fs::path linuxZip = root / "linux.zip", windowsZip = root / "windows.zip";
  ASSERT_TRUE(utils::ZipArchiveDirectory(src.string(), linuxZip.string()));
  ProgramRun run = Wine({(WindowsBuildDir() / "tests" / "archive_directory.exe").string(), WinPath(src), WinPath(windowsZip)});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  const utils::FileHashes linuxHashes = utils::GetFileHashes(linuxZip.string());
  const utils::FileHashes windowsHashes = utils::GetFileHashes(windowsZip.string());
  EXPECT_FALSE(linuxHashes.SHA256.empty());
  EXPECT_EQ(windowsHashes.SHA256, linuxHashes.SHA256)
      << "sizes: Linux " << fs::file_size(linuxZip) << ", Windows "
      << (fs::exists(windowsZip) ? fs::file_size(windowsZip) : 0);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// ---- A whole run against the development backend ------------------------------------------

class WineRunTest : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The scanner's home: the profile, with the folders this test lays out in it.
    for (const char* dir :
         {"AppData/Local/Google", "AppData/Local/Microsoft/Edge", "AppData/Roaming/Mozilla", "Downloads",
          "Documents/unpacked"}) {
      std::error_code ec;
      fs::remove_all(Profile() / dir, ec);
    }
    bin_ = WinePrefix() / "drive_c" / ("qz_e2e_" + std::to_string(std::random_device{}()));
  }
  void TearDown() override {
    if (backend_.port() != 0) backend_.stop();
    std::error_code ec;
    if (!bin_.empty()) fs::remove_all(bin_, ec);
    for (const fs::path& planted : PlantedConfigs()) fs::remove(planted, ec);
    Wine({"reg", "delete", "HKLM\\SOFTWARE\\Clients\\StartMenuInternet", "/f"});
    for (const char* key : PolicyKeys()) Wine({"reg", "delete", key, "/f"});
  }

  // The force-install policy the browser-profile test adds.
  static std::vector<const char*> PolicyKeys() { return {"HKCU\\SOFTWARE\\Policies\\Microsoft\\Edge"}; }

  ::testing::AssertionResult startBackend(devbackend_test::DevBackendSetup setup) {
    // The backend of the Windows tree's settings: its certificate, key and secret.
    setup.extraArgs.insert(setup.extraArgs.end(),
                           {"--port", BackendPort(), "--cert", (WindowsDevDir() / "backend.crt").string(), "--key",
                            (WindowsDevDir() / "backend.key").string(), "--secret-file",
                            (WindowsDevDir() / "app_secret.txt").string()});
    return backend_.start(setup);
  }

  // Configuration files that the TLS libraries would read from folders compiled into them
  // (OpenSSL's OPENSSLDIR, GnuTLS's system configuration at the root of the drive). On a real
  // machine only administrators can write the first; anyone can create the second. Planted
  // there, each would break the run's TLS: the program must read neither.
  static std::vector<fs::path> PlantedConfigs() {
    return {WinePrefix() / "drive_c" / "Program Files" / "Common Files" / "SSL" / "openssl.cnf",
            WinePrefix() / "drive_c" / "etc" / "gnutls" / "config"};
  }
  static void PlantConfigs() {
    writeFile(PlantedConfigs()[0],
              "openssl_conf = planted\n[planted]\nssl_conf = planted_ssl\n[planted_ssl]\n"
              "system_default = planted_tls\n[planted_tls]\nMinProtocol = TLSv1\nMaxProtocol = TLSv1\n"
              "CipherString = NULL\n");
    writeFile(PlantedConfigs()[1], "[overrides]\ndisabled-version = tls1.3\ndisabled-version = tls1.2\n");
  }

  fs::path bin_;
  devbackend_test::DevBackend backend_;
};

// The page of the Windows tree's settings, played from Linux.
PageClient WindowsPage(int port) {
  return PageClient(port, readFile(WindowsDevDir() / "ca.crt"), WindowsSetting("kLoopbackHost"),
                    WindowsSetting("kPageOrigin"));
}

std::string exeBytes(const std::string& name, size_t size) {
  std::string b = "MZ\x90";
  b += name;
  b.resize(size, static_cast<char>(name.size()));
  return b;
}

TEST_F(WineRunTest, WholeRunOnAProfileHomeWithThePageOnLinux) {
  const fs::path chrome = Profile() / "AppData" / "Local" / "Google" / "Chrome" / "User Data" / "Default";
  const fs::path cleanDir = chrome / "Extensions" / "cleanid" / "1.0_0";
  const fs::path fetchDir = chrome / "Extensions" / "fetchid" / "4.2_0";
  const fs::path outsideDir = Profile() / "Documents" / "unpacked";
  writeFile(cleanDir / "manifest.json", R"({"name":"Bad"})");
  writeFile(cleanDir / "js" / "a.js", "evil();");
  writeFile(chrome / "Extensions" / "cleanid" / "0.9_0" / "manifest.json", "{}");  // another version stays
  writeFile(fetchDir / "manifest.json", R"({"name":"Sample"})");
  writeFile(fetchDir / "b" / "c.js", std::string(5000, 'c'));
  writeFile(outsideDir / "manifest.json", R"({"name":"Unpacked"})");  // not below Extensions\: never removed
  const std::string outsideWin = "C:\\users\\" + Profile().filename().string() + "\\Documents\\unpacked";
  json prefs = {{"extensions",
                 {{"settings",
                   {{"cleanid", {{"path", "cleanid\\1.0_0"}, {"manifest", {{"name", "Bad"}}}}},
                    {"fetchid", {{"path", "fetchid\\4.2_0"}, {"manifest", {{"name", "Sample"}}}}},
                    {"unpackedid", {{"path", outsideWin}, {"manifest", {{"name", "Unpacked"}}}}}}}}}};
  writeFile(chrome / "Preferences", prefs.dump());

  const fs::path firefox = Profile() / "AppData" / "Roaming" / "Mozilla" / "Firefox" / "Profiles" / "e2e.default";
  const fs::path xpiSrc = bin_ / "xpi";
  writeFile(xpiSrc / "install.rdf",
            R"(<?xml version="1.0"?><RDF xmlns="http://www.w3.org/1999/02/22-rdf-syntax-ns#" )"
            R"(xmlns:em="http://www.mozilla.org/2004/em-rdf#"><Description about="urn:mozilla:install-manifest">)"
            R"(<em:id>tabs@e2e.example</em:id><em:name>Tab Sorter</em:name><em:version>2.0</em:version>)"
            R"(</Description></RDF>)");
  writeFile(xpiSrc / "content" / "sorter.js", "// sorts tabs\n");
  fs::create_directories(firefox / "extensions");
  ASSERT_TRUE(utils::ZipArchiveDirectory(xpiSrc.string(), (firefox / "extensions" / "tabs@e2e.example.xpi").string()));

  const fs::path downloads = Profile() / "Downloads";
  writeFile(downloads / "setup.exe", exeBytes("setup", 4000));
  writeFile(downloads / "notes.txt", "not a candidate\n");
  const fs::path zipSrc = bin_ / "zip";
  writeFile(zipSrc / "bundle" / "helper.exe", exeBytes("helper", 3000));
  writeFile(zipSrc / "bundle" / "readme.txt", "inside the archive\n");
  ASSERT_TRUE(utils::ZipArchiveDirectory(zipSrc.string(), (downloads / "bundle.zip").string()));

  // The installed browsers, in the order they enumerate (by name).
  for (const char* browser : {"Firefox-E2E", "Google Chrome", "Microsoft Edge"}) {
    ProgramRun reg = Wine({"reg", "add", std::string("HKLM\\SOFTWARE\\Clients\\StartMenuInternet\\") + browser, "/f"});
    ASSERT_EQ(reg.exitStatus, 0) << reg.err;
  }
  ProgramRun product = Wine({"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "/v", "ProductName"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(product.out, m, std::regex("ProductName\\s+REG_SZ\\s+([^\\r\\n]+)"))) << product.out;
  const std::string productName = Trimmed(m[1]);

  const int port = 20000 + static_cast<int>(std::random_device{}() % 20000);
  json config = {{"local_server_port", port},
                 {"timeout_sec", 60},
                 {"user_token_wait_time_sec", 60},
                 {"chrome", {{"scan_dirs", {"AppData\\Local\\Google\\Chrome\\User Data\\Default"}},
                             {"max_file_size", 1 << 20}}},
                 {"firefox", {{"scan_dirs", {"AppData\\Roaming\\Mozilla\\Firefox\\Profiles"}},
                              {"scan_file_types", {"*.xpi", "*.rdf"}},
                              {"max_file_size", 1 << 20}}},
                 {"recent_downloads", {{"scan_dirs", {"Downloads"}},
                                       {"scan_file_types", {"*.exe", "*.zip"}},
                                       {"max_file_size", 1 << 20}}}};
  const json session = {{"locale", "en"}, {"scanner_type", "KALMORIA"}, {"scanner_url", ""}, {"attack_id", ""},
                        {"is_sampling_phase", false}};
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(config).withVerdicts(
      {{"rules",
        {{{"file_name", "1.0_0"}, {"action", "CLEAN"}, {"qzid", 11}},
         {{"file_name", "4.2_0"}, {"action", "FETCH"}, {"qzid", 12}},
         {{"file_name", "unpacked"}, {"action", "CLEAN"}, {"qzid", 13}},
         {{"file_name", "setup.exe"}, {"action", "CLEAN"}, {"qzid", 21}}}},
       {"sessions", {{"4711", session}}}})));

  // The archive of the fetched extension (its identifier's directory, all versions) and its
  // gzip, as the Linux build's file utilities write them.
  const fs::path expectZip = bin_ / "expect.zip", expectGz = bin_ / "expect.gz";
  ASSERT_TRUE(utils::ZipArchiveDirectory(fetchDir.parent_path().string(), expectZip.string()));
  ASSERT_TRUE(utils::CompressFileGzip(expectZip.string(), expectGz.string()));

  PlantConfigs();

  // The program as the user downloaded it, outside the scanned folders.
  fs::create_directories(bin_);
  fs::copy_file(Exe(), bin_ / "qz_scanner.exe");
  const std::set<std::string> before = WorkDirsIn(WineTemp());
  std::future<ProgramRun> scanner = std::async(std::launch::async, [&] { return Wine({(bin_ / "qz_scanner.exe").string()}); });

  // The page: identify, hand over the token, poll until the scan is over, end the conversation.
  const PageClient page = WindowsPage(port);
  ASSERT_TRUE(integration::AwaitServing(page, scanner, [&] { return backend_.dumpJSON()["reports"].dump(); }));
  auto token = page.Get("/token?token=4711");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->body, R"({"Status":"OK"})");
  json last;
  for (int i = 0; i < 600; ++i) {
    auto status = page.Get("/status");
    if (status) {
      last = json::parse(status->body, nullptr, false);
      if (last.is_object() && last.value("ScannerStatus", "") == "SCANNER_STATUS_COMPLETE") break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(last.is_object()) << "no status answer";
  EXPECT_EQ(last.value("ScannerStatus", ""), "SCANNER_STATUS_COMPLETE") << last.dump();
  page.Get("/complete");

  ProgramRun run = scanner.get();
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(WorkDirsIn(WineTemp()), before) << "the working directory is left in the temporary folder";

  // The page saw the infected items: the executable and the two infected Chrome extensions,
  // the removed one as cleaned.
  std::map<int, std::string> infected;  // QZID -> infection status
  if (last.contains("Results") && last["Results"].is_array()) {
    for (const auto& r : last["Results"]) infected[r.value("QZID", 0)] = r.value("InfectionStatus", "");
  }
  EXPECT_EQ(infected, (std::map<int, std::string>{{11, "CLEANED"}, {13, "INFECTED"}, {21, "INFECTED"}}))
      << last.dump();

  // Removal: the young infected extension's version directory, and nothing outside Extensions\.
  EXPECT_FALSE(fs::exists(cleanDir));
  EXPECT_TRUE(fs::exists(chrome / "Extensions" / "cleanid" / "0.9_0" / "manifest.json"));
  EXPECT_TRUE(fs::exists(fetchDir / "manifest.json"));
  EXPECT_TRUE(fs::exists(outsideDir / "manifest.json"));

  json dump = backend_.dumpJSON();
  std::vector<std::string> types;
  std::multiset<std::string> discovered;
  std::map<std::string, std::string> cleanup;  // file name -> event type
  std::multiset<std::string> errors;  // the scanners clean up side by side: in no fixed order
  const json* stats = nullptr;
  for (const auto& r : dump["reports"]) {
    types.push_back(r["report_type"]);
    if (r["report_type"] == "SCANNER_ERROR") errors.insert(r["data"].value("Error", ""));
    EXPECT_TRUE(r["access_token_ok"].get<bool>());
    EXPECT_EQ(r["user_token"], "4711");
    EXPECT_EQ(r["mid"].get<std::string>().size(), 40u);
    if (r["report_type"] == "SCANNER_STATS") stats = &r;
    if (r["report_type"] != "SCANNER_DATA" || !r["data"].is_object()) continue;
    const std::string event = r["data"].value("EventType", "");
    const std::string name = r["data"].value("FileName", "");
    if (event == "DISCOVERED") discovered.insert(r["data"].value("ResultType", "") + " " + name);
    if (event.starts_with("CLEANUP_")) cleanup[name] = event;
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "SCANNER_INIT"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "SCANNER_STATS"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "SCANNER_COMPLETE"), 1);
  ASSERT_FALSE(types.empty());
  // The errors the run must report: no removal for a download and none outside Extensions\.
  // The page's completed status poll releases the exit wait; its /complete is a second release,
  // reported as an underflow only when it reaches the program before the program has ended.
  const std::string underflow =
      "Panic: release counter underflow: the server was released more often than it was blocked";
  EXPECT_LE(errors.count(underflow), 1u);
  errors.erase(underflow);
  // The check names where the path really is: Wine links the profile's Documents to the run's
  // Unix HOME, which the program sees on drive Z:.
  const fs::path unpackedReally = fs::canonical(Profile() / "Documents" / "unpacked");
  const fs::path driveC = fs::canonical(WinePrefix() / "drive_c");
  std::string unpackedShown = WinPath(unpackedReally);
  if (unpackedReally.string().starts_with(driveC.string() + "/"))
    unpackedShown = "C:" + WinPath(unpackedReally.string().substr(driveC.string().size())).substr(2);
  const std::multiset<std::string> wantErrors = {
      "Cleanup not supported for " + utils::GetFileHashes(downloads / "setup.exe").MD5 + " (RECENT_DOWNLOADS)",
      "Cleanup failed: [The path [C:\\users\\" + Profile().filename().string() +
          "\\Documents\\unpacked] is not inside the Extensions directory of a scanned profile: it resolves to " +
          unpackedShown + "]"};
  EXPECT_EQ(errors, wantErrors);

  // What was classified: the two extensions in Extensions\ and the unpacked one, the Firefox
  // archive, the executable and the ZIP archive's executable; not the text file.
  std::string seen;
  for (const auto& d : discovered) seen += d + "; ";
  for (const char* want : {"CHROME_EXT 1.0_0", "CHROME_EXT 4.2_0", "FIREFOX_EXT tabs@e2e.example.xpi",
                           "RECENT_DOWNLOADS setup.exe", "RECENT_DOWNLOADS helper.exe"}) {
    EXPECT_TRUE(discovered.contains(want)) << want << " was not classified; classified: " << seen;
  }
  for (const auto& d : discovered) EXPECT_EQ(d.find("notes.txt"), std::string::npos) << seen;
  EXPECT_EQ(cleanup["1.0_0"], "CLEANUP_SUCCESS");
  EXPECT_EQ(cleanup["unpacked"], "CLEANUP_FAILURE");

  // The FETCH: the gzip of the extension's archive, byte for byte the Linux build's.
  ASSERT_EQ(dump["samples"].size(), 1u);
  EXPECT_EQ(dump["samples"][0]["file_name"], "12.zip");
  EXPECT_EQ(dump["samples"][0]["md5"], utils::GetFileHashes(expectGz.string()).MD5);
  EXPECT_EQ(dump["samples"][0]["content_md5"], utils::GetFileHashes(expectZip.string()).MD5);

  // The statistics: the registry's product name and the browsers this test added.
  ASSERT_NE(stats, nullptr);
  const json& data = (*stats)["data"];
  EXPECT_EQ(data["OS"], productName);
  EXPECT_EQ(data["InstalledBrowsers"], json({"Firefox-E2E", "Google Chrome", "Microsoft Edge"}));
  EXPECT_EQ(data.value("UserTokenSource", ""), "local_server") << data.dump();
}

// ---- Profiles the real browsers wrote ----------------------------------------------------

fs::path BrowserProfiles() {
  const char* dir = std::getenv("QZ_BROWSER_PROFILES");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

json ReadJSON(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return json::parse(in, nullptr, false);
}

// A copy of a folder the browsers wrote, dated now (a young install, which removal takes).
void CopyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_symlink()) continue;  // the browser's lock links
    if (e.is_directory()) {
      fs::create_directories(target);
    } else if (e.is_regular_file()) {
      fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

// A Windows path as the scanner writes it, for comparing: backslashes, lower case.
std::string WinKey(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return p;
}

// Chromium's user-data folder and Firefox's profile from the Linux tree's browser_profiles
// (made by Debian's Chromium and Firefox ESR), copied into the Chrome, Edge and Firefox
// folders of the Wine user's profile: the Edge and Chrome profiles are found through their
// Local State; the packed extension is on Chrome's and Edge's force-install lists (keys made
// with `reg add`), so its removal is reported with the policy; the Firefox WebExtensions are
// found with their resolved names, and the young infected one is removed from the profile.
TEST_F(WineRunTest, BrowserWrittenProfilesInTheWindowsFoldersAndAForceInstallPolicy) {
  const fs::path made = BrowserProfiles();
  if (made.empty()) GTEST_SKIP() << "QZ_BROWSER_PROFILES is not set";
  if (fs::exists(made / "skipped")) GTEST_SKIP() << "no browser profiles: " << readFile(made / "skipped");
  ASSERT_TRUE(fs::exists(made / "ready")) << "the browsers made no profiles in " << made;
  const fs::path chromium = made / "home" / ".config" / "chromium";
  const fs::path firefoxMade = made / "home" / ".config" / "mozilla" / "firefox" / "qz.default";
  const std::string user = Profile().filename().string();
  const std::string userDir = "c:\\users\\" + WinKey(user) + "\\";
  const std::vector<std::string> userData = {"AppData/Local/Google/Chrome/User Data",
                                             "AppData/Local/Microsoft/Edge/User Data"};
  for (const auto& dir : userData) CopyTree(chromium, Profile() / dir);
  const fs::path firefox = Profile() / "AppData" / "Roaming" / "Mozilla" / "Firefox" / "Profiles" / "qz.default";
  CopyTree(firefoxMade, firefox);

  // The packed extension, as Chromium recorded it in each profile its Local State lists.
  const json built = ReadJSON(made / "built.json");
  ASSERT_EQ(built["chromium"]["packed"].size(), 1u);
  const std::string packedId = built["chromium"]["packed"].begin().key();
  std::map<std::string, std::string> packed;  // its folder (WinKey) -> the name Chromium recorded
  std::map<std::string, fs::path> packedHere;  // its folder (WinKey) -> the folder as Linux sees it
  const json localState = ReadJSON(chromium / "Local State");  // kept: the loops must not walk temporaries
  for (const auto& dir : userData) {
    for (const auto& [profile, info] : localState["profile"]["info_cache"].items()) {
      const json entry = ReadJSON(chromium / profile / "Preferences")["extensions"]["settings"][packedId];
      ASSERT_TRUE(entry.is_object()) << profile;
      const std::string folder = userDir + WinKey(dir + "/" + profile + "/Extensions/" + entry.value("path", ""));
      packed[folder] = entry["manifest"].value("name", "");
      packedHere[folder] = Profile() / dir / profile / "Extensions" / entry.value("path", "");
    }
  }
  ASSERT_EQ(packed.size(), 4u);
  // The add-ons Firefox keeps in the profile, as it recorded them.
  std::map<std::string, std::string> addons;  // the archive (WinKey) -> id and name
  const json listed = ReadJSON(firefoxMade / "extensions.json");
  for (const auto& addon : listed["addons"]) {
    if (addon.value("location", "") != "app-profile") continue;
    const fs::path path = addon.value("path", "");
    addons[userDir + WinKey("AppData/Roaming/Mozilla/Firefox/Profiles/qz.default/extensions/" +
                            path.filename().string())] =
        addon.value("id", "") + " " + addon["defaultLocale"].value("name", "");
  }
  ASSERT_EQ(addons.size(), 2u);

  for (const char* key : PolicyKeys()) {
    ProgramRun reg = Wine({"reg", "add", std::string(key) + "\\ExtensionInstallForcelist", "/v", "1", "/t", "REG_SZ",
                           "/d", packedId + ";https://update.example.test/crx", "/f"});
    ASSERT_EQ(reg.exitStatus, 0) << reg.err;
  }

  const int port = 20000 + static_cast<int>(std::random_device{}() % 20000);
  json config = {{"local_server_port", port},
                 {"timeout_sec", 60},
                 {"user_token_wait_time_sec", 60},
                 {"chrome", {{"scan_dirs", {"AppData/Local/Google/Chrome/User Data", "AppData/Local/Microsoft/Edge/User Data",
                                            "AppData/Local/BraveSoftware/Brave-Browser/User Data",
                                            "AppData/Local/Vivaldi/User Data", "AppData/Local/Chromium/User Data",
                                            "AppData/Roaming/Opera Software/Opera Stable"}},
                             {"max_file_size", 50 << 20}}},
                 {"firefox", {{"scan_dirs", {"AppData/Roaming/Mozilla/Firefox/Profiles"}},
                              {"scan_file_types", {"*.xpi", "*.rdf"}},
                              {"max_file_size", 50 << 20}}}};
  const json session = {{"locale", "en"}, {"scanner_type", "KALMORIA"}, {"scanner_url", ""}, {"attack_id", ""},
                        {"is_sampling_phase", false}};
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(config).withVerdicts(
      {{"rules",
        {{{"file_name", "2.0.1_0"}, {"action", "CLEAN"}, {"qzid", 31}},
         {{"file_name", "sorter@tests.example.xpi"}, {"action", "CLEAN"}, {"qzid", 32}},
         {{"action", "CLEAN"}, {"qzid", 33}}}},
       {"sessions", {{"4711", session}}}})));

  // The page hands over the token and reads the results (with their folders) as the scan ends.
  fs::create_directories(bin_);
  fs::copy_file(Exe(), bin_ / "qz_scanner.exe");
  std::future<ProgramRun> scanner = std::async(std::launch::async, [&] { return Wine({(bin_ / "qz_scanner.exe").string()}); });
  const PageClient page = WindowsPage(port);
  ASSERT_TRUE(integration::AwaitServing(page, scanner, [&] { return backend_.dumpJSON()["reports"].dump(); }));
  ASSERT_TRUE(page.Get("/token?token=4711"));
  json results;
  for (int i = 0; i < 600 && results.is_null(); ++i) {
    if (auto status = page.Get("/status")) {
      json answer = json::parse(status->body, nullptr, false);
      if (answer.is_object() && answer.value("ScannerStatus", "") == "SCANNER_STATUS_COMPLETE") results = answer["Results"];
    }
    if (results.is_null()) std::this_thread::sleep_for(200ms);
  }
  ProgramRun run = scanner.get();
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  ASSERT_TRUE(results.is_array()) << "the page never saw the scan complete";

  const json dump = backend_.dumpJSON();
  int packedDiscovered = 0;
  std::map<std::string, std::string> discoveredAddons;  // id -> name
  std::vector<std::string> errors;
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] == "SCANNER_ERROR") errors.push_back(r["data"].value("Error", r["data"].dump()));
    if (r["report_type"] != "SCANNER_DATA" || !r["data"].is_object()) continue;
    const json& d = r["data"];
    if (d.value("EventType", "") != "DISCOVERED") continue;
    if (d.value("ResultType", "") == "CHROME_EXT" && d.value("Id", "") == packedId) {
      ++packedDiscovered;
      EXPECT_EQ(d.value("Name", ""), "Tab Keeper");
    }
    if (d.value("ResultType", "") == "FIREFOX_EXT") discoveredAddons[d.value("Id", "")] = d.value("Name", "");
  }
  std::string errorText;
  for (const auto& e : errors) errorText += e + "\n";
  // Both profiles of both user-data folders, found through Local State (Chrome's holds two).
  EXPECT_EQ(packedDiscovered, 4) << errorText;
  std::map<std::string, std::string> shownPacked, shownAddons;  // folder (WinKey) -> name, status
  for (const auto& row : results) {
    const std::string folder = WinKey(row.value("FilePath", ""));
    const std::string shown = row.value("Name", "") + " " + row.value("InfectionStatus", "");
    if (packed.contains(folder)) shownPacked[folder] = shown;
    if (addons.contains(folder)) shownAddons[folder] = shown;
  }
  // The four copies are one archive byte for byte, so one result: the page shows one of them,
  // removed.
  ASSERT_EQ(shownPacked.size(), 1u) << results.dump();
  EXPECT_EQ(shownPacked.begin()->second, "Tab Keeper CLEANED");
  EXPECT_FALSE(fs::exists(packedHere[shownPacked.begin()->first])) << packedHere[shownPacked.begin()->first];
  // The Firefox WebExtensions with the names Firefox recorded; the young infected ones removed.
  for (const auto& [folder, idName] : addons) {
    const std::string id = idName.substr(0, idName.find(' ')), name = idName.substr(idName.find(' ') + 1);
    EXPECT_EQ(discoveredAddons[id], name) << id;
    EXPECT_EQ(shownAddons[folder], name + " CLEANED") << folder << " " << results.dump();
  }
  EXPECT_FALSE(fs::exists(firefox / "extensions" / "sorter@tests.example.xpi"));
  // The browser will install it again: the removal names the policy that lists it.
  bool policyReported = false;
  for (const auto& e : errors) {
    const std::string k = WinKey(e);
    policyReported |= k.find(packedId) != std::string::npos && k.find("extensioninstallforcelist") != std::string::npos &&
                      k.find("policies\\microsoft\\edge") != std::string::npos;
  }
  EXPECT_TRUE(policyReported) << "no error names the policy of " << packedId << ":\n" << errorText;

  // The browsers' own files on Linux (which the copies' absolute paths still name) are untouched.
  for (const auto& [path, info] : built["firefox"]["addons"].items()) EXPECT_TRUE(fs::exists(path)) << path;
  for (const auto& [path, name] : built["chromium"]["unpacked"].items()) {
    EXPECT_TRUE(fs::exists(fs::path(path) / "manifest.json")) << path;
  }
  EXPECT_TRUE(fs::exists(chromium / "Default" / "Extensions" / packedId));
}

}  // namespace
