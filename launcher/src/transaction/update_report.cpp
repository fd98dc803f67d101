/*
 * Wraps an inner update transaction and reports its outcome. After the inner run it reads the
 * version named by the store's pointer and passes an UPDATE_CHECKED line to the checked callback.
 * It calls installed when the run returned no code and the pointed version differs from the
 * current one. It also keeps the installed-version file equal to the pointed version. Every
 * reporting failure is swallowed, so the inner code is what is returned.
 */
#include "transaction/update_report.h"

#include "base/update_paths.h"

namespace varnel2::launcher {

namespace {

std::optional<AppVersion> pointedVersion(UpdateStore& store) {
  try {
    const PointerSnapshot snapshot = store.readPointer();
    if (snapshot.pointer) return snapshot.pointer->version;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkedReport(std::optional<UpdateCode> code, const AppVersion& current,
                                         const std::optional<AppVersion>& installed) {
  const std::string head = "UPDATE_CHECKED local=" + current.toString();
  if (!code) {
    if (!installed) return std::nullopt;
    return head + " remote=" + installed->toString() + " INSTALLED";
  }
  switch (*code) {
    case UpdateCode::upToDate:
    case UpdateCode::policyHeldBack:
    case UpdateCode::rolloutWait: return head + " " + std::string(wireName(*code));
    default: return std::nullopt;
  }
}

std::optional<UpdateCode> ReportingTransaction::run(const UpdaterState& state,
                                                    const UpdateLayout& layout,
                                                    const AppVersion& current) {
  const std::optional<UpdateCode> code = inner_.run(state, layout, current);
  const std::optional<AppVersion> pointed = pointedVersion(store_);
  const bool installed = !code && pointed && *pointed != current;
  if (checked_) {
    if (auto text = checkedReport(code, current, installed ? pointed : std::nullopt)) {
      try {
        checked_(*text);
      } catch (...) {
      }
    }
  }
  if (!pointed) return code;
  if (installed) {
    try {
      installed_(current, *pointed);
    } catch (...) {
    }
  }
  try {
    const std::string path = joinWindowsPath(layout.updaterDir(), kInstalledVersionName);
    const std::string line = pointed->toString() + "\r\n";
    // Writes only when the file's first 64 bytes differ from the line, so an unchanged version is
    // not rewritten on every run.
    if (fs_.readCapped(path, 64) != std::optional<Bytes>(line)) fs_.writeAtomic(path, line);
  } catch (...) {
    // Written again by the next run.
  }
  return code;
}

}  // namespace varnel2::launcher
