// The launcher's message boxes: which terminal message a run shows, the exact texts of every box,
// and the dialog that puts them on screen.
//
// A message never names a path that has not been proven to be an existing regular file: the boxes
// without a path are a closed set, and the one with a path takes a VerifiedRegularFilePath.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/win32_bindings.h"
#include "disk/update_layout.h"

namespace varnel2::launcher {

// The terminal message a run showed.
enum class DialogRow { notInstalled, damaged, couldNotStartSeeLog };

// The boxes whose text holds no path.
enum class PathFreeMessage { notInstalled, damagedNoPath, updatesDisabledLink };

// What the selection saw of the pointer document: it parsed, there was no file, a file that did
// not parse, or reading it failed.
enum class PointerObservation { valid, absent, invalid, unknown };

struct MessageText {
  std::string_view title;
  std::string_view body;
};

// Title and body of a path-free box (UTF-8; paragraphs separated by an empty line).
MessageText messageText(PathFreeMessage message);

// Title and body of the box that points the user to the log.
inline constexpr std::string_view kSeeLogTitle = "Varnel2";
inline constexpr std::string_view kSeeLogBodyPrefix = "Varnel2 could not start. See ";

// A path that was a regular file when it was checked. Only proveRegularFile builds one.
class VerifiedRegularFilePath {
 public:
  const std::string& text() const { return path_; }

 private:
  explicit VerifiedRegularFilePath(std::string path) : path_(std::move(path)) {}
  std::string path_;
  friend std::optional<VerifiedRegularFilePath> proveRegularFile(
      const std::string& path, const std::function<bool(const std::string&)>& isRegularFile);
};

// The path wrapped when `isRegularFile` says it is a regular file; none otherwise or when the
// test throws.
[[nodiscard]] std::optional<VerifiedRegularFilePath> proveRegularFile(
    const std::string& path, const std::function<bool(const std::string&)>& isRegularFile);

// What phase A observed, from which the terminal message is chosen. The log path is proven on
// first use and kept, so the row chosen and the path shown always agree.
class TerminalFacts {
 public:
  TerminalFacts(PointerObservation pointerObservation, std::vector<std::string> candidatesSeen,
                Observation flatLegacyObservation, Observation scanObservation,
                std::function<std::optional<VerifiedRegularFilePath>()> proveLogPath);

  PointerObservation pointerObservation;
  std::vector<std::string> candidatesSeen;
  Observation flatLegacyObservation;
  Observation scanObservation;

  const std::optional<VerifiedRegularFilePath>& logPath();

 private:
  std::function<std::optional<VerifiedRegularFilePath>()> proveLogPath_;
  std::optional<VerifiedRegularFilePath> logPath_;
  bool logPathProven_ = false;
};

// Chooses the terminal message: any failed observation means "damaged"; nothing at all found means
// "not installed"; otherwise the log is pointed to when it exists.
DialogRow selectRow(TerminalFacts& facts);

class LauncherDialog {
 public:
  virtual ~LauncherDialog() = default;
  virtual void show(PathFreeMessage message) = 0;
  virtual void showCouldNotStartSeeLog(const VerifiedRegularFilePath& path) = 0;
};

// Shows the chosen terminal message and returns its row.
DialogRow showTerminalDialog(LauncherDialog& dialog, TerminalFacts& facts);

// The boxes through the Win32 facade's message box. A box that cannot be shown is ignored: the
// run's outcome never depends on it.
class Win32LauncherDialog final : public LauncherDialog {
 public:
  explicit Win32LauncherDialog(Win32Facade& win32) : win32_(win32) {}
  void show(PathFreeMessage message) override;
  void showCouldNotStartSeeLog(const VerifiedRegularFilePath& path) override;

 private:
  void box(std::string_view title, std::string_view body);
  Win32Facade& win32_;
};

}  // namespace varnel2::launcher
