#include "qz_scanner/platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "qz_scanner/platform/windows/command_line.h"
#include "qz_scanner/platform/windows/process_seam.h"
#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

namespace {

win::AssignProcessToJob assignProcessToJob = AssignProcessToJobObject;

using Clock = std::chrono::steady_clock;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// The attribute list that limits what the child inherits to the given handles.
class InheritOnly {
 public:
  explicit InheritOnly(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Waits for the process until the deadline; true when it ended.
bool waitUntil(HANDLE process, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    DWORD slice = static_cast<DWORD>(std::min<int64_t>(left.count(), 60'000));
    DWORD rc = WaitForSingleObject(process, slice);
    if (rc == WAIT_OBJECT_0) return true;
    if (rc != WAIT_TIMEOUT) return false;
  }
}

uint64_t creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Ends the process `root` and every process descended from it, for a child that runs
// without a job. Descendants are found by their parent's process id; a process counts only
// when it was created after its parent, so that a reused id names no stranger. Each round
// ends what it found and looks again, for processes started meanwhile.
void terminateTree(HANDLE root, DWORD rootId) {
  struct Known {
    DWORD id;
    uint64_t created;
  };
  std::vector<Known> tree{{rootId, creationTime(root)}};
  TerminateProcess(root, 1);
  for (int round = 0; round < 8; ++round) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.h == nullptr) return;
    std::vector<PROCESSENTRY32W> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry))
      entries.push_back(entry);
    bool found = false;
    for (bool grew = true; grew;) {
      grew = false;
      for (const PROCESSENTRY32W& e : entries) {
        auto known = [&](DWORD id) {
          return std::any_of(tree.begin(), tree.end(), [&](const Known& k) { return k.id == id; });
        };
        if (known(e.th32ProcessID)) continue;
        auto parent = std::find_if(tree.begin(), tree.end(), [&](const Known& k) { return k.id == e.th32ParentProcessID; });
        if (parent == tree.end()) continue;
        Handle process(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
        if (process.h == nullptr) continue;
        uint64_t created = creationTime(process.h);
        if (created < parent->created) continue;  // an older process that took a reused id
        TerminateProcess(process.h, 1);
        tree.push_back({e.th32ProcessID, created});
        grew = found = true;
      }
    }
    if (!found) return;
  }
}

}  // namespace

base::Status RunProcess(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::nanoseconds timeLimit, const std::string& workingDirectory) {
  auto cannotStart = [&](DWORD err) { return base::Fail("cannot start " + program + ": " + win::ErrorText(err)); };

  std::wstring application = win::Wide(program);
  for (wchar_t& c : application)
    if (c == L'/') c = L'\\';
  std::vector<std::wstring> wideArgs;
  wideArgs.reserve(args.size());
  for (const std::string& arg : args) wideArgs.push_back(win::Wide(arg));
  std::wstring commandLine = win::BuildCommandLine(application, wideArgs);

  // Standard input, output and error: the null device, the only handle the child inherits.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (nul.h == nullptr) return cannotStart(GetLastError());
  HANDLE inherited[1] = {nul.h};
  InheritOnly only(inherited, 1);
  if (only.get() == nullptr) return cannotStart(GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.h;
  startup.StartupInfo.hStdOutput = nul.h;
  startup.StartupInfo.hStdError = nul.h;
  startup.lpAttributeList = only.get();

  std::wstring directory = workingDirectory.empty() ? std::wstring() : win::NativePath(workingDirectory);
  auto create = [&](DWORD extraFlags, PROCESS_INFORMATION& pi) {
    return CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | extraFlags, nullptr,
                          directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &pi);
  };

  // The child is placed in a job object before it runs a single instruction, so that a
  // time-out ends it together with every process it started. Where a job inside the job
  // this process runs in is refused, the child is started outside that job; where that is
  // refused as well, it runs without a job and a time-out ends its tree by process ids.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return cannotStart(GetLastError());

  PROCESS_INFORMATION pi{};
  if (!create(0, pi)) return cannotStart(GetLastError());
  bool inJob = assignProcessToJob(job.h, pi.hProcess) != FALSE;
  if (!inJob) {
    TerminateProcess(pi.hProcess, 1);  // suspended: it never ran
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    pi = {};
    if (create(CREATE_BREAKAWAY_FROM_JOB, pi)) {
      inJob = assignProcessToJob(job.h, pi.hProcess) != FALSE;
    } else if (!create(0, pi)) {
      return cannotStart(GetLastError());
    }
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  ResumeThread(thread.h);

  auto deadline = timeLimit.count() > 0 ? Clock::now() + std::min<std::chrono::nanoseconds>(timeLimit, std::chrono::hours(24 * 365))
                                        : Clock::time_point::max();
  if (!waitUntil(process.h, deadline)) {
    if (inJob) {
      TerminateJobObject(job.h, 1);  // the child and what it started
    } else {
      terminateTree(process.h, pi.dwProcessId);
    }
    WaitForSingleObject(process.h, 10'000);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(timeLimit).count());
    return base::Fail(std::string("the process ran longer than ") + seconds + " seconds and was killed");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code))
    return base::Fail("cannot wait for the process: " + win::ErrorText(GetLastError()));
  if (code != 0) return base::Fail("exit status " + std::to_string(code));
  return {};
}

namespace win {

void SetAssignProcessToJobForTesting(AssignProcessToJob assign) {
  assignProcessToJob = assign != nullptr ? assign : AssignProcessToJobObject;
}

}  // namespace win

}  // namespace platform
