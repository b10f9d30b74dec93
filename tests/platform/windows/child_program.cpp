// The child the process tests start. What it does is chosen by QZ_CHILD_MODE in its
// environment (inherited from the test), so that its arguments stay exactly the ones under
// test:
//   argv   writes its arguments, as CommandLineToArgvW gives them, to the file named by
//          QZ_CHILD_OUT: each argument in UTF-8 followed by a zero byte; exits 0;
//   exit   exits with the status given as its first argument;
//   cwd    writes its working directory (UTF-8) to QZ_CHILD_OUT; exits 0;
//   tree   starts itself again in the mode sleep, writes that child's process id to
//          QZ_CHILD_OUT and sleeps for a minute;
//   sleep  sleeps for a minute.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD len = GetEnvironmentVariableW(name, buffer, 4096);
  return len > 0 && len < 4096 ? std::wstring(buffer, len) : std::wstring();
}

std::string utf8(const wchar_t* text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(bytes > 0 ? static_cast<size_t>(bytes - 1) : 0, '\0');
  if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  return out;
}

bool writeOut(const std::string& bytes) {
  FILE* f = _wfopen(env(L"QZ_CHILD_OUT").c_str(), L"wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 100;
  std::wstring mode = env(L"QZ_CHILD_MODE");
  if (mode == L"argv") {
    std::string out;
    for (int i = 1; i < argc; ++i) {
      out += utf8(argv[i]);
      out += '\0';
    }
    return writeOut(out) ? 0 : 101;
  }
  if (mode == L"exit") return argc > 1 ? _wtoi(argv[1]) : 102;
  if (mode == L"cwd") {
    wchar_t dir[4096];
    DWORD len = GetCurrentDirectoryW(4096, dir);
    if (len == 0 || len >= 4096) return 106;
    return writeOut(utf8(dir)) ? 0 : 101;
  }
  if (mode == L"tree") {
    SetEnvironmentVariableW(L"QZ_CHILD_MODE", L"sleep");
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 103;
    if (!writeOut(std::to_string(pi.dwProcessId))) return 104;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    Sleep(60'000);
    return 0;
  }
  if (mode == L"sleep") {
    Sleep(60'000);
    return 0;
  }
  return 105;
}
