#include "trust/trust_store.h"

#include "base/document_fields.h"
#include "base/launcher_json.h"

namespace varnel2::launcher {

std::string formatTrustRecord(const TrustRecord& record) {
  json::Object members{
      {"schema", json::Value::integer(1)},
      {"keyGeneration", json::Value::integer(record.keyGeneration)},
      {"sealRequired", json::Value::boolean(record.sealRequired)},
  };
  if (record.keySetSha256)
    members.push_back({"keySetSha256", json::Value::string(*record.keySetSha256)});
  return json::writeCompact(json::Value::object(std::move(members)));
}

std::optional<TrustRecord> parseTrustRecord(std::string_view text) {
  try {
    const auto root = json::parse(text);
    if (!root || root->asObject() == nullptr) return std::nullopt;
    if (!integerField(*root, "schema", 1, 1).value) return std::nullopt;
    auto generation = integerField(*root, "keyGeneration", 0, 1'000'000);
    const json::Value* seal = root->presentMember("sealRequired");
    const std::optional<bool> sealRequired = seal ? seal->asBool() : std::nullopt;
    if (!generation.value || !sealRequired) return std::nullopt;
    TrustRecord record{*generation.value, *sealRequired, std::nullopt};
    if (const json::Value* digest = root->presentMember("keySetSha256")) {
      const std::string* text = digest->asString();
      if (text == nullptr || text->size() != 64 ||
          text->find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
      record.keySetSha256 = *text;
    }
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

TrustStore::TrustStore(UpdateLayout layout, UpdaterFs& fs, KeySet root)
    : layout_(std::move(layout)), fs_(fs), root_(std::move(root)) {}

InstallTrust TrustStore::read() const noexcept {
  InstallTrust trust{TrustRecord{}, root_, true};
  try {
    if (auto bytes = fs_.readCapped(layout_.trustPath(), kMaxTrustRecordBytes)) {
      if (auto record = parseTrustRecord(*bytes)) trust.record = *record;
    }
  } catch (...) {
  }
  std::optional<std::vector<KeySet>> links;
  try {
    if (auto bytes = fs_.readCapped(layout_.keyChainPath(), kMaxKeyChainBodyUnits * 3))
      links = verifyKeyChain(*bytes, root_).links;
  } catch (...) {
  }
  const std::int64_t kept = links && !links->empty() ? links->back().generation : 0;
  const std::int64_t recorded = trust.record.keyGeneration;
  // A kept document whose set at the recorded generation is not the one recorded is a fork (or
  // damage): it counts as lost.
  if (links && recorded > root_.generation && recorded <= kept && trust.record.keySetSha256 &&
      keySetDigest(links->at(static_cast<std::size_t>(recorded - 1))) != *trust.record.keySetSha256)
    links.reset();
  const std::int64_t proven = links && !links->empty() ? links->back().generation : 0;
  // The generation is never lowered, and a kept document that proves more than the record says
  // (a write of the record that was lost) is believed: it verified from the built-in key.
  trust.record.keyGeneration = std::max(recorded, proven);
  if (proven > recorded) trust.record.keySetSha256.reset();
  if (trust.record.keyGeneration == root_.generation) return trust;
  if (links && trust.record.keyGeneration <= proven) {
    trust.keys = links->at(static_cast<std::size_t>(trust.record.keyGeneration - 1));
  } else {
    trust.keys = KeySet{trust.record.keyGeneration, {}, 1, 0};
    trust.keysKnown = false;
  }
  return trust;
}

void TrustStore::write(const TrustRecord& record,
                       std::optional<std::string_view> keyDocument) const {
  // The key document first: a record whose generation the kept document cannot prove would leave
  // the install trusting nothing until the next fetch.
  if (keyDocument) fs_.writeAtomic(layout_.keyChainPath(), std::string(*keyDocument));
  fs_.writeAtomic(layout_.trustPath(), formatTrustRecord(record));
}

}  // namespace varnel2::launcher
