// The process facility on Windows against the real CreateProcessW and job objects: the
// arguments arrive as they were given, exit statuses are read, and a time-out ends the
// child together with the processes it started.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qz_scanner/platform/paths.h"
#include "qz_scanner/platform/process.h"
#include "qz_scanner/platform/windows/command_line.h"
#include "qz_scanner/platform/windows/process_seam.h"
#include "qz_scanner/platform/windows/win_text.h"
#include "qz_scanner/utils/path_utils.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The folder of the running test program; the child program and every output file of these tests
// sit there.
fs::path testDir() { return utils::ToFsPath(platform::ProgramPath(nullptr)).parent_path(); }
std::string childProgram() { return utils::FsPathText(testDir() / "qz_test_child.exe"); }

// The child reads QZ_CHILD_MODE and QZ_CHILD_OUT from this process's environment, so each test
// sets them before it calls RunProcess.
void setEnv(const wchar_t* name, const std::wstring& value) { SetEnvironmentVariableW(name, value.c_str()); }

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which the
// check at the tree runs relies on.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at every zero byte, and bytes after the last zero are dropped, so each piece must end
// with one: "a\0\0b\0" gives {"a", "", "b"}, and an empty input gives an empty list.
std::vector<std::string> splitZero(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The arguments of each case as the child must see them.
const std::vector<std::vector<std::string>> kArgumentCases = {
    {"/token=123", "/locale=en-US"},
    {"/locale=en US", "two  blanks", "\ttab"},
    {"", "empty before and after", ""},
    {"say \"hi\"", "\"", "\"\""},
    {"trailing\\", "two trailing\\\\", "C:\\dir with blank\\"},
    {"back\\\"quote", "\\\\\"", "a\\b\\c", "\\\\server\\share"},
    {"/attack_id=x y", "/is_sampling_phase=true", "caf\xC3\xA9 \xE2\x82\xAC"},
};

}  // namespace

// In-process: CommandLineToArgvW reverses the quoting for every case.
TEST(WindowsCommandLine, CommandLineToArgvWGivesBackEveryArgument) {
  // Each case is widened, joined behind a program path that holds a blank, and parsed back by the
  // system's own parser.
  for (const auto& args : kArgumentCases) {
    std::vector<std::wstring> wide;
    for (const auto& a : args) wide.push_back(platform::win::Wide(a));
    std::wstring line = platform::win::BuildCommandLine(L"C:\\Program Files\\x\\child.exe", wide);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    // The count includes argv[0], the program path, hence the one added.
    ASSERT_EQ(argc, static_cast<int>(args.size()) + 1) << platform::win::Narrow(line);
    EXPECT_EQ(platform::win::Narrow(argv[0]), "C:\\Program Files\\x\\child.exe");
    for (size_t i = 0; i < args.size(); ++i)
      EXPECT_EQ(platform::win::Narrow(argv[i + 1]), args[i]) << platform::win::Narrow(line);
    // CommandLineToArgvW returns one block holding the pointers and the strings; LocalFree
    // releases it all at once.
    LocalFree(argv);
  }
}

// Plain text stays bare, an empty argument becomes two quotes, a blank forces quoting, a backslash
// not before a quote stays single, an inner quote gains a backslash, and backslashes before a
// quote or before the closing quote are doubled: q\" becomes "q\\\"".
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"a\\b", L"a\\b"},
      {L"a\"b", L"\"a\\\"b\""},
      {L"end\\ x\\", L"\"end\\ x\\\\\""},
      {L"q\\\"", L"\"q\\\\\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win::QuoteArgument(c.in), c.out) << platform::win::Narrow(c.in);
}

// Through a real child that prints the arguments it received.
TEST(WindowsProcess, ChildReceivesEachArgumentAsGiven) {
  // One output file serves every case; it is removed before each run, so a file left by an earlier
  // case cannot pass a later one.
  const fs::path out = testDir() / "qz_child_argv.out";
  setEnv(L"QZ_CHILD_MODE", L"argv");
  setEnv(L"QZ_CHILD_OUT", out.wstring());
  for (const auto& args : kArgumentCases) {
    std::error_code ec;
    fs::remove(out, ec);
    // In argv mode the child writes each argument it received, each followed by a zero byte, which
    // splitZero takes apart.
    auto st = platform::RunProcess(childProgram(), args, 60s);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(splitZero(readAll(out)), args);
  }
  fs::remove(out);
}

// In exit mode the child exits with its first argument as its status; 0 is success, any other
// status is an error naming it.
TEST(WindowsProcess, ExitStatusIsRead) {
  setEnv(L"QZ_CHILD_MODE", L"exit");
  EXPECT_TRUE(platform::RunProcess(childProgram(), {"0"}, 60s).has_value());
  auto st = platform::RunProcess(childProgram(), {"7"}, 60s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 7");
}

TEST(WindowsProcess, MissingProgramCannotStart) {
  const std::string missing = utils::FsPathText(testDir() / "no_such_program.exe");
  auto st = platform::RunProcess(missing, {}, 60s);
  ASSERT_FALSE(st.has_value());
  // Only the prefix is fixed; the system's reason follows it.
  EXPECT_TRUE(st.error().message().starts_with("cannot start " + missing + ": ")) << st.error().message();
}

// In tree mode the child starts a child of its own, writes that process's id in decimal to the
// output file and runs on past the three-second limit.
TEST(WindowsProcess, TimeOutEndsTheChildAndItsOwnChild) {
  const fs::path out = testDir() / "qz_child_tree.out";
  std::error_code ec;
  fs::remove(out, ec);
  setEnv(L"QZ_CHILD_MODE", L"tree");
  setEnv(L"QZ_CHILD_OUT", out.wstring());
  auto start = std::chrono::steady_clock::now();
  auto st = platform::RunProcess(childProgram(), {}, 3s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the process ran longer than 3 seconds and was killed");
  // The bound shows the run was ended at the time-out instead of lasting as long as the child
  // chose.
  EXPECT_LT(took, 30s);

  DWORD grandchild = static_cast<DWORD>(std::stoul(readAll(out)));
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  // A null handle means the id is no longer known, which also counts as ended.
  if (h != nullptr) {  // still known: it must have ended
    EXPECT_EQ(WaitForSingleObject(h, 10'000), WAIT_OBJECT_0) << "the grandchild outlived the time-out";
    CloseHandle(h);
  }
  fs::remove(out, ec);
}

TEST(WindowsProcess, ChildStartsInTheGivenWorkingDirectory) {
  const fs::path out = testDir() / "qz_child_cwd.out";
  const fs::path dir = testDir() / "qz_child_cwd_dir";
  std::error_code ec;
  fs::remove(out, ec);
  fs::create_directories(dir);
  setEnv(L"QZ_CHILD_MODE", L"cwd");
  setEnv(L"QZ_CHILD_OUT", out.wstring());
  auto st = platform::RunProcess(childProgram(), {}, 60s, utils::FsPathText(dir));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // fs::equivalent compares the entries themselves, so a difference in letter case or path form
  // does not matter.
  EXPECT_TRUE(fs::equivalent(utils::ToFsPath(readAll(out)), dir)) << readAll(out);

  // Without one, the child starts where this process is.
  fs::remove(out, ec);
  ASSERT_TRUE(platform::RunProcess(childProgram(), {}, 60s).has_value());
  EXPECT_TRUE(fs::equivalent(utils::ToFsPath(readAll(out)), fs::current_path())) << readAll(out);
  fs::remove(out, ec);
  fs::remove(dir, ec);
}

namespace {

// Installed through SetAssignProcessToJobForTesting in place of the job assignment; it fails as
// access denied would.
BOOL refuseEveryJob(HANDLE, HANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// Counts calls to refuseTheFirstJob; reset before each RunProcess so every run meets a refusal on
// its first placement.
int jobCalls = 0;
// Refuses the first placement only, as a system that allows no nested job but lets the
// child leave the job this process runs in.
BOOL refuseTheFirstJob(HANDLE job, HANDLE process) {
  // Only the first call is refused; later calls reach the real AssignProcessToJobObject.
  if (jobCalls++ == 0) return refuseEveryJob(job, process);
  return AssignProcessToJobObject(job, process);
}

}  // namespace

// Where the system refuses the job object (nested jobs before Windows 8), the child still
// runs, its exit status is read, and a time-out still ends it with the process it started.
TEST(WindowsProcess, TimeOutEndsTheChildTreeWhenTheJobIsRefused) {
  // Each case keeps its assignment function installed for both runs, the exit run and the tree
  // run.
  struct Case {
    const char* name;
    platform::win::AssignProcessToJob assign;
  } cases[] = {
      {"started outside the outer job", refuseTheFirstJob},
      {"without a job", refuseEveryJob},
  };
  const fs::path out = testDir() / "qz_child_tree_nojob.out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::win::SetAssignProcessToJobForTesting(c.assign);
    jobCalls = 0;
    setEnv(L"QZ_CHILD_MODE", L"exit");
    auto exited = platform::RunProcess(childProgram(), {"7"}, 60s);
    ASSERT_FALSE(exited.has_value());
    EXPECT_EQ(exited.error().message(), "exit status 7");

    std::error_code ec;
    fs::remove(out, ec);
    jobCalls = 0;
    setEnv(L"QZ_CHILD_MODE", L"tree");
    setEnv(L"QZ_CHILD_OUT", out.wstring());
    auto start = std::chrono::steady_clock::now();
    auto st = platform::RunProcess(childProgram(), {}, 3s);
    auto took = std::chrono::steady_clock::now() - start;
    // Reset before the asserts below, so a failed assert of the tree run does not leave the
    // replacement for later tests.
    platform::win::SetAssignProcessToJobForTesting(nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "the process ran longer than 3 seconds and was killed");
    EXPECT_LT(took, 30s);
    // Checked before stoul reads the id, so a child that started no child fails with this message.
    ASSERT_FALSE(readAll(out).empty()) << "the child did not start its own child";
    DWORD grandchild = static_cast<DWORD>(std::stoul(readAll(out)));
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    if (h != nullptr) {
      EXPECT_EQ(WaitForSingleObject(h, 10'000), WAIT_OBJECT_0) << "the grandchild outlived the time-out";
      CloseHandle(h);
    }
    fs::remove(out, ec);
  }
  platform::win::SetAssignProcessToJobForTesting(nullptr);
}
