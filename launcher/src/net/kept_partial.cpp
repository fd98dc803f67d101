/*
 * Reads the bindings kept in a version's staging directory and tidies that directory.
 * readKeptPartial needs both the part file and a parsable binding, readKeptFileList only its
 * binding. tidyKeptPartial reads the file-list binding first, so a tree staged under a valid
 * binding survives the clean-up along with that binding.
 */
#include "net/kept_partial.h"

#include <vector>

#include "base/update_paths.h"

namespace varnel2::launcher {

std::optional<ResumeBinding> readKeptPartial(UpdaterFs& fs, const std::string& dir) {
  try {
    // A binding without its part file has nothing to resume, so it counts as none.
    if (fs.kindOf(joinWindowsPath(dir, kPartialPayloadName)) != FsEntryKind::file)
      return std::nullopt;
    const std::optional<Bytes> text =
        fs.readCapped(joinWindowsPath(dir, kResumeBindingName), kMaxResumeBindingBytes);
    if (!text) return std::nullopt;
    return parseResumeBinding(*text);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<DeltaBinding> readKeptFileList(UpdaterFs& fs, const std::string& dir) {
  try {
    const std::optional<Bytes> text =
        fs.readCapped(joinWindowsPath(dir, kDeltaBindingName), kMaxResumeBindingBytes);
    if (!text) return std::nullopt;
    return parseDeltaBinding(*text);
  } catch (...) {
    return std::nullopt;
  }
}

void tidyKeptPartial(UpdaterFs& fs, const std::string& dir) noexcept {
  // Decided once before anything is deleted, so the choice does not depend on the order names come
  // in.
  const bool listStaged = readKeptFileList(fs, dir).has_value();
  std::vector<std::string> names;
  try {
    // Names are collected first and deleted afterwards, so the cursor never walks a directory
    // changing beneath it; a listing that fails keeps what was read.
    std::unique_ptr<NameCursor> cursor = fs.childNames(dir);
    while (std::optional<std::string> name = cursor->next()) names.push_back(std::move(*name));
  } catch (...) {
  }
  for (const std::string& name : names) {
    if (name == kPartialPayloadName || name == kResumeBindingName) continue;
    if (listStaged && (name == kDeltaBindingName || name == kStagedTreeName)) continue;
    try {
      const std::string path = joinWindowsPath(dir, name);
      // The second argument tells deleteEntity whether the entry is a folder.
      fs.deleteEntity(path, fs.kindOf(path) == FsEntryKind::directory);
    } catch (...) {
      // Left for a later clean-up.
    }
  }
}

}  // namespace varnel2::launcher
