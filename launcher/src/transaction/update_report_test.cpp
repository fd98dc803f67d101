#include "transaction/update_report.h"

#include <gtest/gtest.h>

#include "base/update_paths.h"
#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

AppVersion v(std::string_view text) { return *AppVersion::parse(text); }

// Moves the pointer to `to` when asked, and answers `code`.
class PointerMovingTransaction final : public UpdateTransaction {
 public:
  PointerMovingTransaction(UpdateStore& store) : store_(store) {}
  std::optional<AppVersion> to;
  std::optional<UpdateCode> code;
  std::optional<UpdateCode> run(const UpdaterState&, const UpdateLayout&,
                                const AppVersion& current) override {
    if (to) store_.writePointer(CurrentPointer::of(*to, current));
    return code;
  }

 private:
  UpdateStore& store_;
};

TEST(ReportingTransaction, InstalledUpdatesAreReportedAndTheVersionFileFollowsThePointer) {
  struct Case {
    std::optional<AppVersion> to;
    std::optional<UpdateCode> code;
    bool reported;
    std::string file;
  } cases[] = {
      {std::nullopt, UpdateCode::upToDate, false, "1.0.79\r\n"},
      {v("1.0.80"), std::nullopt, true, "1.0.80\r\n"},
      // A roll-back moves the pointer with a code of its own: no installed update.
      {v("1.0.78"), UpdateCode::revocationRolledBack, false, "1.0.78\r\n"},
  };
  for (const auto& c : cases) {
    MemoryUpdaterFs fs;
    const UpdateLayout layout{"C:\\inst"};
    fs.addDirectory(layout.updaterDir());
    UpdateStore store{layout, fs};
    store.writePointer(CurrentPointer::of(v("1.0.79"), std::nullopt));
    fs.addFile(joinWindowsPath(layout.updaterDir(), kInstalledVersionName), "1.0.77\r\n");
    PointerMovingTransaction inner(store);
    inner.to = c.to;
    inner.code = c.code;
    std::vector<std::string> reports;
    ReportingTransaction reporting(inner, store, fs,
                                   [&](const AppVersion& from, const AppVersion& to) {
                                     reports.push_back(from.toString() + ">" + to.toString());
                                   });
    EXPECT_EQ(reporting.run(UpdaterState::firstRun(), layout, v("1.0.79")), c.code);
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports[0], "1.0.79>1.0.80");
    }
    EXPECT_EQ(fs.fileBytes(joinWindowsPath(layout.updaterDir(), kInstalledVersionName)), c.file);
  }
}

}  // namespace
}  // namespace varnel2::launcher
