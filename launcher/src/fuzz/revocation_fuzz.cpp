// Feeds arbitrary bytes, decoded as the transaction decodes a fetched body, to the revocation
// loader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text_utf.h"
#include "signed_document_test_keys.h"
#include "trust/update_revocation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  const std::string text =
      decodeUtf8Replacing(std::string_view(reinterpret_cast<const char*>(data), size));
  const RevocationLoadResult loaded = loadRevocation(text, test_support::kTestPublicKey);
  if (loaded.revocation.has_value() == loaded.detail.has_value()) std::abort();
  for (const bool sealRequired : {false, true}) {
    const DocumentTrust trust{builtInKeySet(std::string(test_support::kTestPublicKey)),
                              sealRequired, 1790000000};
    const RevocationLoadResult sealed = loadRevocation(text, trust);
    if (sealed.revocation.has_value() == sealed.detail.has_value()) std::abort();
  }
  if (loaded.revocation) {
    const auto& versions = loaded.revocation->versions;
    for (std::size_t i = 1; i < versions.size(); ++i) {
      if (!(versions[i - 1] < versions[i])) std::abort();
    }
    if (!versions.empty()) {
      (void)decideRevocation(versions.back(), CurrentPointer::of(versions.back(), versions.front()),
                             *loaded.revocation);
    }
  }
  return 0;
}
