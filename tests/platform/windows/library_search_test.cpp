// The delivered program started from a folder that holds DLLs under the names of the system
// DLLs it uses (a download folder after a planting attack): it runs to its end without
// loading any of them. The planted DLLs announce a load with a marker file and exit status
// 99; an ordinary program beside them shows that they are loaded when nothing prevents it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "qz_scanner/platform/paths.h"
#include "qz_scanner/platform/process.h"
#include "qz_scanner/utils/path_utils.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// <build>\tests\library_search_tests.exe: the build tree is two levels up.
fs::path testDir() { return utils::ToFsPath(platform::ProgramPath(nullptr)).parent_path(); }

std::vector<std::string> plantedNames() {
  std::vector<std::string> names;
  std::istringstream list(QZ_DELAY_LOADED_DLLS);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

// A fresh folder holding `program` and every planted DLL.
fs::path plantedFolder(const std::string& name, const fs::path& program) {
  fs::path dir = testDir() / ("planted_run_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(program, dir / program.filename());
  for (const std::string& dll : plantedNames()) fs::copy_file(testDir() / "planted" / (dll + ".dll"), dir / (dll + ".dll"));
  return dir;
}

// The markers left by planted DLLs that were loaded, in lower case (the loader names a DLL
// as the import asked for it, USERENV.dll).
std::vector<std::string> loadedMarkers(const fs::path& dir) {
  std::vector<std::string> loaded;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".loaded") continue;
    std::string name = entry.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    loaded.push_back(name);
  }
  return loaded;
}

}  // namespace

TEST(WindowsLibrarySearch, APlantedDllIsLoadedByAProgramThatDoesNotLimitTheSearch) {
  ASSERT_FALSE(plantedNames().empty());
  fs::path dir = plantedFolder("probe", testDir() / "planted_probe.exe");
  auto st = platform::RunProcess(utils::FsPathText(dir / "planted_probe.exe"), {}, 120s);
  ASSERT_FALSE(st.has_value()) << "the planted userenv.dll was not loaded: the test below could not fail";
  EXPECT_EQ(st.error().message(), "exit status 99");
  EXPECT_EQ(loadedMarkers(dir), std::vector<std::string>{"userenv.dll.loaded"});
  fs::remove_all(dir);
}

TEST(WindowsLibrarySearch, TheProgramLoadsNoDllFromItsOwnFolder) {
  fs::path dir = plantedFolder("scanner", testDir().parent_path() / "qz_scanner.exe");
  // No backend answers here: the run fails its start, reports, shuts down and exits 0, and
  // on the way calls into the delay-loaded DLLs (the home folder, the network interfaces).
  auto st = platform::RunProcess(utils::FsPathText(dir / "qz_scanner.exe"), {}, 300s);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(loadedMarkers(dir), std::vector<std::string>{});
  fs::remove_all(dir);
}
