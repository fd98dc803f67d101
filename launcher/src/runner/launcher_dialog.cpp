/*
 * Chooses and shows the launcher's final message. selectRow turns TerminalFacts into a DialogRow,
 * showTerminalDialog shows the matching text through a LauncherDialog, and Win32LauncherDialog
 * sends each message through one message box call whose exceptions are swallowed. Only the see-log
 * row carries a path, and that path must be proven a regular file. TerminalFacts proves the log
 * path lazily and caches the answer, so selectRow and showTerminalDialog share the same result.
 */
#include "runner/launcher_dialog.h"

namespace varnel2::launcher {

namespace {
// Joined with the neighbouring literals at compile time and undefined once the texts are built.
#define VARNEL2_EM_DASH "\xE2\x80\x94"
constexpr MessageText kNotInstalled{
    "Varnel2 " VARNEL2_EM_DASH " not installed",
    "No Varnel2 installation was found in this folder.\n\n"
    "This is varnel2-launcher.exe on its own; the Varnel2 program files are missing."};
constexpr MessageText kDamagedNoPath{
    "Varnel2",
    "Varnel2 could not start.\n\n"
    "The Varnel2 program files in this folder are damaged or incomplete."};
constexpr MessageText kUpdatesDisabledLink{
    "Varnel2 " VARNEL2_EM_DASH " updates disabled",
    "Varnel2 is installed in a folder that is redirected or linked, so automatic updates are "
    "disabled. The app works normally.\n\n"
    "To enable updates, install Varnel2 in an ordinary folder such as C:\\Varnel2."};
#undef VARNEL2_EM_DASH
}  // namespace

MessageText messageText(PathFreeMessage message) {
  switch (message) {
    case PathFreeMessage::notInstalled: return kNotInstalled;
    case PathFreeMessage::damagedNoPath: return kDamagedNoPath;
    case PathFreeMessage::updatesDisabledLink: return kUpdatesDisabledLink;
  }
  // Reached only for a value outside the three enumerators, for example one cast into the enum.
  return kDamagedNoPath;
}

// An exception from the check counts the same as a false answer: no proof, so no path.
std::optional<VerifiedRegularFilePath> proveRegularFile(
    const std::string& path, const std::function<bool(const std::string&)>& isRegularFile) {
  try {
    if (isRegularFile(path)) return VerifiedRegularFilePath(path);
  } catch (...) {
    // A file system that cannot answer proves nothing.
  }
  return std::nullopt;
}

TerminalFacts::TerminalFacts(PointerObservation pointer, std::vector<std::string> candidates,
                             Observation flatLegacy, Observation scan,
                             std::function<std::optional<VerifiedRegularFilePath>()> proveLogPath)
    : pointerObservation(pointer),
      candidatesSeen(std::move(candidates)),
      flatLegacyObservation(flatLegacy),
      scanObservation(scan),
      proveLogPath_(std::move(proveLogPath)) {}

const std::optional<VerifiedRegularFilePath>& TerminalFacts::logPath() {
  if (!logPathProven_) {
    // The flag is set before the prover runs, so it runs at most once even if it throws. An empty
    // prover leaves the path as none.
    logPathProven_ = true;
    if (proveLogPath_) logPath_ = proveLogPath_();
  }
  return logPath_;
}

DialogRow selectRow(TerminalFacts& facts) {
  // Any observation that could not be made yields the damaged row before anything else is judged.
  if (facts.pointerObservation == PointerObservation::unknown) return DialogRow::damaged;
  if (facts.flatLegacyObservation == Observation::unknown) return DialogRow::damaged;
  if (facts.scanObservation == Observation::unknown) return DialogRow::damaged;
  // The not-installed row needs every source to be definitely absent: no pointer, no candidates,
  // no flat legacy layout and no scan hit.
  if (facts.pointerObservation == PointerObservation::absent && facts.candidatesSeen.empty() &&
      facts.flatLegacyObservation == Observation::no && facts.scanObservation == Observation::no) {
    return DialogRow::notInstalled;
  }
  // The log path is proved only here, after the not-installed row has been ruled out.
  return facts.logPath() ? DialogRow::couldNotStartSeeLog : DialogRow::damaged;
}

DialogRow showTerminalDialog(LauncherDialog& dialog, TerminalFacts& facts) {
  const DialogRow row = selectRow(facts);
  switch (row) {
    // selectRow returns this row only when logPath() holds a value, and this second call returns
    // the cached answer.
    case DialogRow::couldNotStartSeeLog: dialog.showCouldNotStartSeeLog(*facts.logPath()); break;
    case DialogRow::notInstalled: dialog.show(PathFreeMessage::notInstalled); break;
    case DialogRow::damaged: dialog.show(PathFreeMessage::damagedNoPath); break;
  }
  return row;
}

void Win32LauncherDialog::show(PathFreeMessage message) {
  const MessageText text = messageText(message);
  box(text.title, text.body);
}

void Win32LauncherDialog::showCouldNotStartSeeLog(const VerifiedRegularFilePath& path) {
  box(kSeeLogTitle, std::string(kSeeLogBodyPrefix) + path.text());
}

void Win32LauncherDialog::box(std::string_view title, std::string_view body) {
  try {
    // Any exception from the message box is discarded; the returned row is unaffected.
    win32_.messageBox(std::string(title), std::string(body));
  } catch (...) {
    // A box that cannot be shown changes nothing about the run.
  }
}

}  // namespace varnel2::launcher
