/*
 * Creates a directory or a new file that only the current user can open. OwnerOnly builds, from
 * the process token's user SID, a descriptor with a protected DACL holding one full-access entry.
 * It hands that descriptor to CreateDirectoryW or CreateFileW as SECURITY_ATTRIBUTES, so the
 * object carries those rights from the moment it exists. Both creators return true when they made
 * the object, false when it already existed, and an error otherwise.
 */
#include "qz_scanner/platform/private_files.h"

#include <windows.h>
#include <sddl.h>

#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

namespace {

// The SDDL form of the current user's SID ("S-1-5-21-..."); empty when it can't be read.
std::wstring currentUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring text;
  // The first call only reports the needed size in bytes; the second fills a buffer of that size.
  if (size > 0) {
    std::string buffer(size, '\0');
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
      wchar_t* sid = nullptr;
      if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
      }
    }
  }
  CloseHandle(token);
  return text;
}

// A security descriptor whose protected DACL grants the current user full access and no
// one else anything; for a directory the entry is inherited by files and directories made
// inside it.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool directory) {
    std::wstring sid = currentUserSID();
    if (sid.empty()) {
      // An empty SID with no error code set still fails, with ERROR_INVALID_SID.
      error_ = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_SID;
      return;
    }
    // For a directory this gives "D:P(A;OICI;FA;;;<sid>)": P blocks entries inherited from the
    // parent, OI and CI pass the entry to new files and subdirectories, and FA is full access.
    std::wstring sddl = std::wstring(L"D:P(A;") + (directory ? L"OICI" : L"") + L";FA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      error_ = GetLastError();
      descriptor_ = nullptr;
      return;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  // Copies are refused so the descriptor is freed only once, by the destructor.
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Null when construction failed; the callers check for it before creating anything.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }
  DWORD error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  DWORD error_ = 0;
};

}  // namespace

base::Result<bool> CreatePrivateDirectory(const std::string& path) {
  OwnerOnly security(true);
  if (security.get() == nullptr) return base::Fail("mkdir " + path + ": " + win::ErrorText(security.error()));
  if (!CreateDirectoryW(win::NativePath(path).c_str(), security.get())) {
    DWORD err = GetLastError();
    // An existing directory gives false and keeps whatever security it already had.
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return base::Fail("mkdir " + path + ": " + win::ErrorText(err));
  }
  return true;
}

base::Result<bool> CreateExclusiveFile(const std::string& path) {
  OwnerOnly security(false);
  if (security.get() == nullptr) return base::Fail("open " + path + ": " + win::ErrorText(security.error()));
  // CREATE_NEW fails if the name already exists. The handle is closed at once, so the call only
  // creates an empty file.
  HANDLE file = CreateFileW(win::NativePath(path).c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    return base::Fail("open " + path + ": " + win::ErrorText(err));
  }
  CloseHandle(file);
  return true;
}

}  // namespace platform
