#include "launcher_handoff.h"

#include <regex>

namespace varnel2::host {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveAt(std::wstring_view p, size_t i) {
  return p.size() >= i + 2 && p[i + 1] == L':' &&
         ((p[i] >= L'A' && p[i] <= L'Z') || (p[i] >= L'a' && p[i] <= L'z'));
}

// End of the component that starts at `i` (the next separator or the end of the text).
size_t ComponentEnd(std::wstring_view p, size_t i) {
  while (i < p.size() && !IsSeparator(p[i])) ++i;
  return i;
}

size_t SkipSeparators(std::wstring_view p, size_t i) {
  while (i < p.size() && IsSeparator(p[i])) ++i;
  return i;
}

// Length of the root name: "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share".
size_t RootNameLength(std::wstring_view p) {
  if (IsDriveAt(p, 0)) return 2;
  if (p.size() < 2 || !IsSeparator(p[0]) || !IsSeparator(p[1])) return 0;
  if (p.size() >= 4 && (p[2] == L'?' || p[2] == L'.') && IsSeparator(p[3])) {
    if (IsDriveAt(p, 4)) return 6;
    size_t end = ComponentEnd(p, 4);
    if (p.substr(4, end - 4) == L"UNC") {
      end = ComponentEnd(p, SkipSeparators(p, end));   // server
      return ComponentEnd(p, SkipSeparators(p, end));  // share
    }
    return 3;
  }
  size_t end = ComponentEnd(p, SkipSeparators(p, 2));  // server
  return ComponentEnd(p, SkipSeparators(p, end));      // share
}

// Length of the root name together with the separators that follow it.
size_t RootLength(std::wstring_view p) { return SkipSeparators(p, RootNameLength(p)); }

// [start, end) of the last component, or start == end == root length when there is none.
std::pair<size_t, size_t> LastComponentRange(std::wstring_view p) {
  const size_t root = RootLength(p);
  size_t end = p.size();
  while (end > root && IsSeparator(p[end - 1])) --end;
  size_t start = end;
  while (start > root && !IsSeparator(p[start - 1])) --start;
  return {start, end};
}

bool EqualsAppIgnoringCase(std::wstring_view name) {
  // No code unit other than the ASCII letters folds onto 'A' or 'P' under ordinal case folding,
  // so an ASCII fold gives the same answer as the system's ordinal ignore-case comparison.
  if (name.size() != kAppDirectoryName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    wchar_t c = name[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != kAppDirectoryName[i]) return false;
  }
  return true;
}

}  // namespace

bool IsVersionDirectoryName(std::wstring_view name) {
  static const std::wregex kVersionDirectoryPattern(
      L"(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})", std::regex::ECMAScript);
  return std::regex_match(name.begin(), name.end(), kVersionDirectoryPattern);
}

std::wstring_view ParentDirectory(std::wstring_view path) {
  const size_t root = RootLength(path);
  auto [start, end] = LastComponentRange(path);
  if (start == end) return path.substr(0, root);
  size_t parentEnd = start;
  while (parentEnd > root && IsSeparator(path[parentEnd - 1])) --parentEnd;
  return path.substr(0, parentEnd);
}

std::wstring_view LastComponent(std::wstring_view path) {
  auto [start, end] = LastComponentRange(path);
  return path.substr(start, end - start);
}

std::wstring JoinPath(std::wstring_view directory, std::wstring_view name) {
  std::wstring out(directory);
  if (!out.empty() && !IsSeparator(out.back()) && !(out.size() == 2 && IsDriveAt(out, 0)))
    out += L'\\';
  out += name;
  return out;
}

std::wstring ResolveLauncherDir(std::wstring_view hostImagePath) {
  const std::wstring_view hostDir = ParentDirectory(hostImagePath);
  const std::wstring_view appDir = ParentDirectory(hostDir);
  if (EqualsAppIgnoringCase(LastComponent(appDir)) &&
      IsVersionDirectoryName(LastComponent(hostDir))) {
    return std::wstring(ParentDirectory(appDir));
  }
  return std::wstring(hostDir);
}

std::wstring LauncherCommandLine(std::wstring_view launcherPath) {
  std::wstring cmd = L"\"";
  cmd += launcherPath;
  cmd += L"\" ";
  cmd += kHandoffFlag;
  return cmd;
}

HandoffAction DecideHandoff(const HandoffInputs& in) {
  if (in.hostImagePath.empty()) return HandoffAction::kShowCannotVerify;
  // A plain substring test: the flag inside a longer argument counts too, so the exchange with
  // the launcher can never repeat.
  if (in.commandLine.find(kHandoffFlag) != std::wstring_view::npos)
    return HandoffAction::kShowCannotVerify;
  if (!in.launcherIsFile) return HandoffAction::kShowLauncherMissing;
  return HandoffAction::kStartLauncher;
}

}  // namespace varnel2::host
