// What an install remembers of release-key rotation and sealed documents, in files of their own so
// that older launchers sharing the install, whose strict parsers know only the state and pointer
// documents, never meet an unknown member: "updater\trust.json" (the key generation, never
// lowered, and whether a sealed document was accepted) and "updater\keys.json" (the key document
// that generation was accepted from, checked again from the built-in key at every read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk/update_layout.h"
#include "disk/updater_fs.h"
#include "trust/key_chain.h"

namespace varnel2::launcher {

inline constexpr std::uint64_t kMaxTrustRecordBytes = 1024;

struct TrustRecord {
  std::int64_t keyGeneration = 0;
  bool sealRequired = false;
  // keySetDigest of the generation's set (none for the built-in key, and in records kept before
  // it was): a key document that proves the generation with other keys is a fork.
  std::optional<std::string> keySetSha256;

  friend bool operator==(const TrustRecord&, const TrustRecord&) = default;
};

[[nodiscard]] std::string formatTrustRecord(const TrustRecord& record);
// None for anything but a well-formed record of schema 1.
[[nodiscard]] std::optional<TrustRecord> parseTrustRecord(std::string_view text);

// The trust an install has: the key set of its recorded generation and the seal flag. keysKnown is
// false when the record names a generation that the kept key document cannot give (lost or
// damaged): nothing signed is accepted until a key document reaching that generation is fetched.
struct InstallTrust {
  TrustRecord record;
  KeySet keys;
  bool keysKnown = true;
};

class TrustStore {
 public:
  TrustStore(UpdateLayout layout, UpdaterFs& fs, KeySet root);

  // Never throws: an unreadable or defective record counts as none (generation 0), except that
  // the kept key document may still prove a later generation, which is then taken.
  [[nodiscard]] InstallTrust read() const noexcept;
  // The record, and the key document when it moved the generation. Throws on a failed write.
  void write(const TrustRecord& record, std::optional<std::string_view> keyDocument) const;

  const KeySet& root() const { return root_; }

 private:
  UpdateLayout layout_;
  UpdaterFs& fs_;
  KeySet root_;
};

}  // namespace varnel2::launcher
