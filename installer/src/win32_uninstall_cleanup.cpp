// varnel2-uninstall.exe: run by the Windows Installer package while it uninstalls Varnel2, before
// it removes its own files. Updates add version folders and updater files that the package does not
// know by name; this removes them, so that uninstalling leaves nothing of the product behind.
//
// It only ever touches fixed names inside the folder it lies in (the install root): the "app" and
// "updater" trees and the launcher's swap files. Links inside those trees are removed as links;
// what they point to is never entered. Without its one argument it does nothing, so starting it by
// hand cannot empty an install.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <array>
#include <string>

#include "win32_unique_handle.h"

namespace varnel2::installer {
namespace {

constexpr std::wstring_view kArgument = L"--msi-uninstall";
constexpr std::array<std::wstring_view, 2> kTrees = {L"app", L"updater"};
constexpr std::array<std::wstring_view, 2> kFiles = {L"varnel2-launcher.new.exe",
                                                     L"varnel2-launcher.prev.exe"};

// The folder of this program, with the \\?\ prefix so deep staging paths stay reachable.
std::wstring installRoot() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  const std::size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash < 2) return {};
  path.resize(slash);
  if (path.starts_with(L"\\\\?\\")) return path;
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

bool removeFile(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return DeleteFileW(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Removes a folder and everything below it; false if anything stayed.
bool removeTree(const std::wstring& dir) {
  bool all = true;
  WIN32_FIND_DATAW entry{};
  win32::UniqueHandle<win32::FindHandleTraits> find(FindFirstFileW((dir + L"\\*").c_str(), &entry));
  if (find) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      const DWORD attributes = entry.dwFileAttributes;
      const bool isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A junction or link: remove the link itself, never what it points to.
        all &= isDirectory ? RemoveDirectoryW(path.c_str()) != 0 : removeFile(path, attributes);
      } else if (isDirectory) {
        all &= removeTree(path);
      } else {
        all &= removeFile(path, attributes);
      }
    } while (FindNextFileW(find.get(), &entry));
    find.reset();
  }
  if (RemoveDirectoryW(dir.c_str()) == 0) {
    const DWORD error = GetLastError();
    all &= error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  return all;
}

int run(const wchar_t* commandLine) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine, &argc);
  const bool asked = argv != nullptr && argc == 2 && kArgument == argv[1];
  if (argv != nullptr) LocalFree(argv);
  if (!asked) return 2;
  const std::wstring root = installRoot();
  if (root.empty()) return 1;
  // Only the install root of a launcher: a copy of this program elsewhere removes nothing.
  const DWORD launcher = GetFileAttributesW((root + L"\\varnel2-launcher.exe").c_str());
  if (launcher == INVALID_FILE_ATTRIBUTES || (launcher & FILE_ATTRIBUTE_DIRECTORY) != 0) return 1;
  bool all = true;
  for (std::wstring_view tree : kTrees) {
    const std::wstring path = root + L"\\" + std::wstring(tree);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      all &= RemoveDirectoryW(path.c_str()) != 0;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      all &= removeTree(path);
    }
  }
  for (std::wstring_view file : kFiles) {
    const std::wstring path = root + L"\\" + std::wstring(file);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      all &= removeFile(path, attributes);
    }
  }
  return all ? 0 : 1;
}

}  // namespace
}  // namespace varnel2::installer

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return varnel2::installer::run(GetCommandLineW());
}
