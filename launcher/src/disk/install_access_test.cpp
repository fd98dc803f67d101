/*
 * Tests the maintenance choice across all six combinations of the disabled flag and the write
 * observation. It also tests the write observation against an in-memory file system that can
 * refuse writes or fail lookups per path. Each writable case builds a fresh install with the
 * launcher, pointer, lock file and app folder, then applies its own arrangement. It then checks
 * both the answer and that no write happened.
 */
#include "disk/install_access.h"

#include <gtest/gtest.h>

#include <functional>

#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

using Op = MemoryUpdaterFs::Op;

struct MaintenanceCase {
  bool updatesDisabled;
  Observation writable;
  Maintenance expected;
};

// The disabled flag wins over any observation; with it clear, unknown still runs and only no gives
// a read-only install.
TEST(ChooseMaintenance, OnlyARefusedWriteCheckMakesAnInstallReadOnly) {
  const MaintenanceCase cases[] = {
      {false, Observation::yes, Maintenance::run},
      {false, Observation::unknown, Maintenance::run},
      {false, Observation::no, Maintenance::readOnlyInstall},
      {true, Observation::yes, Maintenance::updatesDisabled},
      {true, Observation::unknown, Maintenance::updatesDisabled},
      {true, Observation::no, Maintenance::updatesDisabled},
  };
  for (const MaintenanceCase& c : cases) {
    EXPECT_EQ(chooseMaintenance(c.updatesDisabled, c.writable), c.expected)
        << c.updatesDisabled << " " << static_cast<int>(c.writable);
  }
}

// The file-system double stands in for Windows' access checks: under Wine every user may write
// everywhere, so a user without write rights exists only here.
struct WritableCase {
  const char* name;
  std::function<void(MemoryUpdaterFs&, const UpdateLayout&)> arrange;
  Observation expected;
};

TEST(ObserveInstallWritable, DoubleForWindowsAccessChecksAnswersFromWhatMaintenanceOpensFirst) {
  const UpdateLayout layout{"C:\\Program Files\\Varnel2"};
  const WritableCase cases[] = {
      {"all writable", [](MemoryUpdaterFs&, const UpdateLayout&) {}, Observation::yes},
      {"the whole install read-only (Program Files for a user)",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) { fs.denyWrites(l.installRoot); },
       Observation::no},
      {"the updater folder read-only",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) { fs.denyWrites(l.updaterDir()); },
       Observation::no},
      {"only the lock file read-only (made by the system's task)",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) { fs.denyWrites(l.lockPath()); },
       Observation::no},
      {"no updater folder yet, the root read-only",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) {
         // Removing the updater folder, and the lock inside it, leaves the root as the only path
         // asked.
         fs.deleteEntity(l.updaterDir(), true);
         fs.denyWrites(l.installRoot);
       },
       Observation::no},
      {"no updater folder yet, the root writable",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) { fs.deleteEntity(l.updaterDir(), true); },
       Observation::yes},
      {"only the app folder read-only: not what maintenance opens first",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) { fs.denyWrites(l.appDir()); },
       Observation::yes},
      {"the lock file cannot be looked at",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) { fs.failOn(Op::kindOf, l.lockPath()); },
       Observation::yes},
      {"the updater folder cannot be looked at, the root is what is asked",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) {
         // A lookup that fails on the updater folder does not read as a directory, so the root is
         // asked instead, and its refusal gives no.
         fs.failOn(Op::kindOf, l.updaterDir());
         fs.denyWrites(l.installRoot);
       },
       Observation::no},
      {"no install root at all",
       [](MemoryUpdaterFs& fs, const UpdateLayout& l) { fs.deleteEntity(l.installRoot, true); },
       Observation::unknown},
  };
  // Each case gets its own file system, so one arrangement's refusals and failures cannot leak
  // into the next.
  for (const WritableCase& c : cases) {
    MemoryUpdaterFs fs;
    fs.addFile(layout.launcherExePath(), "launcher");
    fs.addFile(layout.pointerPath(), "{}");
    // The lock file is created empty; only its existence decides whether it is asked about.
    fs.addFile(layout.lockPath(), "");
    fs.addDirectory(layout.appDir());
    c.arrange(fs, layout);
    // Comparing write calls before and after shows that the observation only asks and writes
    // nothing.
    const std::size_t before = fs.writeCalls();
    EXPECT_EQ(observeInstallWritable(fs, layout), c.expected) << c.name;
    EXPECT_EQ(fs.writeCalls(), before) << c.name;
  }
}

}  // namespace
}  // namespace varnel2::launcher
