// The release image of a Windows release tree (scripts/release-windows), as Windows sees it:
// a 64-bit GUI-subsystem program with its version resource and manifest, whose signature the
// trust provider accepts (the development code-signing CA is in the prefix's Root store) while
// the unsigned image is refused. The paths and expected strings come from the environment:
// QZ_RELEASE_EXE, QZ_RELEASE_UNSIGNED_EXE, QZ_RELEASE_VERSION, QZ_RELEASE_PRODUCT,
// QZ_RELEASE_COMPANY.
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A value of the environment; a Unix path ("/...") as the programs under Wine see it (drive Z:
// is the Unix root).
std::wstring Env(const wchar_t* name) {
  // GetEnvironmentVariableW returns 0 for an unset variable, or the size needed including the
  // terminator when 2048 is too small. So the check n < 2048 turns both cases into an empty value.
  // Example: "/tmp/q.exe" becomes "Z:\tmp\q.exe".
  wchar_t buf[2048];
  DWORD n = GetEnvironmentVariableW(name, buf, 2048);
  std::wstring value = n > 0 && n < 2048 ? std::wstring(buf, n) : std::wstring();
  if (!value.empty() && value[0] == L'/') {
    for (auto& c : value) {
      if (c == L'/') c = L'\\';
    }
    value = L"Z:" + value;
  }
  return value;
}

// Each code unit at or above 0x80 becomes '?'. Strings compared through Narrow therefore match on
// their ASCII parts only.
std::string Narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// An unreadable path yields an empty vector, which the size check in the first test reports.
std::vector<unsigned char> ReadFile(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An offset whose value would pass the end of the data yields a zeroed T rather than a read out of
// bounds. A truncated image or a wild e_lfanew therefore fails the equality checks.
template <typename T>
T At(const std::vector<unsigned char>& d, size_t off) {
  T v{};
  if (off + sizeof(T) <= d.size()) std::memcpy(&v, d.data() + off, sizeof(T));
  return v;
}

// The walk follows the PE layout: "MZ" at offset 0, the PE header offset at 0x3c, the signature
// there, and the file header's Machine 4 bytes later. The optional header, with its Magic first,
// follows the file header, and Subsystem is found by its offset in IMAGE_OPTIONAL_HEADER64.
TEST(ReleaseImageTest, IsA64BitGuiSubsystemProgram) {
  auto image = ReadFile(Env(L"QZ_RELEASE_EXE"));
  ASSERT_GT(image.size(), 1024u) << Narrow(Env(L"QZ_RELEASE_EXE"));
  ASSERT_EQ(At<uint16_t>(image, 0), uint16_t{IMAGE_DOS_SIGNATURE});
  size_t pe = At<uint32_t>(image, 0x3c);
  ASSERT_EQ(At<uint32_t>(image, pe), uint32_t{IMAGE_NT_SIGNATURE});
  EXPECT_EQ(At<uint16_t>(image, pe + 4), uint16_t{IMAGE_FILE_MACHINE_AMD64});
  size_t optional = pe + 4 + sizeof(IMAGE_FILE_HEADER);
  EXPECT_EQ(At<uint16_t>(image, optional), uint16_t{IMAGE_NT_OPTIONAL_HDR64_MAGIC});
  EXPECT_EQ(At<uint16_t>(image, optional + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem)),
            uint16_t{IMAGE_SUBSYSTEM_WINDOWS_GUI});
}

// GetFileVersionInfoSizeW returns 0 when the image has no version resource. The strings are read
// from the one table named 040904B0, that is, language 0x0409 and code page 0x04B0. A resource
// whose strings sit under another table fails VerQueryValueW.
TEST(ReleaseImageTest, VersionResourceHoldsTheBuildsStrings) {
  std::wstring exe = Env(L"QZ_RELEASE_EXE");
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
  ASSERT_GT(size, 0u) << "no version resource (" << GetLastError() << ")";
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  const std::wstring version = Env(L"QZ_RELEASE_VERSION");
  const struct {
    const wchar_t* key;
    std::wstring expected;
  } cases[] = {
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"ProductName", Env(L"QZ_RELEASE_PRODUCT")},
      {L"FileDescription", Env(L"QZ_RELEASE_PRODUCT")},
      {L"CompanyName", Env(L"QZ_RELEASE_COMPANY")},
      {L"OriginalFilename", L"qz_scanner.exe"},
  };
  for (const auto& c : cases) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + c.key;
    wchar_t* value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &len))
        << Narrow(c.key);
    EXPECT_EQ(Narrow(value), Narrow(c.expected)) << Narrow(c.key);
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The fixed info is rebuilt as major.minor.build from the high and low words; the low word of
  // dwFileVersionLS is not compared. QZ_RELEASE_VERSION must therefore have three parts.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  std::wstring numeric = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                         std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                         std::to_wstring(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(Narrow(numeric), Narrow(version));
}

TEST(ReleaseImageTest, ManifestRunsAsInvokerOnWindows10And11WithLongPaths) {
  std::wstring exe = Env(L"QZ_RELEASE_EXE");
  // The image is mapped as data only, so none of its code runs. Resource type 24 is RT_MANIFEST,
  // and id 1 is the manifest an executable runs with.
  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << GetLastError();
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(res, nullptr) << "no application manifest";
  HGLOBAL loaded = LoadResource(module, res);
  ASSERT_NE(loaded, nullptr);
  // The resource bytes are copied out before FreeLibrary, because the locked pointer points into
  // the mapped module.
  std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, res));
  FreeLibrary(module);
  // The needles are exact substrings, so different spacing or attribute quoting in the manifest
  // fails them.
  for (const char* needle : {"requestedExecutionLevel level=\"asInvoker\"",
                             "supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"",
                             ">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(needle), std::string::npos) << needle << " not in\n" << manifest;
  }
}

// WinVerifyTrust runs without UI and without revocation checks. The second call, with
// WTD_STATEACTION_CLOSE, frees the state the first call kept, and the function returns the first
// call's status.
LONG VerifyTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status;
}

TEST(ReleaseImageTest, SignatureIsAcceptedByTheTrustProvider) {
  EXPECT_EQ(VerifyTrust(Env(L"QZ_RELEASE_EXE")), ERROR_SUCCESS);
}

// The image without a signature must give TRUST_E_NOSIGNATURE, not just any failure.
TEST(ReleaseImageTest, UnsignedImageIsRefused) {
  EXPECT_EQ(VerifyTrust(Env(L"QZ_RELEASE_UNSIGNED_EXE")), static_cast<LONG>(TRUST_E_NOSIGNATURE));
}

}  // namespace
