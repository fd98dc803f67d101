#pragma once
// The contract between the app host and its launcher: where the launcher lives relative to the
// host, how the host hands over to it, and what the host tells the user when it cannot.
#include <string>
#include <string_view>

namespace varnel2::host {

inline constexpr std::wstring_view kLauncherFileName = L"varnel2-launcher.exe";
inline constexpr std::wstring_view kHandoffFlag = L"--varnel-launcher-handoff";
inline constexpr std::wstring_view kAppDirectoryName = L"app";

inline constexpr std::wstring_view kMessageBoxTitle = L"Varnel";
inline constexpr std::wstring_view kMessageCannotVerify =
    L"Varnel could not verify its launcher. Please start Varnel from the launcher.";
inline constexpr std::wstring_view kMessageLauncherMissing =
    L"The Varnel launcher is missing. Please reinstall Varnel.";
inline constexpr std::wstring_view kMessageCannotStart =
    L"Varnel could not start its launcher. Please reinstall Varnel.";

// Whole-name match of a version directory: three numbers 0..999999 without leading zeros.
bool IsVersionDirectoryName(std::wstring_view name);

// Windows path texts: `\` and `/` both separate, a run of separators counts as one, and a root
// (drive "C:\", share "\\server\share\", or "\\?\C:\") is never a last component.
// ParentDirectory returns a prefix of the input text; for a bare root it returns the root itself.
std::wstring_view ParentDirectory(std::wstring_view path);
std::wstring_view LastComponent(std::wstring_view path);
std::wstring JoinPath(std::wstring_view directory, std::wstring_view name);

// Where the launcher of the host at `hostImagePath` lives: the install root above
// "app\<version>" when the host sits in such a directory, otherwise the host's own directory.
std::wstring ResolveLauncherDir(std::wstring_view hostImagePath);

// The command line the host starts its launcher with: the quoted path and the hand-off flag.
std::wstring LauncherCommandLine(std::wstring_view launcherPath);

// What the host does when its parent is not its launcher.
enum class HandoffAction { kShowCannotVerify, kShowLauncherMissing, kStartLauncher };

struct HandoffInputs {
  std::wstring_view hostImagePath;  // empty when it could not be read
  std::wstring_view commandLine;    // the raw process command line
  bool launcherIsFile = false;      // the launcher path exists and is not a directory
};

HandoffAction DecideHandoff(const HandoffInputs& in);

}  // namespace varnel2::host
