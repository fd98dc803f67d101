#include "transaction/update_report.h"

#include <gtest/gtest.h>

#include "base/update_paths.h"
#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

// Dereferences the parse result unchecked, so it is only given version strings that parse.
AppVersion v(std::string_view text) { return *AppVersion::parse(text); }

// Moves the pointer to `to` when asked, and answers `code`.
class PointerMovingTransaction final : public UpdateTransaction {
 public:
  PointerMovingTransaction(UpdateStore& store) : store_(store) {}
  std::optional<AppVersion> to;
  std::optional<UpdateCode> code;
  std::optional<UpdateCode> run(const UpdaterState&, const UpdateLayout&,
                                const AppVersion& current) override {
    // Records the running version as the pointer's previous one. With no code this looks like the
    // live step's successful install, which logs its own line and returns none.
    if (to) store_.writePointer(CurrentPointer::of(*to, current));
    return code;
  }

 private:
  UpdateStore& store_;
};

// Every run that reached the server and acted on its answer is reported once; failures, runs that
// never asked and roll-backs are not.
TEST(ReportingTransaction, InstalledUpdatesAreReportedAndTheVersionFileFollowsThePointer) {
  // reported is whether the installed callback fires. file is the expected bytes of the version
  // file. checked is the single check text expected, or none.
  struct Case {
    std::optional<AppVersion> to;
    std::optional<UpdateCode> code;
    bool reported;
    std::string file;
    std::optional<std::string> checked;
  } cases[] = {
      {std::nullopt, UpdateCode::upToDate, false, "1.0.79\r\n",
       "UPDATE_CHECKED local=1.0.79 UP_TO_DATE"},
      {v("1.0.80"), std::nullopt, true, "1.0.80\r\n",
       "UPDATE_CHECKED local=1.0.79 remote=1.0.80 INSTALLED"},
      {std::nullopt, UpdateCode::policyHeldBack, false, "1.0.79\r\n",
       "UPDATE_CHECKED local=1.0.79 POLICY_HELD_BACK"},
      {std::nullopt, UpdateCode::rolloutWait, false, "1.0.79\r\n",
       "UPDATE_CHECKED local=1.0.79 ROLLOUT_WAIT"},
      {std::nullopt, std::nullopt, false, "1.0.79\r\n", std::nullopt},
      {std::nullopt, UpdateCode::noManifest, false, "1.0.79\r\n", std::nullopt},
      {std::nullopt, UpdateCode::updatesDisabled, false, "1.0.79\r\n", std::nullopt},
      {std::nullopt, UpdateCode::ioFailed, false, "1.0.79\r\n", std::nullopt},
      // A roll-back moves the pointer with a code of its own: no installed update.
      {v("1.0.78"), UpdateCode::revocationRolledBack, false, "1.0.78\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryUpdaterFs fs;
    const UpdateLayout layout{"C:\\inst"};
    fs.addDirectory(layout.updaterDir());
    UpdateStore store{layout, fs};
    store.writePointer(CurrentPointer::of(v("1.0.79"), std::nullopt));
    // Seeded with 1.0.77, unlike the pointer's 1.0.79, so every case proves the file was rewritten
    // from the pointer rather than left as it was.
    fs.addFile(joinWindowsPath(layout.updaterDir(), kInstalledVersionName), "1.0.77\r\n");
    PointerMovingTransaction inner(store);
    inner.to = c.to;
    inner.code = c.code;
    std::vector<std::string> reports;
    std::vector<std::string> checks;
    ReportingTransaction reporting(
        inner, store, fs,
        [&](const AppVersion& from, const AppVersion& to) {
          reports.push_back(from.toString() + ">" + to.toString());
        },
        [&](const std::string& text) { checks.push_back(text); });
    EXPECT_EQ(reporting.run(UpdaterState::firstRun(), layout, v("1.0.79")), c.code);
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      // from is the running 1.0.79 the pointer replaced, and to is the 1.0.80 it now names.
      EXPECT_EQ(reports[0], "1.0.79>1.0.80");
    }
    EXPECT_EQ(fs.fileBytes(joinWindowsPath(layout.updaterDir(), kInstalledVersionName)), c.file);
    // The streamed wire name marks which case failed.
    EXPECT_EQ(checks, c.checked ? std::vector<std::string>{*c.checked} : std::vector<std::string>{})
        << (c.code ? wireName(*c.code) : "no code");
  }
}

}  // namespace
}  // namespace varnel2::launcher
