// The behaviour every updater file system must show, as a value-parameterised suite: the cases are
// defined once in updater_fs_test.cpp and instantiated for each implementation.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "disk/updater_fs.h"

namespace varnel2::launcher {

// A file system with an empty scratch directory in it, removed again when the world goes.
class FsWorld {
 public:
  virtual ~FsWorld() = default;
  virtual UpdaterFs& fs() = 0;
  virtual const std::string& root() const = 0;
  // While the returned object lives, replacing the file at `path` fails.
  virtual std::shared_ptr<void> blockReplace(const std::string& path) = 0;
  // While the returned object lives, the file at `path` is held open without delete sharing, as
  // another process running that version would hold it.
  virtual std::shared_ptr<void> holdOpen(const std::string& path) = 0;
};

struct FsWorldMaker {
  std::string name;
  std::function<std::unique_ptr<FsWorld>()> make;
};

class UpdaterFsContract : public ::testing::TestWithParam<FsWorldMaker> {
 protected:
  void SetUp() override { world_ = GetParam().make(); }
  void TearDown() override { world_.reset(); }
  UpdaterFs& fs() { return world_->fs(); }
  std::string at(const std::string& name) const { return world_->root() + "\\" + name; }

  std::unique_ptr<FsWorld> world_;
};

inline void PrintTo(const FsWorldMaker& maker, std::ostream* os) { *os << maker.name; }

inline std::string fsWorldName(const ::testing::TestParamInfo<FsWorldMaker>& info) {
  return info.param.name;
}

}  // namespace varnel2::launcher
