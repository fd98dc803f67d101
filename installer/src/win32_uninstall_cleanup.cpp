// varnel2-uninstall.exe: run by the Windows Installer packages, never by users.
//
//   --msi-uninstall [--package-version V]  while Varnel2 is uninstalled, before Windows Installer
//       removes its own files: removes what updates added, which the package does not know by name
//       (newer version folders, the updater's files, the launcher's swap files), so that
//       uninstalling leaves nothing of the product behind. Of the version folder the package itself
//       installed (V), the files the package lists in updater\package-files.txt are left to
//       Windows Installer, which keeps a copy of what it removes and puts it back if the uninstall
//       is rolled back: an install rolled back this way still starts. Everything else in that
//       folder (written there after the install) is removed; without the list, nothing there is.
//   --msi-register-task / --msi-remove-task  (per-machine package) registers the scheduled task
//       that keeps the install current, from the task definition beside this program, or ends a
//       run of it still under way and removes it.
//
// It only ever touches fixed names inside the folder it lies in (the install root), and only in
// a root the launcher itself would update. Links inside those trees are removed as links; what
// they point to is never entered. Without its arguments it does nothing, so starting it by hand
// cannot empty an install.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/update_paths.h"
#include "win32_text.h"
#include "win32_unique_handle.h"

namespace varnel2::installer {
namespace {

constexpr std::wstring_view kUninstall = L"--msi-uninstall";
constexpr std::wstring_view kPackageVersion = L"--package-version";
constexpr std::wstring_view kRegisterTask = L"--msi-register-task";
constexpr std::wstring_view kRemoveTask = L"--msi-remove-task";
constexpr std::wstring_view kTaskName = L"Varnel2 Update";
constexpr std::wstring_view kTaskDefinition = L"varnel2-update-task.xml";
constexpr DWORD kTaskToolLimitMs = 60000;
constexpr std::array<std::wstring_view, 2> kFiles = {L"varnel2-launcher.new.exe",
                                                     L"varnel2-launcher.prev.exe"};

// The folder of this program as the launcher names roots (long names, no \\?\ prefix).
std::wstring installRoot() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  const DWORD longLen = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (longLen > 0) {
    std::wstring longPath(longLen, L'\0');
    const DWORD got = GetLongPathNameW(path.c_str(), longPath.data(), longLen);
    if (got > 0 && got < longLen) path.assign(longPath.c_str(), got);
  }
  if (path.starts_with(L"\\\\?\\")) path.erase(0, 4);
  const std::size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash < 2) return {};
  path.resize(slash);
  return path;
}

// The \\?\ form, so deep staging paths stay reachable. Only drive-letter roots get here.
std::wstring extended(const std::wstring& path) { return L"\\\\?\\" + path; }

bool isFile(const std::string& utf8Path) {
  const std::optional<std::wstring> path = win32::tryWiden(utf8Path);
  if (!path) return false;
  const DWORD attributes = GetFileAttributesW(extended(*path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool removeFile(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return DeleteFileW(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool removeEmptyFolder(const std::wstring& path) {
  if (RemoveDirectoryW(path.c_str()) != 0) return true;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Removes a folder and everything below it; false if anything stayed. Depth first with a list of
// folders still to finish instead of recursion, so no depth of tree can exhaust the stack. An
// entry named `spare` directly in `top` is left as it is (and so is `top`).
bool removeTree(const std::wstring& top, std::wstring_view spare = {}) {
  struct Folder {
    std::wstring path;
    bool listed = false;
  };
  std::vector<Folder> pending{{top, false}};
  bool all = true;
  bool spared = false;
  while (!pending.empty()) {
    if (pending.back().listed) {
      const bool keep = spared && pending.size() == 1;
      if (!keep) all &= removeEmptyFolder(pending.back().path);
      pending.pop_back();
      continue;
    }
    pending.back().listed = true;
    const std::wstring dir = pending.back().path;  // pending may grow below
    const bool atTop = pending.size() == 1;
    WIN32_FIND_DATAW entry{};
    win32::UniqueHandle<win32::FindHandleTraits> find(
        FindFirstFileW((dir + L"\\*").c_str(), &entry));
    if (!find) {
      const DWORD error = GetLastError();
      all &= error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      continue;
    }
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (atTop && !spare.empty() &&
          CompareStringOrdinal(name.c_str(), -1, spare.data(), static_cast<int>(spare.size()),
                               TRUE) == CSTR_EQUAL) {
        spared = true;
        continue;
      }
      const std::wstring path = dir + L"\\" + name;
      const DWORD attributes = entry.dwFileAttributes;
      const bool isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A junction or link: remove the link itself, never what it points to.
        all &= isDirectory ? removeEmptyFolder(path) : removeFile(path, attributes);
      } else if (isDirectory) {
        pending.push_back({path, false});
      } else {
        all &= removeFile(path, attributes);
      }
    } while (FindNextFileW(find.get(), &entry));
    all &= GetLastError() == ERROR_NO_MORE_FILES;
  }
  return all;
}

// The files the package installed in its version folder, as listed in `list` (UTF-8, one
// backslash-separated path below the folder per line); none when it cannot be read.
std::optional<std::vector<std::wstring>> packageFiles(const std::wstring& list) {
  win32::KernelHandle file(CreateFileW(list.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    text.append(buffer, got);
    if (text.size() > (1u << 20)) return std::nullopt;
  }
  std::vector<std::wstring> files;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      const std::optional<std::wstring> wide = win32::tryWiden(line);
      if (!wide) return std::nullopt;
      files.push_back(*wide);
    }
    start = end + 1;
  }
  return files;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Removes from `dir` (the package's version folder, or a folder below it at `relative`)
// everything the package did not install: files not in `files`, and folders that hold none of
// them. Links are removed as links.
bool removeForeign(const std::wstring& dir, const std::wstring& relative,
                   const std::vector<std::wstring>& files) {
  std::vector<std::pair<std::wstring, DWORD>> entries;
  {
    WIN32_FIND_DATAW entry{};
    win32::UniqueHandle<win32::FindHandleTraits> find(
        FindFirstFileW((dir + L"\\*").c_str(), &entry));
    if (!find) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") entries.emplace_back(name, entry.dwFileAttributes);
    } while (FindNextFileW(find.get(), &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES) return false;
  }
  bool all = true;
  for (const auto& [name, attributes] : entries) {
    const std::wstring path = dir + L"\\" + name;
    const std::wstring rel = relative.empty() ? name : relative + L"\\" + name;
    const bool isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      all &= isDirectory ? removeEmptyFolder(path) : removeFile(path, attributes);
    } else if (isDirectory) {
      const std::wstring prefix = rel + L"\\";
      bool holdsPackageFiles = false;
      for (const std::wstring& file : files) {
        if (file.size() > prefix.size() &&
            sameName(std::wstring_view(file).substr(0, prefix.size()), prefix)) {
          holdsPackageFiles = true;
          break;
        }
      }
      all &= holdsPackageFiles ? removeForeign(path, rel, files) : removeTree(path);
    } else {
      bool listed = false;
      for (const std::wstring& file : files) listed = listed || sameName(file, rel);
      if (!listed) all &= removeFile(path, attributes);
    }
  }
  return all;
}

// Removes a tree of the install, or the link that stands in its place.
bool removeEntry(const std::wstring& path, std::wstring_view spare = {}) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return removeEmptyFolder(path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return removeFile(path, attributes);
  return removeTree(path, spare);
}

// A version text as the packages write it: digits and dots only, so it can only name an entry
// directly in app.
bool isVersionText(std::wstring_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (wchar_t c : text) {
    if (c != L'.' && (c < L'0' || c > L'9')) return false;
  }
  return text.find_first_not_of(L'.') != std::wstring_view::npos;
}

int removeUpdates(const std::wstring& root, std::wstring_view packageVersion) {
  // Only the install root of a launcher, and one the launcher would update itself: a copy of
  // this program anywhere else removes nothing.
  if (!launcher::guardInstallRoot(win32::narrow(root), isFile)) return 1;
  const std::wstring base = extended(root);
  bool all = true;
  if (!packageVersion.empty()) {
    const std::wstring own = base + L"\\app\\" + std::wstring(packageVersion);
    const DWORD attributes = GetFileAttributesW(own.c_str());
    const bool realFolder = attributes != INVALID_FILE_ATTRIBUTES &&
                            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (realFolder) {
      if (auto files = packageFiles(base + L"\\updater\\package-files.txt"))
        all &= removeForeign(own, L"", *files);
    }
  }
  all &= removeEntry(base + L"\\app", packageVersion);
  all &= removeEntry(base + L"\\updater");
  for (std::wstring_view file : kFiles) {
    const std::wstring path = base + L"\\" + std::wstring(file);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      all &= removeFile(path, attributes);
    }
  }
  return all ? 0 : 1;
}

// Runs the system's schtasks.exe with the arguments and returns its exit code (1 when it could
// not be run or did not end in time).
int runTaskTool(const std::wstring& arguments) {
  std::wstring system(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) return 1;
  system.resize(n);
  const std::wstring tool = system + L"\\schtasks.exe";
  std::wstring line = L"\"" + tool + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      system.c_str(), &startup, &process)) {
    return 1;
  }
  win32::KernelHandle processHandle(process.hProcess);
  win32::KernelHandle threadHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, kTaskToolLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    return 1;
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process.hProcess, &code)) return 1;
  return static_cast<int>(code);
}

int registerTask(const std::wstring& root) {
  const std::wstring definition = root + L"\\" + std::wstring(kTaskDefinition);
  const DWORD attributes = GetFileAttributesW(extended(definition).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return 1;
  // /f replaces a task of that name, as an upgrade over an earlier package finds it.
  return runTaskTool(L"/create /tn \"" + std::wstring(kTaskName) + L"\" /xml \"" + definition +
                     L"\" /f");
}

// A run of the task still under way is ended first (it may be writing the install), then the
// task is deleted. /end fails harmlessly when nothing runs.
int removeTask() {
  const std::wstring task = L"/tn \"" + std::wstring(kTaskName) + L"\"";
  (void)runTaskTool(L"/end " + task);
  return runTaskTool(L"/delete " + task + L" /f");
}

int run(const wchar_t* commandLine) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine, &argc);
  std::vector<std::wstring> args;
  if (argv != nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    LocalFree(argv);
  }
  enum class Mode { none, uninstall, registerTask, removeTask } mode = Mode::none;
  std::wstring packageVersion;
  if (args.size() == 1 && args[0] == kUninstall) mode = Mode::uninstall;
  if (args.size() == 3 && args[0] == kUninstall && args[1] == kPackageVersion &&
      isVersionText(args[2])) {
    mode = Mode::uninstall;
    packageVersion = args[2];
  }
  if (args.size() == 1 && args[0] == kRegisterTask) mode = Mode::registerTask;
  if (args.size() == 1 && args[0] == kRemoveTask) mode = Mode::removeTask;
  if (mode == Mode::none) return 2;
  const std::wstring root = installRoot();
  if (root.empty()) return 1;
  switch (mode) {
    case Mode::uninstall: return removeUpdates(root, packageVersion);
    case Mode::registerTask: return registerTask(root);
    case Mode::removeTask: return removeTask();
    case Mode::none: break;
  }
  return 2;
}

}  // namespace
}  // namespace varnel2::installer

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return varnel2::installer::run(GetCommandLineW());
}
