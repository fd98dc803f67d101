#include "trust/update_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

using Op = MemoryUpdaterFs::Op;

const char kFirstRunJson[] =
    "{\"schema\":1,\"highestSeenVersion\":\"0.0.0\",\"highestSeenPublishedAt\":0,"
    "\"lastKnownMinSupportedVersion\":\"0.0.0\",\"failedVersions\":[]}";

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { fs_.addDirectory(layout_.updaterDir()); }

  void addComplete(const std::string& name) {
    fs_.addFile(layout_.appExePath(name), "MZ");
    fs_.addFile(layout_.versionJsonPath(name), "{\"version\":\"" + name + "\"}");
  }
  PointerSnapshot pointerFrom(const std::string& json) {
    fs_.addFile(layout_.pointerPath(), json);
    return store_.readPointer();
  }

  MemoryUpdaterFs fs_;
  UpdateLayout layout_{"C:\\Suite"};
  UpdateStore store_{layout_, fs_};
};

TEST_F(StoreTest, StateReadsFirstRunOnlyWithoutATornTemporary) {
  StateSnapshot none = store_.readState();
  ASSERT_TRUE(none.state);
  EXPECT_EQ(*none.state, UpdaterState::firstRun());
  EXPECT_FALSE(none.detail);

  fs_.addFile(layout_.statePathTmp(), "{\"schema\":1");
  StateSnapshot torn = store_.readState();
  EXPECT_FALSE(torn.state);
  EXPECT_EQ(torn.detail, "absent:tornTmpSibling");

  // Even a directory left in its place counts.
  fs_.deleteEntity(layout_.statePathTmp());
  fs_.addDirectory(layout_.statePathTmp());
  EXPECT_EQ(store_.readState().detail, "absent:tornTmpSibling");
}

TEST_F(StoreTest, StateDefectsAndFailuresBecomeDetails) {
  struct Case {
    std::string bytes;
    const char* detail;
  };
  const Case cases[] = {
      {std::string(65537, ' '), "body:overCap"},
      {"\xFF", "body:notUtf8"},
      {"", "body:empty"},
      {"[]", "root:notAnObject"},
  };
  for (const Case& c : cases) {
    fs_.addFile(layout_.statePath(), c.bytes);
    EXPECT_EQ(store_.readState().detail, c.detail);
  }
  fs_.failOn(Op::readCapped, layout_.statePath());
  EXPECT_EQ(store_.readState().detail, "body:unreadable");
}

TEST_F(StoreTest, StateAndPointerRoundTripThroughAtomicWrites) {
  const UpdaterState state = UpdaterState::firstRun().withFailedVersion(AppVersion{1, 2, 3});
  store_.writeState(state);
  EXPECT_EQ(store_.readState().state, state);
  EXPECT_FALSE(fs_.exists(layout_.statePathTmp()));

  store_.writeState(UpdaterState::firstRun());
  EXPECT_EQ(fs_.fileBytes(layout_.statePath()), kFirstRunJson);

  const CurrentPointer pointer = CurrentPointer::of(AppVersion{1, 4, 2}, AppVersion{1, 4, 1});
  store_.writePointer(pointer);
  EXPECT_EQ(fs_.fileBytes(layout_.pointerPath()),
            "{\"schema\":1,\"version\":\"1.4.2\",\"previousVersion\":\"1.4.1\"}");
  EXPECT_EQ(store_.readPointer().pointer, pointer);
}

TEST_F(StoreTest, FailedWritesRaiseAndLeaveTheOldDocument) {
  store_.writeState(UpdaterState::firstRun());
  fs_.failOn(Op::writeAtomicRename, layout_.statePath());
  EXPECT_THROW(store_.writeState(UpdaterState::firstRun().withFailedVersion(AppVersion{9, 9, 9})),
               UpdaterFsError);
  EXPECT_EQ(fs_.fileBytes(layout_.statePath()), kFirstRunJson);
  // The temporary left behind does not make the intact document unreadable.
  EXPECT_EQ(store_.readState().state, UpdaterState::firstRun());

  fs_.failOn(Op::writeAtomic, layout_.pointerPath());
  EXPECT_THROW(store_.writePointer(CurrentPointer::of(AppVersion{1, 0, 0}, std::nullopt)),
               UpdaterFsError);
  EXPECT_FALSE(fs_.exists(layout_.pointerPath()));
}

// What a killed launcher leaves beside the documents is settled under the lock: a temporary state
// that parses, with no state beside it, lacked only its rename; every other temporary is dropped.
TEST_F(StoreTest, InterruptedWritesAreCompletedOrDropped) {
  const std::string finished =
      "{\"schema\":1,\"highestSeenVersion\":\"1.0.80\",\"highestSeenPublishedAt\":5,"
      "\"lastKnownMinSupportedVersion\":\"1.0.70\",\"failedVersions\":[]}";
  struct Case {
    const char* name;
    std::optional<std::string> state;  // state.json before, if any
    std::string tmp;                   // state.json.tmp before
    std::optional<std::string> after;  // state.json after (none: absent)
  };
  const std::vector<Case> cases = {
      {"first write cut before its rename", std::nullopt, finished, finished},
      {"first write cut while writing", std::nullopt, "{\"schema\":1,\"highestSe", std::nullopt},
      {"later write cut: the old document stands", std::string(kFirstRunJson), finished,
       std::string(kFirstRunJson)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryUpdaterFs fs;
    fs.addDirectory(layout_.updaterDir());
    UpdateStore store{layout_, fs};
    if (c.state) fs.addFile(layout_.statePath(), *c.state);
    fs.addFile(layout_.statePathTmp(), c.tmp);
    fs.addFile(layout_.pointerPath() + ".tmp", "{\"schema\":1,\"vers");
    store.settleInterruptedWrites();
    EXPECT_FALSE(fs.exists(layout_.statePathTmp()));
    EXPECT_FALSE(fs.exists(layout_.pointerPath() + ".tmp"));
    if (c.after) {
      EXPECT_EQ(fs.fileBytes(layout_.statePath()), *c.after);
    } else {
      EXPECT_FALSE(fs.exists(layout_.statePath()));
    }
    EXPECT_TRUE(store.readState().state) << "the state reads again";
  }
}

TEST_F(StoreTest, SettlingWithNothingLeftChangesNothingAndNeverThrows) {
  store_.settleInterruptedWrites();
  EXPECT_FALSE(fs_.exists(layout_.statePath()));
  fs_.addFile(layout_.statePathTmp(), "{");
  fs_.failOn(Op::deleteEntity, layout_.statePathTmp());
  store_.settleInterruptedWrites();
  EXPECT_EQ(store_.readState().detail, "absent:tornTmpSibling")
      << "kept for the next phase to try again";
}

TEST_F(StoreTest, PointerAbsenceDefectsAndReadFailures) {
  const PointerSnapshot absent = store_.readPointer();
  EXPECT_TRUE(absent.fileAbsent);
  EXPECT_EQ(absent.detail, "body:absent");
  EXPECT_TRUE(absent.sameAs(PointerSnapshot::absent()));

  const PointerSnapshot overCap = pointerFrom(std::string(4097, ' '));
  EXPECT_EQ(overCap.detail, "body:overCap");
  EXPECT_FALSE(overCap.fileAbsent);

  fs_.failOn(Op::readCapped, layout_.pointerPath());
  EXPECT_THROW(store_.readPointer(), UpdaterFsError);
}

TEST_F(StoreTest, SnapshotsAreTheSameOnlyWhenTheyWouldBeReadAlike) {
  const PointerSnapshot schemaAbsent =
      pointerFrom("{\"version\":\"1.4.2\",\"previousVersion\":null}");
  ASSERT_EQ(schemaAbsent.detail, "schema:absent");
  const PointerSnapshot schemaAbsentAgain = pointerFrom("{}");
  const PointerSnapshot notUtf8 = pointerFrom("\xFF");
  const PointerSnapshot withFallBack =
      pointerFrom("{\"schema\":1,\"version\":\"1.4.2\",\"previousVersion\":\"1.4.1\"}");
  const PointerSnapshot sameWithFallBack =
      pointerFrom("{\"previousVersion\":\"1.4.1\",\"version\":\"1.4.2\",\"schema\":1,\"x\":0}");
  const PointerSnapshot noFallBack =
      pointerFrom("{\"schema\":1,\"version\":\"1.4.2\",\"previousVersion\":null}");

  EXPECT_TRUE(schemaAbsent.sameAs(schemaAbsentAgain));
  EXPECT_FALSE(schemaAbsent.sameAs(notUtf8));
  EXPECT_FALSE(schemaAbsent.sameAs(PointerSnapshot::absent()));
  EXPECT_TRUE(withFallBack.sameAs(sameWithFallBack));
  EXPECT_FALSE(withFallBack.sameAs(noFallBack));
  EXPECT_FALSE(noFallBack.sameAs(PointerSnapshot::absent()));
  // A pointer-less snapshot with the absent detail is still not an absent file.
  EXPECT_FALSE(
      (PointerSnapshot{std::nullopt, "body:absent", false}).sameAs(PointerSnapshot::absent()));
}

TEST_F(StoreTest, ReconcileDropsAFallBackWhoseDirectoryIsIncomplete) {
  addComplete("1.4.2");
  fs_.addFile(layout_.appExePath("1.4.1"), "MZ");  // no version.json
  const CurrentPointer pointer = CurrentPointer::of(AppVersion{1, 4, 2}, AppVersion{1, 4, 1});
  EXPECT_EQ(store_.reconcile(pointer).previousVersion, std::nullopt);
  EXPECT_EQ(store_.reconcile(pointer).version, (AppVersion{1, 4, 2}));

  fs_.addFile(layout_.versionJsonPath("1.4.1"), "{\"version\":\"1.4.1\"}");
  EXPECT_EQ(store_.reconcile(pointer), pointer);
  // Nothing is written back.
  EXPECT_FALSE(fs_.exists(layout_.pointerPath()));
}

class InstallIdTest : public StoreTest {
 protected:
  std::optional<std::string> readOrCreate(const std::string& fresh) {
    return store_.readOrCreateInstallId([&] {
      ++generated_;
      return fresh;
    });
  }
  int generated_ = 0;
};

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kFresh = "fedcba9876543210fedcba9876543210";

TEST_F(InstallIdTest, AValidFileIsKept) {
  fs_.addFile(layout_.installIdPath(), kId + "\r\n");
  EXPECT_EQ(readOrCreate(kFresh), kId);
  EXPECT_EQ(generated_, 0);
}

TEST_F(InstallIdTest, MissingOrMalformedIdsAreReplacedWithALineFeed) {
  const std::vector<std::string> bads = {"<absent>", "0123456789ABCDEF0123456789ABCDEF", kId + "a",
                                         std::string(129, ' '), "\xFF"};
  for (const std::string& bad : bads) {
    if (bad == "<absent>") {
      fs_.deleteEntity(layout_.installIdPath());
    } else {
      fs_.addFile(layout_.installIdPath(), bad);
    }
    EXPECT_EQ(readOrCreate(kFresh), kFresh);
    EXPECT_EQ(fs_.fileBytes(layout_.installIdPath()), kFresh + "\n");
  }
}

TEST_F(InstallIdTest, GeneratorAndWriteFailures) {
  EXPECT_EQ(
      store_.readOrCreateInstallId([]() -> std::string { throw std::runtime_error("no entropy"); }),
      std::nullopt);
  EXPECT_EQ(readOrCreate("not an id"), std::nullopt);
  EXPECT_FALSE(fs_.exists(layout_.installIdPath()));

  fs_.failOn(Op::writeAtomic, layout_.installIdPath());
  EXPECT_EQ(readOrCreate(kFresh), kFresh);
  EXPECT_FALSE(fs_.exists(layout_.installIdPath()));

  fs_.failOn(Op::readCapped, layout_.installIdPath());
  EXPECT_THROW(readOrCreate(kFresh), UpdaterFsError);
}

TEST_F(StoreTest, HoldIsReadThroughTheStore) {
  fs_.addFile(layout_.holdPath(), "1.4.2\n");
  EXPECT_EQ(store_.readHold(), (AppVersion{1, 4, 2}));
}

}  // namespace
}  // namespace varnel2::launcher
