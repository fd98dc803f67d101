// A stand-in for the app host in launcher tests: records how it was started (arguments as
// CommandLineToArgvW splits them, working directory, parent process and its image, its own
// creation time, whether it got standard handles) as one JSON line appended to the file named by
// VARNEL2_STANDIN_RECORD, then exits.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <string>

#include "win32_text.h"

namespace {

std::string utf8(const std::wstring& w) { return varnel2::win32::narrow(w); }

// Packs the FILETIME's high and low halves into one 64-bit count of 100-ns ticks; returns 0 if
// GetProcessTimes fails.
unsigned long long creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Scans a snapshot of every process for this process's own entry and takes its parent id; returns
// 0 if the snapshot fails or no entry matches.
DWORD parentPid() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snap);
  return parent;
}

// Returns empty when the process cannot be opened (pid 0 from parentPid, for example) or the query
// fails; size comes back as the count of characters written, without the terminator.
std::wstring imageOf(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  wchar_t buf[32768];
  DWORD size = 32768;
  std::wstring out;
  if (QueryFullProcessImageNameW(h, 0, buf, &size)) out.assign(buf, size);
  CloseHandle(h);
  return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  nlohmann::json rec;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  rec["args"] = nlohmann::json::array();
  // Starts at 1 so the host's own path in argv[0] stays out of "args".
  for (int i = 1; i < argc; ++i) rec["args"].push_back(utf8(argv[i]));
  LocalFree(argv);
  wchar_t cwd[32768];
  const DWORD n = GetCurrentDirectoryW(32768, cwd);
  rec["cwd"] = utf8(std::wstring(cwd, n));
  wchar_t self[32768];
  const DWORD m = GetModuleFileNameW(nullptr, self, 32768);
  rec["exe"] = utf8(std::wstring(self, m));
  const DWORD parent = parentPid();
  rec["parentPid"] = parent;
  rec["parentImage"] = utf8(imageOf(parent));
  rec["pid"] = GetCurrentProcessId();
  rec["created"] = creationTime(GetCurrentProcess());
  // GetStdHandle gives null when the process was started without a standard output handle.
  rec["stdoutNull"] = GetStdHandle(STD_OUTPUT_HANDLE) == nullptr;

  wchar_t target[32768];
  const DWORD t = GetEnvironmentVariableW(L"VARNEL2_STANDIN_RECORD", target, 32768);
  // 0 means the variable is unset or empty, and 32768 or more means the buffer was too small;
  // either way the host exits with 3 and writes nothing.
  if (t == 0 || t >= 32768) return 3;
  const std::string line = rec.dump() + "\n";
  // With OPEN_ALWAYS the file is created if missing, and FILE_APPEND_DATA puts each record after
  // earlier ones, so repeated starts leave one line each.
  HANDLE f = CreateFileW(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
  return 0;
}
