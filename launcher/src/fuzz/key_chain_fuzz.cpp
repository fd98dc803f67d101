// Feeds arbitrary bytes, decoded as the transaction decodes a fetched body, to the key document's
// verification and adoption.
#include <cstdint>
#include <string_view>

#include "base/text_utf.h"
#include "fuzz_support.h"
#include "signed_document_test_keys.h"
#include "trust/key_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  const std::string text =
      decodeUtf8Replacing(std::string_view(reinterpret_cast<const char*>(data), size));
  const KeySet root = builtInKeySet(std::string(test_support::kTestPublicKey));
  const KeyChainResult chain = verifyKeyChain(text, root);
  fuzz::require(chain.links.has_value() != chain.detail.has_value());
  if (chain.links) {
    fuzz::require(chain.links->size() <= kMaxKeyChainLinks);
    std::int64_t generation = root.generation;
    for (const KeySet& set : *chain.links) {
      fuzz::require(set.generation == ++generation);
      fuzz::require(!set.keys.empty() && set.keys.size() <= kMaxKeysPerSet);
      fuzz::require(set.threshold >= 1 && set.threshold <= std::int64_t(set.keys.size()));
    }
  }
  const KeyAdoption adoption = adoptKeyChain(root, text, root);
  fuzz::require(adoption.trusted.generation >= root.generation);
  fuzz::require(!adoption.advanced || !adoption.refusal);
  return 0;
}
