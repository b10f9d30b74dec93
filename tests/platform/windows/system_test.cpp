// The smaller Windows facilities against the real system: interfaces, the user's folders,
// the program's own path, file information, long paths, owner-only directories and files,
// the clock and the heap total.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "qz_scanner/platform/clock.h"
#include "qz_scanner/platform/file_info.h"
#include "qz_scanner/platform/heap.h"
#include "qz_scanner/platform/net_interfaces.h"
#include "qz_scanner/platform/paths.h"
#include "qz_scanner/platform/private_files.h"
#include "qz_scanner/platform/windows/win_text.h"
#include "qz_scanner/utils/path_utils.h"

namespace fs = std::filesystem;

namespace {

// Reads an environment variable into a 4096-character buffer. GetEnvironmentVariableW returns the
// length without the terminator on success, 0 when the variable is unset, and the needed size (at
// least 4096) when the buffer is too small. Both of the latter give an empty string, so an unset
// or oversized variable compares as "".
std::string envText(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD len = GetEnvironmentVariableW(name, buffer, 4096);
  return len > 0 && len < 4096 ? platform::win::Narrow(std::wstring_view(buffer, len)) : std::string();
}

// Writes each byte as two lowercase hex digits and puts a colon between bytes, so the bytes 0x0a
// 0xff give "0a:ff". The interface addresses then have the same form as the text in the host's
// address files, and the two multisets can be compared.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ':';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The hardware addresses the Linux host reports (Wine's Z: drive is the host's root).
std::multiset<std::string> hostHardwareAddresses() {
  std::multiset<std::string> out;
  std::error_code ec;
  // The error_code form means a folder that cannot be opened gives no entries instead of throwing,
  // and the multiset comes back empty.
  for (const auto& entry : fs::directory_iterator("Z:\\sys\\class\\net", ec)) {
    std::ifstream in(entry.path() / "address");
    std::string text;
    std::getline(in, text);
    // Skips empty reads and addresses made only of zeros and colons. Interfaces with such an
    // address therefore do not take part in the comparison.
    if (text.empty() || text.find_first_not_of("0:") == std::string::npos) continue;
    out.insert(text);
  }
  return out;
}

// Makes a fresh owner-only scratch directory under the system temp folder, named from the process
// id. The number is stepped past names that are already taken. The directory and everything in it
// are removed when the object is destroyed.
class Scratch {
 public:
  Scratch() {
    for (unsigned i = GetCurrentProcessId();; ++i) {
      path_ = utils::JoinPath(platform::SystemTempDir(), "qz_platform_test_" + std::to_string(i));
      auto made = platform::CreatePrivateDirectory(path_);
      EXPECT_TRUE(made.has_value()) << made.error().message();
      // A value of true means the directory was made and false means the name already existed, so
      // a taken name moves on to the next number: with process id 500 and "…_500" present, "…_501"
      // is tried. An error is recorded by the EXPECT and also ends the loop.
      if (!made || *made) break;
    }
  }
  ~Scratch() {
    std::error_code ec;
    // Uses the non-throwing overload so that a failed removal cannot throw out of the destructor.
    fs::remove_all(utils::ToFsPath(path_), ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The DACL of a path: whether it is protected, and its entries as (SID text, allowed).
struct Dacl {
  bool isProtected = false;
  std::vector<std::pair<std::string, bool>> entries;
  // Set only when the security information was fetched. The tests assert it before they trust the
  // other fields.
  bool read = false;
};

// Fetches the DACL together with the security descriptor that owns it, and frees the descriptor
// with LocalFree once the entries are copied out. Each entry is recorded as its SID in string form
// plus whether it is an access-allowed entry. A SID that will not convert is kept with empty text,
// so the entry count still matches the ACL.
Dacl daclOf(const std::string& path) {
  Dacl out;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = platform::win::NativePath(path);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return out;
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // A null ACL stands for a descriptor with no DACL, and it yields no entries.
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    bool allowed = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    wchar_t* text = nullptr;
    std::string sidText;
    if (ConvertSidToStringSidW(sid, &text)) {
      sidText = platform::win::Narrow(text);
      LocalFree(text);
    }
    out.entries.emplace_back(sidText, allowed);
  }
  LocalFree(sd);
  return out;
}

// Uses the usual two-call pattern: the first GetTokenInformation only reports the size, and the
// second fills a buffer of that size. The user's SID is turned into the same string form that
// daclOf produces, so the two can be compared directly.
std::string currentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::string out = platform::win::Narrow(text);
  LocalFree(text);
  return out;
}

// Whether this runs under Wine (its ntdll exports wine_get_version).
bool isWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

// Multisets are used so that an address shared by two interfaces must show up the same number of
// times on both sides. Interfaces with an empty hardware address are left out.
TEST(WindowsNetInterfaces, HardwareAddressesAreTheHostsOwn) {
  auto list = platform::ListNetInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::multiset<std::string> seen;
  for (const auto& ni : *list)
    if (!ni.HardwareAddr.empty()) seen.insert(hex(ni.HardwareAddr));
  EXPECT_EQ(seen, hostHardwareAddresses());
}

TEST(WindowsPaths, HomeIsTheProfileAndTempHasNoTrailingSeparator) {
  auto home = platform::UserHomeDir();
  ASSERT_TRUE(home.has_value()) << home.error().message();
  // Compared in lower case, since the same folder may be spelled with different letter case.
  EXPECT_EQ(utils::LowerASCII(*home), utils::LowerASCII(envText(L"USERPROFILE")));
  std::string temp = platform::SystemTempDir();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), '\\');
  EXPECT_TRUE(fs::is_directory(utils::ToFsPath(temp))) << temp;
}

TEST(WindowsPaths, ProgramPathIsThisExecutable) {
  // The argument is expected to have no effect. The result must be the running test binary, in
  // drive-letter form, which the second character ':' checks.
  std::string self = platform::ProgramPath("ignored");
  EXPECT_TRUE(self.ends_with("\\platform_windows_tests.exe")) << self;
  EXPECT_EQ(self[1], ':') << self;
}

TEST(WindowsPaths, JoinAndCleanUseTheBackslash) {
  EXPECT_EQ(utils::JoinPath("C:\\Users\\a", "Downloads"), "C:\\Users\\a\\Downloads");
  EXPECT_EQ(utils::JoinPath("C:\\Users\\a", ""), "C:\\Users\\a");
  // ".." removes the element before it, so "a\..\Shared" becomes "Shared" under "C:\Users".
  EXPECT_EQ(utils::JoinPath("C:\\Users\\a", "..\\Shared"), "C:\\Users\\Shared");
  // Forward slashes, doubled separators and "." elements all come out as single backslashes.
  EXPECT_EQ(utils::JoinPath("C:\\Users\\a", "AppData/Local//Google\\.\\Chrome"), "C:\\Users\\a\\AppData\\Local\\Google\\Chrome");
  // ".." at a drive root stays at the root. A UNC path keeps "\\server\share" as its root, and
  // only the elements after it are cleaned.
  EXPECT_EQ(utils::CleanPath("C:\\..\\x"), "C:\\x");
  EXPECT_EQ(utils::CleanPath("\\\\server\\share\\a\\..\\b"), "\\\\server\\share\\b");
  EXPECT_EQ(utils::BaseName("C:\\Users\\a\\Downloads\\setup_T123T_.exe"), "setup_T123T_.exe");
}

TEST(WindowsFileInfo, SizesTimesAndKinds) {
  Scratch dir;
  const std::string file = utils::JoinPath(dir.path(), "f.bin");
  { std::ofstream(utils::ToFsPath(file), std::ios::binary) << std::string(12345, 'x'); }
  std::time_t now = std::time(nullptr);
  auto info = platform::Lstat(file);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Name, "f.bin");
  EXPECT_EQ(info->Size, 12345);
  EXPECT_EQ(info->Kind, platform::FileKind::kRegular);
  // The modification time must lie within 5 seconds of the wall clock read just after the write.
  EXPECT_LE(std::llabs(info->ModTimeSec - static_cast<int64_t>(now)), 5);

  auto d = platform::Lstat(dir.path());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->IsDir());

  auto missing = platform::Lstat(utils::JoinPath(dir.path(), "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("lstat ")) << missing.error().message();
}

TEST(WindowsFileInfo, PathsLongerThanMaxPathWork) {
  Scratch dir;
  std::string deep = dir.path();
  // Each level adds 41 characters, a separator plus 40 'd's, until the path reaches 400. A
  // 60-character temp path needs 9 levels, giving 429. Each level is created before the next one
  // is joined onto it.
  while (deep.size() < 400) {
    deep = utils::JoinPath(deep, std::string(40, 'd'));
    auto level = platform::CreatePrivateDirectory(deep);
    ASSERT_TRUE(level.has_value()) << level.error().message();
  }
  const std::string file = utils::JoinPath(deep, "000000001.zip");
  auto created = platform::CreateExclusiveFile(file);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(*created);
  // Checks that the file's path really is longer than MAX_PATH (260), so the calls above went
  // through long-path handling.
  EXPECT_GT(file.size(), size_t{MAX_PATH});
  auto info = platform::Lstat(file);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, 0);
  EXPECT_EQ(info->Kind, platform::FileKind::kRegular);
  // The file-system library reaches it through the extended form.
  std::error_code ec;
  EXPECT_TRUE(fs::is_regular_file(utils::ToFsPath(file), ec)) << ec.message();
  EXPECT_EQ(fs::file_size(utils::ToFsPath(file), ec), 0u) << ec.message();
}

TEST(WindowsTempFiles, DirectoriesAndFilesAreOwnerOnly) {
  Scratch dir;
  const std::string me = currentUserSid();
  const std::string run = utils::JoinPath(dir.path(), "QZScanner_000000001");
  // value_or(false) makes both an error and an already-existing name fail the assertion.
  ASSERT_TRUE(platform::CreatePrivateDirectory(run).value_or(false));
  const std::string file = utils::JoinPath(run, "000000001.zip");
  ASSERT_TRUE(platform::CreateExclusiveFile(file).value_or(false));
  // The directory and the file must each carry a protected DACL, which inherits nothing, with
  // exactly one allow entry for the current user.
  for (const std::string& path : {run, file}) {
    Dacl dacl = daclOf(path);
    ASSERT_TRUE(dacl.read) << path;
    // Wine keeps a file's security descriptor only where the Unix file system takes
    // extended attributes; elsewhere it answers one made from the Unix mode, never
    // protected. Windows always keeps it.
    if (!dacl.isProtected && isWine())
      GTEST_SKIP() << "this file system keeps no security descriptors under Wine";
    EXPECT_TRUE(dacl.isProtected) << path;
    ASSERT_EQ(dacl.entries.size(), 1u) << path;
    EXPECT_EQ(dacl.entries[0], std::make_pair(me, true)) << path;
  }
}

TEST(WindowsTempFiles, AnExistingNameIsNeverOpenedOrReplaced) {
  Scratch dir;
  const std::string file = utils::JoinPath(dir.path(), "000000001.zip");
  { std::ofstream(utils::ToFsPath(file), std::ios::binary) << "another task's archive"; }
  auto again = platform::CreateExclusiveFile(file);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // False means the name already existed. The size check that follows shows the content was
  // neither truncated nor replaced.
  EXPECT_FALSE(*again);
  EXPECT_EQ(fs::file_size(utils::ToFsPath(file)), 22u);
  // The scratch directory already exists, so creating it again must report false rather than an
  // error.
  auto dirAgain = platform::CreatePrivateDirectory(dir.path());
  ASSERT_TRUE(dirAgain.has_value());
  EXPECT_FALSE(*dirAgain);
}

TEST(WindowsClock, LocalTimeMatchesTheCRuntime) {
  std::time_t t = 1'700'000'000;
  std::tm expected{};
  localtime_s(&expected, &t);
  std::tm got = platform::LocalTime(t);
  // mktime turns each broken-down time back into a time_t in the local zone. Equal values mean
  // both calls produced the same local calendar fields.
  EXPECT_EQ(std::mktime(&got), std::mktime(&expected));
  EXPECT_EQ(got.tm_year, 2023 - 1900);
}

TEST(WindowsHeap, TotalGrowsWithAllocationsAndNeverFalls) {
  uint64_t before = platform::TotalHeapAllocatedBytes();
  // The vector's buffer is 1048576 bytes, which sets the lower bound for the growth checked below.
  auto* block = new std::vector<char>(1 << 20);
  uint64_t during = platform::TotalHeapAllocatedBytes();
  delete block;
  struct alignas(64) Wide {
    char bytes[256];
  };
  // Called directly: a new-expression whose block is never used may be left out.
  void* aligned = ::operator new(sizeof(Wide), std::align_val_t{alignof(Wide)});
  ::operator delete(aligned, std::align_val_t{alignof(Wide)});
  // The total is cumulative. The frees above must not lower it, and the aligned allocation must
  // add at least its 256 bytes on top of the earlier reading.
  uint64_t after = platform::TotalHeapAllocatedBytes();
  EXPECT_GE(during - before, uint64_t{1} << 20);
  EXPECT_GE(after, during + sizeof(Wide));
}
