// Feeds arbitrary bytes, decoded as the transaction decodes a fetched body, to the manifest loader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text_utf.h"
#include "signed_document_test_keys.h"
#include "trust/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  const std::string text =
      decodeUtf8Replacing(std::string_view(reinterpret_cast<const char*>(data), size));
  const ManifestLoadResult loaded = loadUpdateManifest(text, test_support::kTestPublicKey);
  if (loaded.manifest.has_value() == loaded.code.has_value()) std::abort();
  if (loaded.code == UpdateCode::sigFail && loaded.detail) std::abort();

  // The same text for a launcher that knows the seal, before and after it required one.
  for (const bool sealRequired : {false, true}) {
    const DocumentTrust trust{builtInKeySet(std::string(test_support::kTestPublicKey)),
                              sealRequired, 1790000000};
    const ManifestLoadResult sealed = loadUpdateManifest(text, trust);
    if (sealed.manifest.has_value() == sealed.code.has_value()) std::abort();
    if (sealed.sealed && !sealed.manifest) std::abort();
  }

  const ManifestParseResult parsed = parseUpdateManifest(text);
  if (parsed.fields.has_value() == parsed.code.has_value()) std::abort();
  if (parsed.fields) {
    // Validated text members cannot hold a line feed, so the message always has eight lines.
    const std::string message = parsed.fields->signingMessage();
    std::size_t lines = 1;
    for (char c : message) lines += (c == '\n');
    if (lines != 8) std::abort();
  }
  return 0;
}
