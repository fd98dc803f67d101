#include <gtest/gtest.h>

#include "trust/update_store.h"
#include "win32_test_support.h"

namespace varnel2::launcher {
namespace {

std::string padded(const std::string& json, std::size_t size) {
  return json + std::string(size - json.size(), ' ');
}

class RealStore : public ::testing::Test {
 protected:
  RealStore() { fs_.createDirectoryIfAbsent(layout_.updaterDir()); }

  test_support::ScratchDir scratch_;
  RealUpdaterFs& fs_ = RealUpdaterFs::instance();
  UpdateLayout layout_{scratch_.path()};
  UpdateStore store_{layout_, fs_};
};

TEST_F(RealStore, StateTornSiblingAndCaps) {
  EXPECT_EQ(store_.readState().state, UpdaterState::firstRun());

  fs_.writeAtomic(layout_.statePathTmp(), "{\"sch");
  EXPECT_EQ(store_.readState().detail, "absent:tornTmpSibling");
  fs_.deleteEntity(layout_.statePathTmp());

  const UpdaterState state = UpdaterState::firstRun().withFailedVersion(AppVersion{1, 0, 0});
  store_.writeState(state);
  EXPECT_EQ(fs_.kindOf(layout_.statePathTmp()), FsEntryKind::absent);
  const std::string json = *fs_.readCapped(layout_.statePath(), 4096);

  fs_.writeAtomic(layout_.statePath(), padded(json, 65536));
  EXPECT_EQ(store_.readState().state, state);
  fs_.writeAtomic(layout_.statePath(), padded(json, 65537));
  EXPECT_EQ(store_.readState().detail, "body:overCap");

  // A directory where the document belongs exists but cannot be read.
  fs_.deleteEntity(layout_.statePath());
  fs_.createDirectoryIfAbsent(layout_.statePath());
  EXPECT_EQ(store_.readState().detail, "body:unreadable");
}

TEST_F(RealStore, PointerCapsAndUnreadableFile) {
  EXPECT_TRUE(store_.readPointer().fileAbsent);
  const std::string json = "{\"schema\":1,\"version\":\"1.4.2\",\"previousVersion\":null}";
  fs_.writeAtomic(layout_.pointerPath(), padded(json, 4096));
  EXPECT_EQ(store_.readPointer().pointer, CurrentPointer::of(AppVersion{1, 4, 2}, std::nullopt));
  fs_.writeAtomic(layout_.pointerPath(), padded(json, 4097));
  EXPECT_EQ(store_.readPointer().detail, "body:overCap");

  fs_.deleteEntity(layout_.pointerPath());
  fs_.createDirectoryIfAbsent(layout_.pointerPath());
  EXPECT_THROW(store_.readPointer(), UpdaterFsError);
}

TEST_F(RealStore, InstallIdIsCreatedOnceWithALineFeed) {
  const std::string fresh = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(store_.readOrCreateInstallId([&] { return fresh; }), fresh);
  EXPECT_EQ(fs_.readCapped(layout_.installIdPath(), 128), fresh + "\n");
  EXPECT_EQ(
      store_.readOrCreateInstallId([] { return std::string("0123456789abcdef0123456789abcdef"); }),
      fresh);
}

}  // namespace
}  // namespace varnel2::launcher
